// TolvarineSessionPrivate: what the three sources of the session unit share:
// the sessions, one request on its way, and the steps.
//
// Not for other units. The locks and their order are in
// TolvarineDispatcher.h; a function here that needs one says so with
// REQUIRES or EXCLUDES. A session lives on while any request holds a
// reference to it: releasing or evicting one takes it out of the table at
// once, and the release notice, the host's end and the copy's deletion are
// done by whoever holds its last reference, so a call in flight is never
// cut off by another thread. The one exception is a page's own release of a
// session whose adapter call runs in a host: it does not wait for the call
// (cutInRelease) but kills the host, and the call's request, answered
// 61907, then ends the session.
#ifndef TOLVARINE_SESSION_TOLVARINESESSIONPRIVATE_H
#define TOLVARINE_SESSION_TOLVARINESESSIONPRIVATE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <deque>

#include "format/Json.h"
#include "session/AdapterFrame.h"
#include "session/AdapterHost.h"
#include "session/AdapterLibrary.h"
#include "session/TolvarineAdapter.h"
#include "session/TolvarineDispatcher.h"
#include "session/TolvarineSession.h"
#include "util/ThreadSafety.h"
#include "value/TolvarineSite.h"

#define SESSION_ID_SIZE 64
#define SESSION_FUNCTION_SIZE 512
#define SESSION_NAME_SIZE 64
#define SESSION_FILE_SIZE 512

// Longest adapter answer the service takes over; a longer one is cut.
#define SESSION_ADAPTER_ANSWER_MAX (16u * 1024u * 1024u)
static_assert(SESSION_ADAPTER_ANSWER_MAX == ADAPTER_FRAME_ANSWER_MAX, "hosts cut where the service does");

// How long the final routine waits, in all, for release notices and for
// calls in flight before it ends the hosts that remain.
#define SESSION_FINAL_BUDGET_MS 3000

// One session, a heap object of one dispatcher (owner). Made by a new
// session's request, put into the table once it passed its checks, freed by
// the holder of its last reference. Its texts, its adapter (library or host)
// and, when isCopyLoaded, the private copy at adapterPath are its own.
// Fields without a lock belong to the session's turn: one request at a time
// (tickets drawn under the table lock); sessionId and origin are set before
// the session enters the table and stay while it is there; isHosted is set
// before the session is registered and never changes.
struct SessionSlot {
    explicit SessionSlot(TolvarineDispatcher &dispatcher) : owner(dispatcher) {}

    TolvarineDispatcher &owner;
    char *sessionId = nullptr;
    char *componentName = nullptr;
    char *adapterVersion = nullptr;
    char *installerVersion = nullptr; // may be null
    AdapterLibrary library = {};      // loaded in this process
    AdapterHostProcess host;          // or in a host process
    AdapterFrame hostAnswer;          // the host's last answer, lent to callers
    bool hasMapEntry = false;         // the adapter's entry points, in either mode
    bool hasTextEntry = false;
    bool isHosted = false;          // the adapter runs in host
    bool isAdapterReleased = false; // release notice sent, library or host ended
    // 1: release requests are ignored. Set once by the echo that opens the
    // session; a release that cuts in reads it while the call runs.
    std::atomic<int32_t> browserMode{0};
    // A page call is in the host's hands (set and cleared by the holder of
    // the turn around the exchange; read by a release that cuts in).
    std::atomic<bool> isCalling{false};
    time_t initTime = 0;
    // When a request last found it or ended its turn (adapterFrameNow());
    // the idle sweep reads it under the table lock.
    std::atomic<int64_t> lastRequestMs{0};
    char *origin = nullptr;              // the Origin the session was opened for
    char site[TOLVARINE_SITE_SIZE] = {}; // its site (TolvarineSite_ofOrigin), the unit of eviction

    // Other sessions read these when they choose their copy names; the
    // turn's holder writes them under the table lock and reads them without
    // (ownAdapterPath, isOwnCopyLoaded).
    char adapterPath[SESSION_PATH_SIZE] GUARDED_BY(
        owner.tableLock) = {};                             // the file the library was loaded from
    bool isCopyLoaded GUARDED_BY(owner.tableLock) = false; // adapterPath is a copy this session made

