// TolvarineDispatcher: the session dispatcher as one object: its slot table,
// its queue, the register of every live session, its folders, its value
// store, and the locks that guard them. main makes the service's one and
// names it the process's (TolvarineSession_setProcessDispatcher); the
// functions of TolvarineSession.h without a dispatcher argument work on the
// process's, and the forms here on the one they are given. Tests make
// dispatchers of their own.
//
// Threads and locks, in the order they are taken (the fields below say
// which lock guards them, and the analysis of util/ThreadSafety.h checks it):
//   1. tableLock: the slot table, the queue, the register, and the fields
//      of a SessionSlot marked for it (TolvarineSessionPrivate.h). Held only
//      for lookups and changes of the table, never across an adapter call, a
//      host's start, a file copy or a wait for a turn.
//   2. a session's turnLock, held only to look at or move its turn; taken
//      inside tableLock when a request looks whether a turn is free.
//   3. the value store's lock, inside the store's own functions.
//   4. a host's lock and the spawner's (session/AdapterHost.h), then the
//      console's and the file log's, innermost.
#ifndef TOLVARINE_SESSION_TOLVARINEDISPATCHER_H
#define TOLVARINE_SESSION_TOLVARINEDISPATCHER_H

#include <stdint.h>

#include <atomic>

#include "format/Json.h"
#include "session/AdapterHost.h"
#include "session/TolvarineQueue.h"
#include "session/TolvarineSession.h"
#include "util/ThreadSafety.h"
#include "value/TolvarineValue.h"

// Room for each of the dispatcher's folder paths, the end included.
#define SESSION_PATH_SIZE 4096

struct SessionSlot;

struct TolvarineDispatcher {
    TolvarineDispatcher() = default;
    // Closes the copy folder's lock and frees the spawner unless its thread
    // runs. Requires: no session lives (after TolvarineSession_Final, or
    // before any request).
    ~TolvarineDispatcher();
    TolvarineDispatcher(const TolvarineDispatcher &) = delete;
    TolvarineDispatcher &operator=(const TolvarineDispatcher &) = delete;

    Mutex tableLock;
    // Signalled whenever a session object is freed (the final routine waits).
    CondVar sessionGone;
    SessionSlot *SessionList[SESSION_SLOT_COUNT] GUARDED_BY(tableLock) = {};
    TolvarineQueue Queue GUARDED_BY(tableLock);
    // Every session object that lives, in the table or not.
    SessionSlot *allSessions GUARDED_BY(tableLock) = nullptr;
    // Set by TolvarineSession_Final: from then on no request opens a
    // session, so every session ever opened got its release notice. Cleared
    // again by TolvarineSession_Init. Written under tableLock; read under it
    // where the choice must hold while the table changes (a session's
    // insertion, a lookup, the idle sweep), and without it where a request
    // only looks first.
    std::atomic<bool> isClosing{false};

    // Written by TolvarineSession_Init and TolvarineSession_setAdapterHost
    // before requests arrive; read without a lock afterwards. HostPath is the
    // host program; empty: adapters load in the service's process.
    char CopyPath[SESSION_PATH_SIZE] = {};
    char ExecutePath[SESSION_PATH_SIZE] = {};
    char HostPath[SESSION_PATH_SIZE] = {};
    // The copy folder's flock, shared while the dispatcher runs (-1: none).
    int copyFolderLock = -1;
    // The source of new session ids; null: getSecureRandom. Set before
    // requests arrive.
    TolvarineSessionRandom random = nullptr;

    // The time limit of one exchange with a host, in milliseconds.
    std::atomic<int64_t> adapterTimeoutMs{(int64_t)TOLVARINE_ADAPTER_TIMEOUT_DEFAULT * 1000};
    // The end of the final routine's budget (adapterFrameNow() terms), -1
    // when it is not running.
    std::atomic<int64_t> finalDeadline{-1};
    // A session no request has found for this long is released by
    // TolvarineSession_endIdleSessions; 0: never.
    std::atomic<int64_t> idleTimeoutMs{(int64_t)TOLVARINE_SESSION_IDLE_DEFAULT_MINUTES * 60 * 1000};
    // Set once an unsafe copy folder has been reported.
    std::atomic<bool> isCopyFolderWarned{false};

    // The value store of the built-ins setTolvarineValue and getTolvarineValue.
    TolvarineValueStore values;
    // The spawner of this dispatcher's hosts; its thread starts with the
    // first TolvarineSession_setAdapterHost that names a host program. Null
    // when no memory was left for it: then adapters load in this process.
    AdapterSpawner *const spawner = adapterSpawnerNew();
};

// TolvarineSession_setProcessDispatcher: makes dispatcher (borrowed; it
// must outlive every later call, so the service never frees its own) the
// process's, and its value store the process's store
// (TolvarineValue_setProcessStore); null goes back to the unit's own. Call
// before requests arrive.
void TolvarineSession_setProcessDispatcher(TolvarineDispatcher *dispatcher);

// TolvarineSession_processDispatcher: the process's dispatcher: the one
// named last, or, before any was named, one the unit makes on first use (with
// its store named the process's) and never frees.
TolvarineDispatcher &TolvarineSession_processDispatcher();

// The functions of TolvarineSession.h on a dispatcher of the caller's own;
// each works as its namesake there says.
void TolvarineSession_Init(TolvarineDispatcher &dispatcher, const char *copyPath, const char *executePath)
    EXCLUDES(dispatcher.tableLock);
bool TolvarineSession_setAdapterHost(TolvarineDispatcher &dispatcher, const char *hostPath,
                                     int timeoutSeconds) EXCLUDES(dispatcher.tableLock);
void TolvarineSession_setAdapterTimeoutMs(TolvarineDispatcher &dispatcher, int64_t milliseconds);
TolvarineJsonMap *TolvarineSession_Process(TolvarineDispatcher &dispatcher,
                                           const TolvarineJsonMap *parameterMap, const char *origin)
    EXCLUDES(dispatcher.tableLock);
TolvarineJsonMap *TolvarineSession_ProcessOrPark(TolvarineDispatcher &dispatcher,
                                                 const TolvarineJsonMap *parameterMap, const char *origin,
                                                 TolvarineSessionPark *park) EXCLUDES(dispatcher.tableLock);
bool TolvarineSession_tryProcess(TolvarineDispatcher &dispatcher, const TolvarineJsonMap *parameterMap,
                                 const char *origin, TolvarineJsonMap **result)
    EXCLUDES(dispatcher.tableLock);
void TolvarineSession_Final(TolvarineDispatcher &dispatcher) EXCLUDES(dispatcher.tableLock);
bool TolvarineSession_isIdle(TolvarineDispatcher &dispatcher) EXCLUDES(dispatcher.tableLock);
void TolvarineSession_freeSession(TolvarineDispatcher &dispatcher, int index) EXCLUDES(dispatcher.tableLock);
void TolvarineSession_setRandomSource(TolvarineDispatcher &dispatcher, TolvarineSessionRandom source);
void TolvarineSession_setIdleTimeoutMs(TolvarineDispatcher &dispatcher, int64_t milliseconds);
int TolvarineSession_endIdleSessions(TolvarineDispatcher &dispatcher) EXCLUDES(dispatcher.tableLock);
int TolvarineSession_endDetachedHosts(TolvarineDispatcher &dispatcher) EXCLUDES(dispatcher.tableLock);

#endif // TOLVARINE_SESSION_TOLVARINEDISPATCHER_H
