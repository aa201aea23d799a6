// TolvarineSession: the session dispatcher. Finds or opens the session of a page,
// loads and calls its private adapter copy, answers the built-in functions.
//
// The unit spans three sources: TolvarineSession.cpp (dispatch and the slot
// table), TolvarineSessionAdapter.cpp (adapter loading, calls and release)
// and TolvarineSessionBuiltin.cpp (built-in functions and version checks).
// All print "TolvarineSession" as their unit name.
//
// Requests of different sessions run at once: the table lock is held only
// to find, add or take out a session, never across an adapter call. Each
// session's adapter is entered by one request at a time, in the order the
// requests found the session; the value store by one at a time. By default
// each session's adapter runs in a host process of its own
// (tolvarine-adapter-host, see TolvarineSession_setAdapterHost): an adapter
// that crashes or exits ends its session with 61907, one that does not
// answer within the time limit with 61908; the service and every other
// session go on.
//
// The dispatcher is an object (TolvarineDispatcher.h, with its locks and
// their order); the functions here work on the process's dispatcher, and
// each has a namesake there that works on a given one.
#ifndef TOLVARINE_SESSION_TOLVARINESESSION_H
#define TOLVARINE_SESSION_TOLVARINESESSION_H

#include <stdint.h>

#include "ResultCodes.h"
#include "format/Json.h"

// Number of session slots. A new session that passed its checks and finds
// them all taken evicts the earliest created session of the site
// (TolvarineSite: the Origin's registrable domain) that holds the most
// sessions, its own site counted among the sites present; a site that holds
// no more than its fair share (SESSION_SLOT_COUNT divided by the sites
// present) is never evicted by another site's new session.
#define SESSION_SLOT_COUNT 32

// How long a session may go without a request before it is released, when
// the profile names no "Session Idle Timeout", in minutes.
#define TOLVARINE_SESSION_IDLE_DEFAULT_MINUTES 30

// The time limit of one adapter call in a host process when the profile
// names none, in seconds (a PIN dialog fits).
#define TOLVARINE_ADAPTER_TIMEOUT_DEFAULT 120

// The result codes the dispatcher writes into the unit "result"
// (TOLVARINE_RESULT_*) come from ResultCodes.h, made from util/result_codes.tsv.

// The service's own version, sent as ServerVersion.
#define TOLVARINE_SERVER_VERSION TOLVARINE_VERSION

// TolvarineSession_Init: prepares the dispatcher; call once before any
// request (again only after TolvarineSession_Final).
//   copyPath     folder that receives the private adapter copies (the
//                service passes /tmp/KTTolvarine); kept up to 4095
//                characters and created with mode 0700 when missing. Copies
//                are made only while it is a real directory owned by this
//                user and not writable by group or others.
//   executePath  folder of the service's executable, under which the adapter
//                folders lie; kept up to 4095 characters.
// A null path is kept as the empty text (after the null-parameter warning).
// Calls setLog("KTTolvarine", "TolvarineSession"), clears every slot and
// the session queue, and initialises the value store (TolvarineValue_init).
// Takes the copy folder's lock (a flock of the folder itself, shared while
// the service runs); when no other service holds it, first deletes every
// copy ("*.so" file of this user) in the folder, left by a service that
// ended without deleting them, with the warning "Left-over adapter copy
// deleted: " and its name.
void TolvarineSession_Init(const char *copyPath, const char *executePath);

// TolvarineSession_setAdapterHost: where adapters of new sessions run.
//   hostPath        the host program (tolvarine-adapter-host beside the
//                   service); null or empty: in the service's own process.
//   timeoutSeconds  the time limit of one exchange with a host (loading,
//                   each call, the release notice); below 1: the default.
// Starts the spawner thread on first use; it lives as long as the process.
// Returns false, keeping in-process loading, when it cannot be started.
// Sessions already open keep their mode. Call before requests arrive.
bool TolvarineSession_setAdapterHost(const char *hostPath, int timeoutSeconds);

// TolvarineSession_setIdleTimeoutMs: how long a session may go without a
// request before TolvarineSession_endIdleSessions releases it, in
// milliseconds; 0 (or less): never. The default is
// TOLVARINE_SESSION_IDLE_DEFAULT_MINUTES. Call before requests arrive (tests
// may call it at any time).
void TolvarineSession_setIdleTimeoutMs(int64_t milliseconds);

// TolvarineSession_endIdleSessions: releases every session in the table
// that no request has found (or ended its turn on) for the idle timeout and
// that no request holds now, as a page's release would: it leaves the table
// at once, with the warning "Session idle, released: " and its id and
// origin, and its release notice, the end of its host and the deletion of
// its copy follow on a thread of their own, so the caller does not wait for
// an adapter. A later request with its id finds no session, as for any id
// the service does not know. Returns the number released. The service's
// wait loop calls it once a second; does nothing while the idle timeout is
// 0 or the final routine runs.
int TolvarineSession_endIdleSessions(void);

// How long the host of a session that left the table (evicted, released,
// idle, cut off) may live on for its call or its release notice, in
// milliseconds; TolvarineSession_endDetachedHosts, called every 100 ms, then
// kills it, so such hosts live at most 2 s.
#define SESSION_DETACHED_HOST_GRACE_MS 1800

