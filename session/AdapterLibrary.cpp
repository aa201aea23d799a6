/*
 * Copies an adapter library to a file, loads it, finds its entry points, calls through one of them
 * and unloads it. The AdapterLibrary struct carries the state between these steps: opening fills
 * the handle, the lookup needs that handle and fills the entries, a call only reads them, and
 * closing clears all three. Failures come back as return values, with the loader's text where the
 * function takes a buffer.
 */
#include "session/AdapterLibrary.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// The host program links this source alone, without the service's units.
static void copyError(char *buffer, size_t size, const char *text)
{
    if (buffer == nullptr || size == 0)
        return;
    snprintf(buffer, size, "%s", text != nullptr ? text : "");
}

bool adapterLibraryOpen(AdapterLibrary *library, const char *path, char *error, size_t size)
{
    *library = AdapterLibrary{};
    copyError(error, size, "");
    library->handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (library->handle == nullptr) {
        copyError(error, size, dlerror());
        return false;
    }
    return true;
}

// Looks one entry point up. dlerror is cleared first, so a text left from an
// earlier failed dlopen is not taken for this lookup's.
static void *findEntry(void *handle, const char *name, char *error, size_t size)
{
    copyError(error, size, "");
    dlerror();
    void *entry = dlsym(handle, name);
    // A symbol's value may itself be null, so dlerror decides whether the lookup failed, not
    // entry. Reading dlerror also clears it, hence the one read kept in reason.
    const char *reason = dlerror();
    if (reason != nullptr) {
        copyError(error, size, reason);
        return nullptr;
    }
    return entry;
}

void adapterLibraryFindEntries(AdapterLibrary *library, char *mapError, char *textError, size_t size)
{
    library->textEntry =
        (TolvarineCallMethod)findEntry(library->handle, TOLVARINE_ADAPTER_TEXT_ENTRY, textError, size);
    library->mapEntry =
        (TolvarineCallJsonMapMethod)findEntry(library->handle, TOLVARINE_ADAPTER_MAP_ENTRY, mapError, size);
}

const char *adapterLibraryCall(const AdapterLibrary *library, AdapterEntry entry, const TolvarineJsonMap *map,
                               const char *functionName, const char *text)
{
    // ADAPTER_ENTRY_SERVICE alone chooses by what is exported; ADAPTER_ENTRY_MAP without a map
    // entry answers null and does not fall back to the text entry.
    bool isMap =
        entry == ADAPTER_ENTRY_MAP || (entry == ADAPTER_ENTRY_SERVICE && library->mapEntry != nullptr);
    if (isMap)
        return library->mapEntry != nullptr ? library->mapEntry(map, functionName) : nullptr;
    if (library->textEntry == nullptr || text == nullptr)
        return nullptr;
    return library->textEntry(text);
}

bool adapterLibraryClose(AdapterLibrary *library)
{
    bool isClosed = library->handle == nullptr || dlclose(library->handle) == 0;
    *library = AdapterLibrary{};
    return isClosed;
}

bool isAdapterLibraryResident(const char *path)
{
    void *handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    // The successful dlopen took a reference on the mapped library; without giving it back, this
    // check would itself keep the library loaded.
    dlclose(handle);
    return true;
}

// Writes all length bytes of data to fd; false on a write error. (util's
// writeFully does the same, but the host links no more of util than the wipe.)
static bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 counts as a failure, since retrying it could loop forever. A short write
        // goes on with the rest: 10000 of 16384 bytes taken leaves 6384.
        if (written <= 0)
            return false;
        data += written;
        length -= (size_t)written;
    }
    return true;
}

bool adapterLibraryCopy(const char *source, const char *destination)
{
    int in = -1;
    int out = -1;
    bool isCopied = false;
    struct stat info;
    char piece[16384];

    in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0 || fstat(in, &info) != 0 || !S_ISREG(info.st_mode))
        goto done;
    if (unlink(destination) != 0 && errno != ENOENT)
        goto done;
    out =
        open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (info.st_mode & 0700) | 0600);
    if (out < 0)
        goto done;
    for (;;) {
        ssize_t got = read(in, piece, sizeof(piece));
        if (got == 0) {
            isCopied = true;
            break;
        }
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || !writeAll(out, piece, (size_t)got))
            break;
    }
done:
    // out is open only when this call created the file, so the unlink below removes this call's
    // own copy. close can report a write error late, so its result still counts.
    if (out >= 0) {
        if (close(out) != 0)
            isCopied = false;
        if (!isCopied)
            unlink(destination);
    }
    if (in >= 0)
        close(in);
    return isCopied;
}
