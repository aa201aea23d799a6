// TolvarineSession: the session dispatcher. Finds or opens the session of a page,
// loads and calls its private adapter copy, answers the built-in functions.
//
// The unit spans three sources: TolvarineSession.cpp (dispatch and the slot
// table), TolvarineSessionAdapter.cpp (adapter loading, calls and release)
// and TolvarineSessionBuiltin.cpp (built-in functions and version checks).
// All print "TolvarineSession" as their unit name. One process-wide session
// lock is held for the whole of TolvarineSession_Process and
// TolvarineSession_Final, so adapters and the value store behind the
// dispatcher are never entered from two threads at once.
#ifndef TOLVARINE_SESSION_TOLVARINESESSION_H
#define TOLVARINE_SESSION_TOLVARINESESSION_H

#include "ResultCodes.h"
#include "format/Json.h"

// Number of session slots; the earliest created session is evicted when a
// new one finds them all taken.
#define SESSION_SLOT_COUNT 32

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
void TolvarineSession_Init(const char *copyPath, const char *executePath);

// TolvarineSession_Process: answers one request.
//   parameterMap  the request's map; read only, never kept or freed. Null
//                 prints the null-parameter warning for "JsonMap".
//   origin        the page's Origin header text, empty when it had none;
//                 null prints the null-parameter warning for "Origin".
// Returns a new result map (caller frees with freeTolvarineJsonMap) whose
// unit "result" holds a decimal result code or a text, plus SessionID,
// ServerVersion, LibVersion and InstallerVersion where they apply. Returns
// null when an argument is null, no result map can be allocated, no new
// session id can be drawn, or TolvarineSession_Final has run (the warning
// "TolvarineSession closing: " "Refuse new session"; every session is
// released by then, so none could be served); the caller then sends no
// response.
// Prints the request map and the status lines of each step. Takes the
// session lock for the whole call.
TolvarineJsonMap *TolvarineSession_Process(const TolvarineJsonMap *parameterMap,
                                           const char *origin);

// TolvarineSession_Final: releases every taken session, earliest created
// first (release notice, dlclose, copy deleted), and closes the dispatcher:
// later requests get no result map until TolvarineSession_Init runs again.
// Prints "[TolvarineFinal] " "Start release all adapters" and the release
// lines. Takes the session lock.
void TolvarineSession_Final(void);

// TolvarineSession_freeSession: releases slot index: prints and frees its
// texts, sends the adapter its release notice, closes the library and
// deletes the private copy if this slot made and loaded one.
//   index  -1, an index outside 0..31 or a free slot is ignored.
// Requires: the caller holds the session lock (it is called from within
// TolvarineSession_Process and TolvarineSession_Final), and follows it with
// TolvarineQueue_removeQueue(index).
void TolvarineSession_freeSession(int index);

// TolvarineSessionRandom: fills count bytes of buffer; false when the
// source cannot be read.
typedef bool (*TolvarineSessionRandom)(void *buffer, int count);

// TolvarineSession_setRandomSource: makes new session ids draw their bytes
// from source; null restores getSecureRandom. Meant for tests.
void TolvarineSession_setRandomSource(TolvarineSessionRandom source);

// checkVersion: compares two dotted versions field by field as numbers.
//   inputVersionA, inputVersionB  read only; blanks are ignored and ","
//                 separates fields like "."; cut to 511 characters.
// Returns 0 equal, -1 A lower, 1 A higher, 2 a differing field that is not a
// plain number, 3 different field counts, 61005 an empty field, 61001 a null
// input (after the null-parameter warning, unit "Tool") or no memory (after
// the memory-failure lines). Prints "Version check: " "String compare mode"
// with both fields when a field is not a plain number.
int checkVersion(const char *inputVersionA, const char *inputVersionB);

#endif // TOLVARINE_SESSION_TOLVARINESESSION_H
