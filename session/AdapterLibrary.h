// AdapterLibrary: one loaded adapter library and its entry points: loading
// (dlopen of a private copy), the entry lookup, a call through the map or the
// text entry, the maps of the service's own calls, and closing.
//
// One unit serves the three places that run adapters: the service when it
// loads adapters in its own process, the adapter host process, and the
// adapter makers' check tool. It prints nothing: errors come back as texts,
// so that each caller reports them in its own way. Two sources:
// AdapterLibrary.cpp (the loader's side, all the host program links) and
// AdapterServiceCall.cpp (the service-call maps).
#ifndef TOLVARINE_SESSION_ADAPTERLIBRARY_H
#define TOLVARINE_SESSION_ADAPTERLIBRARY_H

#include <stddef.h>

#include "format/Json.h"
#include "session/TolvarineAdapter.h"

// A loaded library. All null when nothing is loaded. The entry points are
// borrowed from handle and become invalid when it is closed.
struct AdapterLibrary {
    void *handle;
    TolvarineCallJsonMapMethod mapEntry;
    TolvarineCallMethod textEntry;
};

// Which entry a call goes through.
enum AdapterEntry {
    ADAPTER_ENTRY_SERVICE, // the map entry when exported, else the text entry
    ADAPTER_ENTRY_MAP,
    ADAPTER_ENTRY_TEXT,
};

// adapterLibraryCopy: copies the library at source to the new file
// destination (mode: the source's owner bits, at least 0600). An old file
// of that name is removed first and the new one created exclusively,
// without following a link, so nothing that already exists is ever written
// into. Returns true when every byte was copied; a half-made file is
// removed.
bool adapterLibraryCopy(const char *source, const char *destination);

// adapterLibraryOpen: dlopen(path, RTLD_LAZY | RTLD_LOCAL) into library
// (whose entries stay null). Returns true when loaded; false with the
// loader's reason copied into error (size bytes, always terminated).
bool adapterLibraryOpen(AdapterLibrary *library, const char *path, char *error, size_t size);

// adapterLibraryFindEntries: looks up callJsonMapMethod and callMethod. For
// an entry not found, its dlerror text goes to mapError / textError (size
// bytes each); a found entry leaves its buffer empty.
void adapterLibraryFindEntries(AdapterLibrary *library, char *mapError, char *textError, size_t size);

// adapterLibraryCall: one call of the adapter.
//   map           the map the map entry receives (read only for the adapter).
//   functionName  the map entry's second argument.
//   text          the text entry's JSON text; null when the text entry is
//                 not to be called (the call then answers null).
// Returns the adapter's answer, borrowed from the adapter until its next
// call (null as the adapter gave it, or when the chosen entry is missing).
const char *adapterLibraryCall(const AdapterLibrary *library, AdapterEntry entry, const TolvarineJsonMap *map,
                               const char *functionName, const char *text);

// adapterLibraryClose: dlclose; true when it succeeded. Clears library; a
// library with no handle gives true.
bool adapterLibraryClose(AdapterLibrary *library);

// isAdapterLibraryResident: whether the library file at path is still
// mapped in this process (dlopen with RTLD_NOLOAD).
bool isAdapterLibraryResident(const char *path);

// newServiceCallMap: the map of one of the service's own calls: exactly
// functionname = name, AdapterJsonKeyCheck = "true", TolvarineFunctionIndex
// = indexText and, when url is not null, url. Returns a new map (caller frees
// with freeTolvarineJsonMap), or null when memory ran out (no line printed:
// the caller reports it under its own unit).
TolvarineJsonMap *newServiceCallMap(const char *name, const char *indexText, const char *url);

#endif // TOLVARINE_SESSION_ADAPTERLIBRARY_H
