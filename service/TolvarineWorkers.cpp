#include "service/TolvarineWorkers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

struct Job {
    TolvarineWork work;
    void *context;
};

// The workers' shared state, under its one mutex. Made once and never
// destroyed: a worker stuck in an adapter that never returns still waits
// on it while the process exits.
struct Workers {
    std::mutex mutex;
    std::condition_variable hasJob;   // an idle worker waits on it
    std::condition_variable hasEnded; // close waits on it
    std::deque<Job> jobs;             // handed over, not yet taken
    size_t reserved = 0;              // places taken, work not yet handed over
    size_t busy = 0;                  // workers running a piece of work
    size_t idle = 0;                  // workers waiting, or started and about to
    size_t count = 0;                 // every worker, idle or busy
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

// One worker: takes jobs until it has been idle too long (beyond the kept
// ones) or the workers close with nothing left to do.
static void workerLoop(void)
{
    Workers &state = workers();
    std::unique_lock<std::mutex> lock(state.mutex);

    for (;;) {
        while (state.jobs.empty() && !state.isClosing) {
            auto idleLimit = std::chrono::seconds(TOLVARINE_WORKER_IDLE_SECONDS);
            if (state.hasJob.wait_for(lock, idleLimit) == std::cv_status::timeout && state.jobs.empty() &&
                state.count > TOLVARINE_WORKERS_KEPT) {
                state.idle--;
                state.count--;
                state.hasEnded.notify_all();
                return;
            }
        }
        if (state.jobs.empty()) {
            state.idle--;
            state.count--;
            state.hasEnded.notify_all();
            return;
        }
        Job job = state.jobs.front();
        state.jobs.pop_front();
        state.idle--;
        state.busy++;
        lock.unlock();
        job.work(job.context);
        lock.lock();
        state.busy--;
        state.idle++;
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
    state.idle++;
    return true;
}

bool TolvarineWorkers_reserve(void)
{
    Workers &state = workers();
    std::lock_guard<std::mutex> lock(state.mutex);

    if (state.isClosing)
        return false;
    // Idle workers not yet promised to a piece of work already handed over
    // or reserved.
    bool hasFreeWorker = state.idle > state.reserved + state.jobs.size();
    if (!hasFreeWorker && !startWorker(state) && state.count == 0)
        return false;
    // Without a new worker, the work waits for a busy one to come free.
    state.reserved++;
    return true;
}

void TolvarineWorkers_run(TolvarineWork work, void *context)
{
    Workers &state = workers();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.reserved--;
        state.jobs.push_back(Job{work, context});
    }
    state.hasJob.notify_one();
}

bool TolvarineWorkers_close(int waitMilliseconds)
{
    Workers &state = workers();
    std::unique_lock<std::mutex> lock(state.mutex);

    state.isClosing = true;
    state.hasJob.notify_all();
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
    return state.idle;
}
