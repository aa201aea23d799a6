#include "service/TolvarineWorkers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

struct Job {
    TolvarineWork work;
    void *context;
};

// One worker's own wake-up: a job handed to it alone. It lives on the
// worker's stack and ends with the worker, so it is only ever touched with
// the workers' mutex held.
struct Worker {
    std::condition_variable wake;
    Job job = {nullptr, nullptr};
    bool hasJob = false;
};

// The workers' shared state, under its one mutex. Made once and never
// destroyed: a worker stuck in an adapter that never returns still waits
// on it while the process exits.
struct Workers {
    std::mutex mutex;
    std::condition_variable hasEnded; // close waits on it
    // Idle workers, the one idle the shortest time last: it takes the next
    // job. A worker that has just slept briefly wakes fast and warm; handing
    // jobs round all idle ones would wake one from a long sleep every time.
    std::vector<Worker *> idle;
    std::deque<Job> jobs; // handed over while no worker was idle
    size_t starting = 0;  // threads started, not yet idle
    size_t reserved = 0;  // places taken, work not yet handed over
    size_t busy = 0;      // workers running a piece of work
    size_t count = 0;     // every worker
    bool isClosing = false;
};

} // namespace

static Workers &workers()
{
    static Workers *state = new Workers();
    return *state;
}

static bool isDrained(const Workers &state)
{
    return state.reserved == 0 && state.jobs.empty() && state.busy == 0;
}

// Requires: the caller holds the mutex. Ends the calling worker's count.
static void leave(Workers &state)
{
    state.count--;
    state.hasEnded.notify_all();
}

// Requires: the caller holds the mutex and self is on the idle stack.
static void leaveIdleStack(Workers &state, Worker *self)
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
static void workerLoop(void)
{
    Workers &state = workers();
    Worker self;
    std::unique_lock<std::mutex> lock(state.mutex);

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
            auto idleLimit = std::chrono::seconds(TOLVARINE_WORKER_IDLE_SECONDS);
            bool isWoken =
                self.wake.wait_for(lock, idleLimit, [&] { return self.hasJob || state.isClosing; });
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
            state.hasEnded.notify_all();
    }
}

// Requires: the caller holds the mutex. False when the thread cannot start.
static bool startWorker(Workers &state)
{
    try {
        std::thread(workerLoop).detach();
    } catch (const std::system_error &) {
        return false;
    }
    state.count++;
    state.starting++;
    return true;
}

bool TolvarineWorkers_reserve(void)
{
    Workers &state = workers();
    std::lock_guard<std::mutex> lock(state.mutex);

    if (state.isClosing)
        return false;
    // Workers idle or about to be, not yet promised to a piece of work
    // already handed over or reserved.
    bool hasFreeWorker = state.idle.size() + state.starting > state.reserved + state.jobs.size();
    if (!hasFreeWorker && !startWorker(state) && state.count == 0)
        return false;
    // Without a new worker, the work waits for a busy one to come free.
    state.reserved++;
    return true;
}

void TolvarineWorkers_run(TolvarineWork work, void *context)
{
    Workers &state = workers();
    std::lock_guard<std::mutex> lock(state.mutex);

    state.reserved--;
    if (state.idle.empty()) {
        state.jobs.push_back(Job{work, context});
        return;
    }
    Worker *worker = state.idle.back();
    state.idle.pop_back();
    worker->job = Job{work, context};
    worker->hasJob = true;
    state.busy++;
    // Signalled with the mutex held: the Worker lives on its thread's stack,
    // and once the mutex is free that thread may wake by itself (a timeout,
    // a spurious wake), run the job, end and take the condition variable
    // with it.
    worker->wake.notify_one();
}

bool TolvarineWorkers_close(int waitMilliseconds)
{
    Workers &state = workers();
    std::unique_lock<std::mutex> lock(state.mutex);

    state.isClosing = true;
    for (Worker *worker : state.idle)
        worker->wake.notify_one();
    state.hasEnded.wait_for(lock, std::chrono::milliseconds(waitMilliseconds),
                            [&state] { return isDrained(state) && state.count == 0; });
    return isDrained(state);
}

size_t TolvarineWorkers_count(void)
{
    Workers &state = workers();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.count;
}

size_t TolvarineWorkers_idleCount(void)
{
    Workers &state = workers();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.idle.size();
}
