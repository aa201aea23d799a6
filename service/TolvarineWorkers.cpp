#include "service/TolvarineWorkers.h"

#include <pthread.h>

#include <chrono>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

typedef TolvarineJob Job;
typedef TolvarineWorkers Workers;

// One worker's own wake-up: a job handed to it alone. It lives on the
// worker's stack and ends with the worker, so it is only ever touched with
// its workers' mutex held.
struct TolvarineWorker {
    explicit TolvarineWorker(Workers *workers) : owner(workers) {}
    Workers *const owner;
    CondVar wake;
    Job job GUARDED_BY(owner->mutex) = {nullptr, nullptr};
    bool hasJob GUARDED_BY(owner->mutex) = false;
};
typedef TolvarineWorker Worker;

// Tells the analysis that worker's mutex is the one the caller holds as
// state's: a worker only ever serves its own pool.
static inline void servesIn(const Workers &state, const Worker *worker) REQUIRES(state.mutex)
    ASSERT_CAPABILITY(worker->owner->mutex)
{
    (void)state;
    (void)worker;
}

static bool isDrained(const Workers &state) REQUIRES(state.mutex)
{
    return state.reserved == 0 && state.jobs.empty() && state.busy == 0;
}

// Ends the calling worker's count.
static void leave(Workers &state) REQUIRES(state.mutex)
{
    state.count--;
    state.hasEnded.notifyAll();
}

// Requires: self is on the idle stack.
static void leaveIdleStack(Workers &state, Worker *self) REQUIRES(state.mutex)
{
    for (auto it = state.idle.begin(); it != state.idle.end(); ++it) {
        if (*it == self) {
            state.idle.erase(it);
            return;
        }
    }
}

// One worker: takes jobs until it has been idle too long (beyond the kept
// ones) or the workers close with nothing left to do.
static void workerLoop(Workers *workers)
{
    Workers &state = *workers;
    Worker self(workers);
    pthread_setname_np(pthread_self(), TOLVARINE_WORKER_THREAD_NAME);
    MutexLock lock(state.mutex);
    servesIn(state, &self);

    state.starting--;
    for (;;) {
        Job job = {nullptr, nullptr};
        if (!state.jobs.empty()) {
            job = state.jobs.front();
            state.jobs.pop_front();
            state.busy++;
        } else if (state.isClosing) {
            leave(state);
            return;
        } else {
            state.idle.push_back(&self);
            auto idleEnd =
                std::chrono::steady_clock::now() + std::chrono::seconds(TOLVARINE_WORKER_IDLE_SECONDS);
            bool isWoken = true;
            while (!self.hasJob && !state.isClosing && isWoken)
                isWoken = self.wake.waitUntil(state.mutex, idleEnd) || self.hasJob || state.isClosing;
            if (!self.hasJob) {
                leaveIdleStack(state, &self);
                if (state.isClosing || (!isWoken && state.count > TOLVARINE_WORKERS_KEPT)) {
                    leave(state);
                    return;
                }
                continue;
            }
            // TolvarineWorkers_run took it off the stack and counted it busy.
            job = self.job;
            self.hasJob = false;
        }
        lock.unlock();
        job.work(job.context);
        lock.lock();
        state.busy--;
        if (state.isClosing)
            state.hasEnded.notifyAll();
    }
}

// False when the thread cannot start.
static bool startWorker(Workers &state) REQUIRES(state.mutex)
{
    try {
        std::thread(workerLoop, &state).detach();
    } catch (const std::system_error &) {
        return false;
    }
    state.count++;
    state.starting++;
    return true;
}

bool TolvarineWorkers_reserve(Workers &state)
{
    MutexLock lock(state.mutex);

    if (state.isClosing)
        return false;
    // Workers idle or about to be, not yet promised to a piece of work
    // already handed over or reserved.
    bool hasFreeWorker = state.idle.size() + state.starting > state.reserved + state.jobs.size();
    bool isAtCap = state.count >= TOLVARINE_WORKERS_MAX;
    if (!hasFreeWorker && (isAtCap || !startWorker(state)) && state.count == 0)
        return false;
    // Without a new worker, the work waits for a busy one to come free.
    state.reserved++;
    return true;
}

void TolvarineWorkers_run(Workers &state, TolvarineWork work, void *context)
{
    MutexLock lock(state.mutex);

    state.reserved--;
    if (state.idle.empty()) {
        state.jobs.push_back(Job{work, context});
        return;
    }
    Worker *worker = state.idle.back();
    servesIn(state, worker);
    state.idle.pop_back();
    worker->job = Job{work, context};
    worker->hasJob = true;
    state.busy++;
    // Signalled with the mutex held: the Worker lives on its thread's stack,
    // and once the mutex is free that thread may wake by itself (a timeout,
    // a spurious wake), run the job, end and take the condition variable
    // with it.
    worker->wake.notifyOne();
}

bool TolvarineWorkers_close(Workers &state, int waitMilliseconds)
{
    MutexLock lock(state.mutex);

    state.isClosing = true;
    for (Worker *worker : state.idle)
        worker->wake.notifyOne();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMilliseconds);
    while (!(isDrained(state) && state.count == 0)) {
        if (!state.hasEnded.waitUntil(state.mutex, end) && !(isDrained(state) && state.count == 0))
            break;
    }
    return isDrained(state);
}

size_t TolvarineWorkers_count(Workers &state)
{
    MutexLock lock(state.mutex);
    return state.count;
}

size_t TolvarineWorkers_idleCount(Workers &state)
{
    MutexLock lock(state.mutex);
    return state.idle.size();
}
