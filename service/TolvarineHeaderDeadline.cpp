#include "service/TolvarineHeaderDeadline.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <atomic>
#include <new>
#include <thread>

#include "util/LineLimit.h"
#include "util/ThreadSafety.h"
#include "util/Tool.h"

static const char kUnit[] = "TolvarineHeaderDeadline";

// How often the closing thread looks, while some connection's deadline
// runs: a connection is closed at most this late.
#define SWEEP_INTERVAL_MS 250

// A flood of slow clients prints one line a second and a count.
static LineLimit closedLines = LINE_LIMIT_INIT("Connection closed: ", "slow request headers");

namespace {

// One connection's record: its socket, deadline (0: none running) and the
// limit of the deadline's postponements. Both are set by the connection's
// own listener thread (the limit first) and read by the closing thread,
// which postpones a deadline only by compare-and-swap (never over the
// listener's change); the links only under the list's lock.
struct HeaderRecord {
    int fd;
    std::atomic<int64_t> deadline;
    std::atomic<int64_t> limit;
    HeaderRecord *previous;
    HeaderRecord *next;
};

// Every started connection's record, and the closing thread's wake-up.
// Made once and never destroyed: the closing thread waits on it for as
// long as the process lives.
struct HeaderRecords {
    Mutex lock;
    CondVar wake;
    HeaderRecord *first GUARDED_BY(lock) = nullptr;
    int count GUARDED_BY(lock) = 0;
    bool isSweeping GUARDED_BY(lock) = false;
};

HeaderRecords &records()
{
    static HeaderRecords *const state = new HeaderRecords();
    return *state;
}

} // namespace

static int64_t nowMilliseconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static HeaderRecord *recordOf(struct MHD_Connection *connection)
{
    const union MHD_ConnectionInfo *info =
        connection != nullptr ? MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT)
                              : nullptr;
    return info != nullptr ? static_cast<HeaderRecord *>(info->socket_context) : nullptr;
}

// The closing thread: sweeps while records exist, sleeps while none do.
static void runSweeps()
{
    HeaderRecords &state = records();
    // Started by the first connection's listener thread, whose name it
    // would carry otherwise.
    pthread_setname_np(pthread_self(), "header-deadline");
    for (;;) {
        {
            MutexLock held(state.lock);
            while (state.first == nullptr)
                state.wake.wait(state.lock);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(SWEEP_INTERVAL_MS));
        TolvarineHeaderDeadline_sweep(nowMilliseconds());
    }
}

// Starts the closing thread once. Requires state.lock.
static void startSweeps(HeaderRecords &state) REQUIRES(state.lock)
{
    if (state.isSweeping)
        return;
    try {
        // Never joined: it lives as long as the process.
        std::thread(runSweeps).detach();
        state.isSweeping = true;
    } catch (const std::exception &) {
        // Tried again with the next connection; until then libmicrohttpd's
        // idle timeout alone applies.
    }
}

void TolvarineHeaderDeadline_notify(void *context, struct MHD_Connection *connection, void **socketContext,
                                    enum MHD_ConnectionNotificationCode code)
{
    (void)context;
    HeaderRecords &state = records();
    if (socketContext == nullptr)
        return;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const union MHD_ConnectionInfo *info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        // calloc, not newMemSize: a connection without a record loses only
        // the deadline, never its request, so the failure is no more than
        // the two lines.
        void *block = calloc(1, sizeof(HeaderRecord));
        if (info == nullptr || block == nullptr) {
            if (block == nullptr)
                printMemoryFail(kUnit, __LINE__);
            free(block);
            *socketContext = nullptr;
            return;
        }
        HeaderRecord *record = new (block) HeaderRecord();
        record->fd = info->connect_fd;
        int64_t now = nowMilliseconds();
        record->limit.store(now + TOLVARINE_HEADER_DEADLINE_LIMIT_SECONDS * 1000);
        record->deadline.store(now + TOLVARINE_HEADER_DEADLINE_SECONDS * 1000);
        MutexLock held(state.lock);
        record->previous = nullptr;
        record->next = state.first;
        if (state.first != nullptr)
            state.first->previous = record;
        state.first = record;
        state.count++;
        startSweeps(state);
        state.wake.notifyOne();
        *socketContext = record;
        return;
    }
    HeaderRecord *record = static_cast<HeaderRecord *>(*socketContext);
    if (code != MHD_CONNECTION_NOTIFY_CLOSED || record == nullptr)
        return;
    {
        // libmicrohttpd closes the socket after this call: once the record
        // is off the list, no sweep can reach a descriptor that another
        // connection may be given next.
        MutexLock held(state.lock);
        if (record->previous != nullptr)
            record->previous->next = record->next;
        else
            state.first = record->next;
        if (record->next != nullptr)
            record->next->previous = record->previous;
        state.count--;
    }
    record->~HeaderRecord();
    free(record);
    *socketContext = nullptr;
}

void TolvarineHeaderDeadline_headersComplete(struct MHD_Connection *connection)
{
    HeaderRecord *record = recordOf(connection);
    if (record != nullptr)
        record->deadline.store(0, std::memory_order_relaxed);
}

void TolvarineHeaderDeadline_requestEnded(struct MHD_Connection *connection)
{
    HeaderRecord *record = recordOf(connection);
    if (record == nullptr)
        return;
    int64_t now = nowMilliseconds();
    record->limit.store(now + TOLVARINE_HEADER_DEADLINE_LIMIT_SECONDS * 1000);
    record->deadline.store(now + TOLVARINE_HEADER_DEADLINE_SECONDS * 1000);
}

// Whether the socket fd holds bytes the service has not read yet.
static bool hasUnreadBytes(int fd)
{
    int unread = 0;
    return ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

int TolvarineHeaderDeadline_sweep(int64_t now)
{
    HeaderRecords &state = records();
    int closed = 0;
    {
        MutexLock held(state.lock);
        for (HeaderRecord *record = state.first; record != nullptr; record = record->next) {
            int64_t deadline = record->deadline.load();
            if (deadline == 0 || now < deadline)
                continue;
            // Waiting on the service, not the client: looked at again with
            // the next sweep. The swap fails when the listener thread has
            // set the deadline meanwhile (headers in, an answer ended).
            if (now < record->limit.load() && hasUnreadBytes(record->fd)) {
                record->deadline.compare_exchange_strong(deadline, now + SWEEP_INTERVAL_MS);
                continue;
            }
            // Shut down, not closed: the descriptor stays libmicrohttpd's,
            // which sees the end and closes the connection in its own time.
            shutdown(record->fd, SHUT_RDWR);
            record->deadline.compare_exchange_strong(deadline, 0);
            closed++;
        }
    }
    char reason[64];
    snprintf(reason, sizeof(reason), "request headers not complete within %d s",
             TOLVARINE_HEADER_DEADLINE_SECONDS);
    for (int i = 0; i < closed; i++)
        printLimitedWarningLine(&closedLines, reason);
    return closed;
}

int TolvarineHeaderDeadline_pending(void)
{
    HeaderRecords &state = records();
    MutexLock held(state.lock);
    int pending = 0;
    for (HeaderRecord *record = state.first; record != nullptr; record = record->next)
        pending += record->deadline.load(std::memory_order_relaxed) != 0 ? 1 : 0;
    return pending;
}