    int index GUARDED_BY(owner.tableLock) = -1;     // slot in SessionList; -1 outside the table
    int references GUARDED_BY(owner.tableLock) = 1; // requests that hold it, and the table
    // Out of the table for good. Written under the table lock; the holder of
    // a turn reads it without, to learn whether the session is still there.
    std::atomic<bool> isDetached{false};
    unsigned nextTicket GUARDED_BY(owner.tableLock) = 1;            // the next request's place in the turn
    SessionSlot *nextSession GUARDED_BY(owner.tableLock) = nullptr; // register of all sessions
    bool isCutOff GUARDED_BY(owner.tableLock) = false;    // released while its call ran: its host was killed
    int64_t detachedAtMs GUARDED_BY(owner.tableLock) = 0; // when it left the table (adapterFrameNow())
    bool isHostEnded GUARDED_BY(owner.tableLock) = false; // its host was killed by the detached sweep

    // Requests parked for their turns (TolvarineSessionPark), in ticket order.
    std::deque<TolvarineSessionPark *> parked GUARDED_BY(owner.tableLock);

    Mutex turnLock;
    CondVar turnChanged;
    unsigned servingTicket GUARDED_BY(turnLock) = 0; // the ticket whose turn it is
};

// ownAdapterPath, isOwnCopyLoaded: the two fields above as their only
// writer, the holder of the session's turn (or its maker), reads them.
// Requires: the caller holds the session's turn.
inline const char *ownAdapterPath(const SessionSlot *slot) NO_THREAD_SAFETY_ANALYSIS
{
    return slot->adapterPath;
}
inline bool isOwnCopyLoaded(const SessionSlot *slot) NO_THREAD_SAFETY_ANALYSIS
{
    return slot->isCopyLoaded;
}

// One request on its way through the dispatcher. result is null once a
// result reset could not allocate its map: the request then returns none.
struct SessionRequest {
    TolvarineDispatcher *dispatcher;
    const TolvarineJsonMap *parameterMap;
    const char *origin;
    TolvarineJsonMap *result;
    char sessionId[SESSION_ID_SIZE];
    char functionName[SESSION_FUNCTION_SIZE];
};

// --- TolvarineSession.cpp: dispatch and the table ----------------------

// resetResult: replaces the result map by a new one holding only "result"
// = text (or code in decimal). Prints the two "reset Tolvarine Json at"
// lines with line. Returns false, after the memory lines, when the new map
// cannot be had; request->result is then null.
bool resetResult(SessionRequest *request, int line, const char *text);
bool resetResult(SessionRequest *request, int line, int code);

// releaseSlot: ends a session its caller holds the turn of (or is making):
// takes it out of the table ("Release session index: " index, when it has
// one), then at once TolvarineSession_freeSession's work: the release lines,
// the release notice (unless its host has ended), the library's or host's
// end and the copy's deletion. The object itself lives until its last
// reference is dropped. Takes the table lock; a second call does nothing.
void releaseSlot(SessionSlot *slot) EXCLUDES(slot->owner.tableLock);

// isCopyNameTaken: whether a session of dispatcher other than self reserved
// or loaded the copy path, or (in-process loading) the file is still mapped.
bool isCopyNameTaken(TolvarineDispatcher &dispatcher, const SessionSlot *self, const char *path)
    REQUIRES(dispatcher.tableLock);

// cutInRelease: a TolvarineForceRelease, or a TolvarineRelease/
// TolvarineClose outside browser mode, of slot whose page call is running in
// a host does not wait for its turn behind that call: under the table lock
// the session leaves the table and its host is killed, so that the call is
// answered 61907 ("Adapter ended: released") and its request ends the
// session (the copy is deleted) at once. The releasing request, which holds
// a reference and a ticket, then waits for its turn as usual, finds the
// session gone and is answered as a release of no session is. An adapter
// in the service's process cannot be cut off: its release waits. Returns
// whether it cut in.
bool cutInRelease(const SessionRequest *request, SessionSlot *slot) EXCLUDES(slot->owner.tableLock);

// isReleasedInCall: whether slot's host was killed by a release that cut in.
bool isReleasedInCall(SessionSlot *slot) EXCLUDES(slot->owner.tableLock);

// lockTable / unlockTable: the table lock. A request's status lines may be
// held in its thread's line batch; when another request holds the lock,
// they are written out before waiting, so the console shows where each
// waiting request stands.
void lockTable(TolvarineDispatcher &dispatcher) ACQUIRE(dispatcher.tableLock);
void unlockTable(TolvarineDispatcher &dispatcher) RELEASE(dispatcher.tableLock);

// exchangeDeadline: the deadline of one exchange with a host starting now:
// the time limit, or the end of the final routine's budget when sooner.
int64_t exchangeDeadline(const TolvarineDispatcher &dispatcher);

