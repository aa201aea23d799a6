// TolvarineAdapter: the contract between the service and an adapter library,
// for adapters written in C or C++: the two entry points, the service's own calls.
//
// An adapter is a shared library installed as <service folder>/<LibDir>/<ComName>.so
// (no "lib" prefix). For every session the service copies it to a private
// file and loads that copy with dlopen(RTLD_LAZY | RTLD_LOCAL), by default in
// a process of the session's own (tolvarine-adapter-host), so each session
// gets its own instance of the adapter's global state, and a crash (61907)
// or a call past the time limit (61908) ends that session alone. The service
// looks up the entry points below by name; at least one must be exported,
// and when both are, callJsonMapMethod is used.
//
// Calls for one session, never from two threads at once:
//   1. origin check   functionname "Tolvarine_Unlock",     index "-2", key url
//   2. version query  functionname "Tolvarine_GetVersion", index "-1"
//   3. one call per page request (the page's own map or JSON text)
//   4. release notice functionname "Tolvarine_Release",    index "-3"
//   then dlclose.
// The service's own calls (1, 2, 4) carry exactly the keys functionname,
// AdapterJsonKeyCheck = "true", TolvarineFunctionIndex and, for the origin
// check, url = the page's origin. The map entry receives them as a map with
// the function name also as its second argument; the text entry receives the
// map's plain JSON text, keys in sorted order, for example
//   {"AdapterJsonKeyCheck": "true", "functionname": "Tolvarine_Unlock",
//    "TolvarineFunctionIndex": "-2", "url": "https://localhost"}
//
// Answers the service relies on:
//   origin check   "0" allows the origin; any other text refuses it and is
//                  sent to the page as its result.
//   version query  the adapter's version in dotted decimal fields, at most
//                  63 characters; the empty text means the adapter failed;
//                  a text whose leading number lies in 61001..61999 is
//                  passed on to the page as that error code.
//   release notice ignored.
//   page request   any text; it becomes the page's result.
// A returned text stays owned by the adapter: the service copies it at once
// and never frees it, and it must stay valid until the adapter's next call.
// A null answer is read as the empty text.
//
// dlclose must be able to unload the adapter, so that a later session gets
// a fresh instance: C++ adapters are best built with -fno-gnu-unique (a
// unique symbol, such as a static of an inline template, pins a library in
// memory). One that stays loaded is reported at release, and later sessions
// then load it under another copy name.
#ifndef TOLVARINE_SESSION_TOLVARINEADAPTER_H
#define TOLVARINE_SESSION_TOLVARINEADAPTER_H

#include "format/Json.h"

// Names of the entry points, as looked up with dlsym.
#define TOLVARINE_ADAPTER_MAP_ENTRY "callJsonMapMethod"
#define TOLVARINE_ADAPTER_TEXT_ENTRY "callMethod"

// Keys of the service's own calls.
#define TOLVARINE_ADAPTER_KEY_FUNCTION "functionname"
#define TOLVARINE_ADAPTER_KEY_CHECK "AdapterJsonKeyCheck"
#define TOLVARINE_ADAPTER_KEY_INDEX "TolvarineFunctionIndex"
#define TOLVARINE_ADAPTER_KEY_URL "url"
#define TOLVARINE_ADAPTER_CHECK_VALUE "true"

// The service's own functions and their indexes (TolvarineFunctionIndex).
#define TOLVARINE_ADAPTER_UNLOCK "Tolvarine_Unlock"
#define TOLVARINE_ADAPTER_UNLOCK_INDEX "-2"
#define TOLVARINE_ADAPTER_GET_VERSION "Tolvarine_GetVersion"
#define TOLVARINE_ADAPTER_GET_VERSION_INDEX "-1"
#define TOLVARINE_ADAPTER_RELEASE "Tolvarine_Release"
#define TOLVARINE_ADAPTER_RELEASE_INDEX "-3"

// The answer of the origin check that allows the origin.
#define TOLVARINE_ADAPTER_UNLOCK_ALLOW "0"

// Longest version text the service keeps.
#define TOLVARINE_ADAPTER_VERSION_MAX 63

// Result codes in 61001..61999 that a version query may answer with.
#define TOLVARINE_ADAPTER_ERROR_MIN 61001
#define TOLVARINE_ADAPTER_ERROR_MAX 61999

// Keeps the entry points visible in an adapter built with hidden symbols
// (-fvisibility=hidden), which is the recommended way to build one.
#if defined(__GNUC__)
#define TOLVARINE_ADAPTER_EXPORT __attribute__((visibility("default")))
#else
#define TOLVARINE_ADAPTER_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Map entry. map: the request's parameter map (or the service's own call
// map), read in place and valid only during the call; the adapter must not
// change or free it. functionName: the page's FunctionName (at most 511
// characters) or the service's function name. Returns a NUL-terminated text
// the adapter owns (see above).
typedef const char *(*TolvarineCallJsonMapMethod)(const TolvarineJsonMap *map, const char *functionName);

// Text entry. jsonText: the page's JSON text as it arrived, or the plain
// JSON text of the service's own call map. Returns as the map entry.
typedef const char *(*TolvarineCallMethod)(const char *jsonText);

// The declarations an adapter defines (and exports with default visibility).
TOLVARINE_ADAPTER_EXPORT const char *callJsonMapMethod(const TolvarineJsonMap *map, const char *functionName);
TOLVARINE_ADAPTER_EXPORT const char *callMethod(const char *jsonText);

#ifdef __cplusplus
}
#endif

#endif // TOLVARINE_SESSION_TOLVARINEADAPTER_H
