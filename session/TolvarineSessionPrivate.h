// TolvarineSessionPrivate: what the three sources of the session unit share:
// the slot table, the dispatcher's folders, one request on its way, and the steps.
//
// Not for other units: everything here is entered only under the session
// lock that TolvarineSession_Process and TolvarineSession_Final hold.
#ifndef TOLVARINE_SESSION_TOLVARINESESSIONPRIVATE_H
#define TOLVARINE_SESSION_TOLVARINESESSIONPRIVATE_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "format/Json.h"
#include "session/TolvarineAdapter.h"
#include "session/TolvarineSession.h"

#define SESSION_PATH_SIZE 4096
#define SESSION_ID_SIZE 64
#define SESSION_FUNCTION_SIZE 512
#define SESSION_NAME_SIZE 64
#define SESSION_FILE_SIZE 512

// Longest adapter answer the service takes over; a longer one is cut.
#define SESSION_ADAPTER_ANSWER_MAX (16u * 1024u * 1024u)

// One session. Free when sessionId is null. The slot owns its texts, the
// library handle and, when isCopyLoaded, the private copy at adapterPath.
struct SessionSlot {
    char *sessionId;
    char *componentName;
    char *adapterVersion;
    char *installerVersion;                // may be null
    char adapterPath[SESSION_PATH_SIZE];   // the file the library was loaded from
    void *libraryHandle;
    TolvarineCallMethod callMethod;
    TolvarineCallJsonMapMethod callJsonMapMethod;
    int32_t browserMode;                   // 1: release requests are ignored
    time_t initTime;
    char *origin;                          // the Origin the session was opened for
    bool isCopyLoaded;                     // adapterPath is a copy this slot made
};

extern SessionSlot SessionList[SESSION_SLOT_COUNT];
extern char CopyPath[SESSION_PATH_SIZE];
extern char ExecutePath[SESSION_PATH_SIZE];

// One request on its way through the dispatcher. result is null once a
// result reset could not allocate its map: the request then returns none.
struct SessionRequest {
    const TolvarineJsonMap *parameterMap;
    const char *origin;
    TolvarineJsonMap *result;
    char sessionId[SESSION_ID_SIZE];
    char functionName[SESSION_FUNCTION_SIZE];
};

// --- TolvarineSession.cpp: dispatch and the slot table -------------------

// resetResult: replaces the result map by a new one holding only "result"
// = text (or code in decimal). Prints the two "reset Tolvarine Json at"
// lines with line. Returns false, after the memory lines, when the new map
// cannot be had; request->result is then null.
bool resetResult(SessionRequest *request, int line, const char *text);
bool resetResult(SessionRequest *request, int line, int code);

// releaseSlot: "Release session index: " index, TolvarineSession_freeSession
// and TolvarineQueue_removeQueue of index.
void releaseSlot(int index);

// --- TolvarineSessionAdapter.cpp: loading, calls, release ---------------

// chooseAdapter: the adapter folder and component for a new session, from
// PathID or from LibDir/ComName checked against the path table.
//   folder, component  buffers of SESSION_NAME_SIZE bytes, zero-filled.
// Returns true when an adapter was chosen; false after a result reset to
// 61009.
bool chooseAdapter(SessionRequest *request, char *folder, char *component);

// loadAdapter: copies the adapter to the slot's private file, loads it and
// finds its entry points. Returns true when slot index is ready for calls;
// false after the slot was released (and, for 61902 and 61906, the result
// reset).
bool loadAdapter(SessionRequest *request, int index, const char *folder, const char *component);

// callAdapter: passes the page's function to the slot's adapter, logs the
// answer (masked when hide_result) and adds it as "result".
void callAdapter(SessionRequest *request, int index);

enum ServiceCallStatus {
    SERVICE_CALL_ANSWERED,   // *answer is the adapter's text ("" for null)
    SERVICE_CALL_NO_ENTRY,   // the slot has no entry point; nothing called
    SERVICE_CALL_NO_MEMORY,  // the call map could not be made (lines printed)
};

// callAdapterService: the service's own call of the slot's adapter with
// functionname = name, AdapterJsonKeyCheck = "true", TolvarineFunctionIndex
// = indexText and, when url is not null, url. *answer is borrowed from the
// adapter, valid until its next call; copy it before calling again.
ServiceCallStatus callAdapterService(int index, const char *name, const char *indexText,
                                     const char *url, const char **answer);

// copyAdapterAnswer: a new copy of an adapter's text, cut (with a warning)
// at SESSION_ADAPTER_ANSWER_MAX bytes. Caller frees; null after the memory
// lines.
char *copyAdapterAnswer(const char *answer);

// releaseAdapter: the release notice, dlclose and deletion of the slot's
// copy; clears the slot's adapter fields.
void releaseAdapter(int index);

// resetCopyFolderWarning: lets the next unsafe copy folder be reported again.
void resetCopyFolderWarning();

// --- TolvarineSessionBuiltin.cpp: built-ins and version checks ----------

enum BuiltinKind {
    BUILTIN_EXISTING,    // the request found its session
    BUILTIN_NEW_EMPTY,   // a new session, before anything is loaded
    BUILTIN_NEW_LOADED,  // a new session whose adapter passed every check
};

// runBuiltin: answers request->functionName when it is a built-in of that
// kind (names compared with case ignored). index is the session's slot, -1
// for BUILTIN_NEW_EMPTY. Returns true when answered, false when the name
// goes to the adapter.
bool runBuiltin(SessionRequest *request, BuiltinKind kind, int index);

// checkNewSession: the origin check, the version query, the version checks
// and the installer version of a freshly loaded slot. Returns true when the
// session may be used; false after the slot was released (and the result
// reset where that applies).
bool checkNewSession(SessionRequest *request, int index);

#endif // TOLVARINE_SESSION_TOLVARINESESSIONPRIVATE_H