// --- TolvarineSessionAdapter.cpp: loading, calls, release ---------------

// chooseAdapter: the adapter folder and component for a new session, from
// PathID or from LibDir/ComName checked against the path table.
//   folder, component  buffers of SESSION_NAME_SIZE bytes, zero-filled.
// Returns true when an adapter was chosen; false after a result reset to
// 61009.
bool chooseAdapter(SessionRequest *request, char *folder, char *component);

// loadAdapter: copies the adapter to the session's private file and loads
// it, in this process or in a new host process, and finds its entry
// points. Returns true when the session is ready for calls; false after it
// was released (and, for 61902, 61906 and 61907/61908, the result reset).
bool loadAdapter(SessionRequest *request, SessionSlot *slot, const char *folder, const char *component)
    EXCLUDES(slot->owner.tableLock);

// callAdapter: passes the page's function to the session's adapter, logs
// the answer (masked when hide_result) and adds it as "result". A host that
// ends or times out meanwhile ends the session: result 61907 or 61908.
void callAdapter(SessionRequest *request, SessionSlot *slot) EXCLUDES(slot->owner.tableLock);

enum ServiceCallStatus {
    SERVICE_CALL_ANSWERED,  // *answer is the adapter's text ("" for null)
    SERVICE_CALL_NO_ENTRY,  // the session has no entry point; nothing called
    SERVICE_CALL_NO_MEMORY, // the call map could not be made (lines printed)
    SERVICE_CALL_ENDED,     // the host ended (warning printed): 61907
    SERVICE_CALL_TIMEOUT,   // the host timed out and was ended (warning printed): 61908
};

// callAdapterService: the service's own call of the session's adapter with
// functionname = name, AdapterJsonKeyCheck = "true", TolvarineFunctionIndex
// = indexText and, when url is not null, url. *answer is borrowed from the
// adapter (or the session's last host answer), valid until its next call;
// copy it before calling again.
ServiceCallStatus callAdapterService(SessionSlot *slot, const char *name, const char *indexText,
                                     const char *url, const char **answer) EXCLUDES(slot->owner.tableLock);

// failedServiceCall: what a failed service call does to a new session:
// releases it and, for an ended or timed-out host, resets the result to
// 61907 or 61908. Returns false, for use as a check's result.
bool failedServiceCall(SessionRequest *request, SessionSlot *slot, ServiceCallStatus status)
    EXCLUDES(slot->owner.tableLock);

// copyAdapterAnswer: a new copy of an adapter's text, cut (with a warning)
// at SESSION_ADAPTER_ANSWER_MAX bytes. Caller frees; null after the memory
// lines.
char *copyAdapterAnswer(const char *answer);

// releaseAdapter: the release notice, the library's or host's end and the
// deletion of the session's copy; clears the adapter fields. Runs once.
void releaseAdapter(SessionSlot *slot) EXCLUDES(slot->owner.tableLock);

// isCopyFolderSafe: whether copies may be made in the dispatcher's
// CopyPath (a real directory of this user that nobody else can write); when
// not, warns once (until TolvarineSession_Init) if isReported.
bool isCopyFolderSafe(TolvarineDispatcher &dispatcher, bool isReported);

// --- TolvarineSessionBuiltin.cpp: built-ins and version checks ----------

enum BuiltinKind {
    BUILTIN_EXISTING,   // the request found its session
    BUILTIN_NEW_EMPTY,  // a new session, before anything is loaded
    BUILTIN_NEW_LOADED, // a new session whose adapter passed every check
};

// isQuickBuiltin: whether functionName (case ignored) is a built-in of an
// existing session that never calls the adapter and never waits long (echo,
// the value store).
bool isQuickBuiltin(const char *functionName);

// runBuiltin: answers request->functionName when it is a built-in of that
// kind (names compared with case ignored). slot is the session, null for
// BUILTIN_NEW_EMPTY; the caller holds its turn. Returns true when
// answered, false when the name goes to the adapter.
bool runBuiltin(SessionRequest *request, BuiltinKind kind, SessionSlot *slot);

// checkNewSession: the origin check, the version query, the version checks
// and the installer version of a freshly loaded session. Returns true when
// the session may be used; false after it was released (and the result
// reset where that applies).
bool checkNewSession(SessionRequest *request, SessionSlot *slot) EXCLUDES(slot->owner.tableLock);

#endif // TOLVARINE_SESSION_TOLVARINESESSIONPRIVATE_H