// TolvarineSession_endDetachedHosts: kills the host of every session that
// left the table SESSION_DETACHED_HOST_GRACE_MS or more ago and still has
// one (its call then ends with 61907, its release notice finds the host
// gone), with the warning "Hosts of ended sessions killed: " and their
// number. So the service runs at most the hosts of the sessions in the
// table, the spares, those of sessions being opened, and for a short while
// those of sessions just ended. Returns the number killed.
int TolvarineSession_endDetachedHosts(void);

// TolvarineSession_setAdapterTimeoutMs: the time limit in milliseconds.
// Meant for tests; at least 1.
void TolvarineSession_setAdapterTimeoutMs(int64_t milliseconds);

// TolvarineSession_Process: answers one request.
//   parameterMap  the request's map; read only, never kept or freed. Null
//                 prints the null-parameter warning for "JsonMap".
//   origin        the page's Origin header text, empty when it had none;
//                 null prints the null-parameter warning for "Origin".
// Returns a new result map (caller frees with freeTolvarineJsonMap) whose
// unit "result" holds a decimal result code or a text, plus SessionID,
// ServerVersion, LibVersion and InstallerVersion where they apply. Once
// TolvarineSession_Final has run (or while it runs, for a request that would
// open a session) the map holds only "result" = 61909
// (TOLVARINE_RESULT_STOPPING), after the warning "TolvarineSession closing: "
// "Refuse new session": every session is released by then, so none could be
// served, and no SessionID is given for one that will never be. Returns
// null when an argument is null, no result map can be allocated or no new
// session id can be drawn; the caller then sends no response.
// Prints the request map and the status lines of each step. Takes the
// table lock only for short steps; waits for the session's turn.
TolvarineJsonMap *TolvarineSession_Process(const TolvarineJsonMap *parameterMap, const char *origin);

// TolvarineSessionResume: called once when a parked request's turn has
// come (TolvarineSessionPark), on the thread that ended the turn before it,
// with no lock of the dispatcher held; it should hand the request to a
// thread that calls TolvarineSession_ProcessOrPark again, and return soon.
typedef void (*TolvarineSessionResume)(void *context);

// TolvarineSessionPark: a request that waits for its session's turn in the
// session's queue rather than on a thread. The caller fills resume and
// context and zeroes the rest before the first call; the dispatcher keeps
// the request's place in held and ticket (opaque to the caller).
struct TolvarineSessionPark {
    TolvarineSessionResume resume;
    void *context;
    bool isParked; // out: the request waits; resume(context) follows
    void *held;    // the session whose turn it waits for; null before parking
    unsigned ticket;
};

// TolvarineSession_ProcessOrPark: answers one request as
// TolvarineSession_Process does, except that a request for an existing
// session whose turn is taken does not wait for it: it takes its place in
// the session's queue (holding the session as a waiting request would),
// sets park->isParked and returns null, and resume(context) is called when
// its turn has come. The caller then calls this again with the same map,
// origin and park, which serves it in its turn (and may park it again, if
// the session it waited for ended meanwhile and it finds another busy one).
// Requests of one session are still served in the order they found it.
// Requires: the map and origin live until the request is answered.
TolvarineJsonMap *TolvarineSession_ProcessOrPark(const TolvarineJsonMap *parameterMap, const char *origin,
                                                 TolvarineSessionPark *park);

// TolvarineSession_tryProcess: answers at once, as TolvarineSession_Process
// would, a request that needs no adapter and no wait: a quick built-in
// (echo, the value store) on an existing session of origin whose turn is
// free now. Returns true when it answered, with *result set as
// TolvarineSession_Process returns it (caller frees; null after memory
// lines). Returns false, having printed and changed nothing, for every
// other request (null arguments too): the caller then passes it to
// TolvarineSession_Process, which may wait for the session's turn or an
// adapter.
bool TolvarineSession_tryProcess(const TolvarineJsonMap *parameterMap, const char *origin,
                                 TolvarineJsonMap **result);

// TolvarineSession_Final: releases every taken session, earliest created
// first (release notice, the library's or host's end, copy deleted), and
// closes the dispatcher: later requests get no result map until
// TolvarineSession_Init runs again. Prints "[TolvarineFinal] " "Start
// release all adapters" and the release lines. Bounded: release notices
// and calls in flight get SESSION_FINAL_BUDGET_MS in all (host mode), then
// every host left is killed; an in-process adapter still in a call after
// that keeps its session, but its copy is deleted.
void TolvarineSession_Final(void);

// TolvarineSession_isIdle: whether no session lives any more, none in a
// call. After TolvarineSession_Final false only when an adapter loaded in
// this process is still in a call that never came back (its thread cannot
// be ended): the listeners then cannot be stopped, only left to the exit.
bool TolvarineSession_isIdle(void);

// TolvarineSession_freeSession: takes slot index out of the table and, when
// no request holds it, releases it: prints and frees its texts, sends the
// adapter its release notice, ends the library or host and deletes the
// private copy if this session made one; a session with a call in flight is
// released by that call's request when the call is over.
//   index  -1, an index outside 0..31 or a free slot is ignored.
// Takes the table lock.
void TolvarineSession_freeSession(int index);

// TolvarineSessionRandom: fills count bytes of buffer; false when the
// source cannot be read.
typedef bool (*TolvarineSessionRandom)(void *buffer, int count);

// TolvarineSession_setRandomSource: makes new session ids draw their bytes
// from source; null restores getSecureRandom. Meant for tests.
void TolvarineSession_setRandomSource(TolvarineSessionRandom source);

#endif // TOLVARINE_SESSION_TOLVARINESESSION_H
