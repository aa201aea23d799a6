// TolvarineWorkers: the threads that run the requests' final steps (the
// dispatcher, adapter calls among them) off the listeners' threads, so that
// a long call holds up its own request only.
//
// The listeners' threads do the TLS work of every connection and must stay
// few and long-lived: GnuTLS keeps a random generator for every thread that
// ever made a handshake until the process ends, so a thread per connection
// would grow the service by some 180 bytes with every connection a page
// opens. The workers do no TLS. A request's final step gets an idle worker,
// or a new one when none is idle; a worker that stays idle for
// TOLVARINE_WORKER_IDLE_SECONDS ends unless it is one of the first
// TOLVARINE_WORKERS_KEPT. There are never more workers than final steps
// running at once, nor more than TOLVARINE_WORKERS_MAX.
#pragma once

#include <stddef.h>

#include <deque>
#include <vector>

#include "util/ThreadSafety.h"

#define TOLVARINE_WORKERS_KEPT 4
// The most workers there are at once. Requests that wait for their
// session's turn wait on the session, not on a worker, so a worker is busy
// only while a request runs (an adapter call, a new session's loading);
// work handed over while all are busy waits in the queue for the next
// free one.
#define TOLVARINE_WORKERS_MAX 64
#define TOLVARINE_WORKER_IDLE_SECONDS 10

// The name a worker gives its thread (the process table's comm, at most 15
// characters): the threads a listener or a worker starts would otherwise
// carry the starting thread's name.
#define TOLVARINE_WORKER_THREAD_NAME "request-worker"

// A final step: runs once on a worker with the context it was given.
typedef void (*TolvarineWork)(void *context);

struct TolvarineWorker; // one worker's own wake-up, on its thread's stack

struct TolvarineJob {
    TolvarineWork work;
    void *context;
};

// TolvarineWorkers: one pool of request workers and its one mutex. main
// makes the service's and never frees it: a worker stuck in an adapter that
// never returns still waits on it while the process exits. Tests make their
// own, and may free one only once TolvarineWorkers_close returned true and
// TolvarineWorkers_count is 0.
struct TolvarineWorkers {
    TolvarineWorkers() = default;
    TolvarineWorkers(const TolvarineWorkers &) = delete;
    TolvarineWorkers &operator=(const TolvarineWorkers &) = delete;

    Mutex mutex;
    CondVar hasEnded; // close waits on it
    // Idle workers, the one idle the shortest time last: it takes the next
    // job. A worker that has just slept briefly wakes fast and warm; handing
    // jobs round all idle ones would wake one from a long sleep every time.
    std::vector<TolvarineWorker *> idle GUARDED_BY(mutex);
    std::deque<TolvarineJob> jobs GUARDED_BY(mutex); // handed over while no worker was idle
    size_t starting GUARDED_BY(mutex) = 0;           // threads started, not yet idle
    size_t reserved GUARDED_BY(mutex) = 0;           // places taken, work not yet handed over
    size_t busy GUARDED_BY(mutex) = 0;               // workers running a piece of work
    size_t count GUARDED_BY(mutex) = 0;              // every worker
    bool isClosing GUARDED_BY(mutex) = false;
};

// TolvarineWorkers_reserve: takes a place for one piece of work, starting a
// worker when none is idle and fewer than TOLVARINE_WORKERS_MAX exist (else
// the work waits for a busy one), so that TolvarineWorkers_run cannot fail.
// Returns false (taking nothing) once TolvarineWorkers_close has begun, or
// when no worker exists and none can be started; the caller then does the
// work itself.
bool TolvarineWorkers_reserve(TolvarineWorkers &workers) EXCLUDES(workers.mutex);

// TolvarineWorkers_run: hands work and its context to a worker.
// Requires: a place taken by TolvarineWorkers_reserve, which this uses up.
// The context stays the caller's; the work must not outlive it.
void TolvarineWorkers_run(TolvarineWorkers &workers, TolvarineWork work, void *context)
    EXCLUDES(workers.mutex);

// TolvarineWorkers_close: takes no more work and waits up to
// waitMilliseconds for every reserved and running piece to finish and for
// the idle workers to end. Returns true when nothing is left running (the
// listeners may then be stopped); false when work still runs (an adapter
// that does not return).
bool TolvarineWorkers_close(TolvarineWorkers &workers, int waitMilliseconds) EXCLUDES(workers.mutex);

// TolvarineWorkers_count: the workers that exist now, idle or busy; and
// TolvarineWorkers_idleCount: those of them waiting for work. For tests and
// diagnostics.
size_t TolvarineWorkers_count(TolvarineWorkers &workers) EXCLUDES(workers.mutex);
size_t TolvarineWorkers_idleCount(TolvarineWorkers &workers) EXCLUDES(workers.mutex);
