// Adapter side of the session unit: choosing the adapter of a new session,
// its private copy and loading, the calls into it, and its release.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "format/Json.h"
#include "session/TolvarineAdapter.h"
#include "session/TolvarineQueue.h"
#include "session/TolvarineSessionPrivate.h"
#include "util/Tool.h"

static const char kUnit[] = "TolvarineSession";

// Set once an unsafe copy folder has been reported, so that every new
// session does not repeat the warning. Start-up chose a safe folder; this
// catches one that changed since.
static bool isCopyFolderWarned = false;

// Whether the library loaded from path is still resident. An adapter that
// dlclose cannot unload (one with unique symbols, say) stays mapped, and the
// loader would hand its old instance, with the old session's state, to the
// next dlopen of that name.
static bool isResident(const char *path)
{
    void *handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

// Whether some live slot has loaded its private copy from path, or an
// earlier one left it resident.
static bool isCopyInUse(const char *path)
{
    for (const SessionSlot &slot : SessionList) {
        if (slot.isCopyLoaded && strcmp(slot.adapterPath, path) == 0)
            return true;
    }
    return isResident(path);
}

// Formats a path into a SESSION_FILE_SIZE buffer. Returns false when it
// does not fit: a cut path names some other file and is never used.
static bool formatPath(char *path, const char *format, const char *folder, const char *middle,
                       const char *name, int index = -1)
{
    int length = index < 0 ? snprintf(path, SESSION_FILE_SIZE, format, folder, middle, name)
                           : snprintf(path, SESSION_FILE_SIZE, format, folder, middle, name, index);
    return length >= 0 && length < SESSION_FILE_SIZE;
}

// The copy name of a new session: <CopyPath>/<component>-<id>.so, or with
// "-<slot index>" added when a live session already runs from that file
// (ids that sanitise alike, or one id under two origins): rewriting a file
// another session has mapped would crash the service, and a resident
// library would be shared.
// Returns false when neither name can be used; copy then holds the first.
static bool chooseCopyPath(char *copy, const char *component, const char *safeId, int index)
{
    if (!formatPath(copy, "%s/%s-%s.so", CopyPath, component, safeId))
        return false;
    if (!isCopyInUse(copy))
        return true;
    char indexed[SESSION_FILE_SIZE];
    if (!formatPath(indexed, "%s/%s-%s-%d.so", CopyPath, component, safeId, index) ||
        isCopyInUse(indexed))
        return false;
    memcpy(copy, indexed, SESSION_FILE_SIZE);
    return true;
}

// The service loads what lies in the copy folder, so it copies only into a
// real directory (not a link) owned by this user that nobody else can write.
static bool isCopyFolderSafe()
{
    struct stat info;
    const char *reason = nullptr;
    if (CopyPath[0] == '\0' || lstat(CopyPath, &info) != 0)
        reason = "Missing";
    else if (!S_ISDIR(info.st_mode))
        reason = "Not a directory";
    else if (info.st_uid != geteuid())
        reason = "Not owned by this user";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        reason = "Writable by others";
    if (reason == nullptr)
        return true;
    if (!isCopyFolderWarned) {
        isCopyFolderWarned = true;
        printfColorWarningLine("Copy folder: ", CopyPath);
        printfColorWarningLine("Copy folder unsafe, no adapters load: ", reason);
    }
    return false;
}

// Writes all length bytes of data to fd; false on a write error.
static bool writeAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        length -= (size_t)written;
    }
    return true;
}

// Copies source to a new file destination. An old file of that name is
// removed first and the new one created exclusively, without following a
// link, so nothing that already exists is ever written into.
static bool copyAdapterFile(const char *source, const char *destination)
{
    printfColorLine("Copyfile source: ", source);
    printfColorLine("Copyfile end: ", destination);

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
    out = open(destination, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               (info.st_mode & 0700) | 0600);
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

// Looks one entry point up. dlerror is cleared first, so a text left from an
// earlier failed dlopen is not taken for this lookup's.
static void *findEntry(void *handle, const char *name)
{
    dlerror();
    void *entry = dlsym(handle, name);
    const char *error = dlerror();
    if (error != nullptr) {
        printfColorWarningLine("[Warning] ", error);
        return nullptr;
    }
    return entry;
}

char *copyAdapterAnswer(const char *answer)
{
    if (answer == nullptr)
        answer = "";
    size_t length = strnlen(answer, SESSION_ADAPTER_ANSWER_MAX + 1);
    if (length > SESSION_ADAPTER_ANSWER_MAX) {
        printfColorWarningLine("Component result cut at bytes: ", (int)SESSION_ADAPTER_ANSWER_MAX);
        length = SESSION_ADAPTER_ANSWER_MAX;
    }
    char *copy = (char *)newMemSize(length + 1);
    if (copy == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    memcpy(copy, answer, length);
    return copy;
}

bool chooseAdapter(SessionRequest *request, char *folder, char *component)
{
    char pathId[SESSION_FILE_SIZE] = {0};
    copyTolvarineJsonText(request->parameterMap, "PathID", pathId, sizeof(pathId));
    copyTolvarineJsonText(request->parameterMap, "LibDir", folder, SESSION_NAME_SIZE);
    copyTolvarineJsonText(request->parameterMap, "ComName", component, SESSION_NAME_SIZE);
    sanitize_file_name(folder, SESSION_NAME_SIZE);
    sanitize_file_name(component, SESSION_NAME_SIZE);
    printfColorLine("Adapter folder: ", folder);
    printfColorLine("Adapter name: ", component);

    bool isFound = false;
    if (pathId[0] != '\0') {
        printfColorLine("Path id mode: ", "Active");
        isFound = TolvarineSession_searchPathTable(pathId, folder, component) == 1;
    } else {
        printfColorLine("Path id check location mode: ", "Active");
    }
    if (!isFound && TolvarineSession_isInPathTable(folder, component) == 0) {
        printfColorLine("Out of path table connection: ", "Reject");
        resetResult(request, __LINE__, TOLVARINE_RESULT_ADAPTER_REFUSED);
        return false;
    }
    if (folder[0] == '\0' || component[0] == '\0') {
        printfColorLine("No path information connection: ", "Reject");
        resetResult(request, __LINE__, TOLVARINE_RESULT_ADAPTER_REFUSED);
        return false;
    }
    return true;
}

bool loadAdapter(SessionRequest *request, int index, const char *folder, const char *component)
{
    SessionSlot &slot = SessionList[index];
    char installed[SESSION_FILE_SIZE];
    char copy[SESSION_FILE_SIZE];
    char safeId[SESSION_ID_SIZE] = {0};
    char loadError[SESSION_FILE_SIZE] = {0};
    void *handle = nullptr;
    bool isCopyLeft = false;

    bool isInstalledUsable = formatPath(installed, "%s/%s/%s.so", ExecutePath, folder, component);
    ArrayCopy(safeId, sizeof(safeId), slot.sessionId);
    sanitize_file_name(safeId, sizeof(safeId));
    bool isCopyNameFree = chooseCopyPath(copy, component, safeId, index);
    printfColorLine("Original adapter: ", installed);
    printfColorLine("Copy adapter: ", copy);

    if (isInstalledUsable && isCopyNameFree && isCopyFolderSafe() &&
        copyAdapterFile(installed, copy)) {
        printfColorLine("Copy adapter state: ", "Success");
        isCopyLeft = true;
        // A library's constructors may print: the lines before go first.
        flushLineBatch();
        handle = dlopen(copy, RTLD_LAZY | RTLD_LOCAL);
        if (handle != nullptr) {
            printfColorLine("Copied adapter: ", "Active");
            ArrayCopy(slot.adapterPath, sizeof(slot.adapterPath), copy);
            slot.isCopyLoaded = true;
            isCopyLeft = false;
        } else {
            printfColorWarningLine("Copied adapter: ", "Inactive");
        }
    } else {
        printfColorWarningLine("Copy adapter state: ", "Fail");
    }
    // The installed library itself is never loaded for a page: sessions
    // loading one file would share one instance of the adapter's state.
    if (handle == nullptr) {
        printfColorWarningLine("Origin adapter: ", "Inactive");
        const char *error = !isInstalledUsable ? "Adapter path too long"
                            : isCopyLeft       ? dlerror()
                                               : "No private copy";
        ArrayCopy(loadError, sizeof(loadError), error);
        if (isFileExist(installed))
            printfColorLine("Origin adpater: ", "Exist");
        else
            printfColorErrorLine("Origin adpater: ", "Not Exist");
        if (isFileExist(copy))
            printfColorLine("Copied adpater: ", "Exist");
        else
            printfColorErrorLine("Copied adpater: ", "Not Exist");
        printfColorErrorLine("Adapter load error reason: ", loadError);
    }
    // A copy that would not load is ours and of no further use.
    if (isCopyLeft)
        unlink(copy);
    if (handle == nullptr) {
        releaseSlot(index);
        resetResult(request, __LINE__, TOLVARINE_RESULT_LOAD_FAIL);
        return false;
    }

    slot.libraryHandle = handle;
    slot.componentName = newMem(component);
    if (slot.componentName == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        releaseSlot(index);
        return false;
    }
    slot.callMethod = (TolvarineCallMethod)findEntry(handle, TOLVARINE_ADAPTER_TEXT_ENTRY);
    slot.callJsonMapMethod =
        (TolvarineCallJsonMapMethod)findEntry(handle, TOLVARINE_ADAPTER_MAP_ENTRY);
    printfColorLine("Json string callMethod: ", slot.callMethod != nullptr ? "Active" : "Inactive");
    printfColorLine("Json map callMethod: ",
                    slot.callJsonMapMethod != nullptr ? "Active" : "Inactive");
    if (slot.callMethod == nullptr && slot.callJsonMapMethod == nullptr) {
        printfColorWarningLine("All callMethod load fail", "");
        releaseSlot(index);
        resetResult(request, __LINE__, TOLVARINE_RESULT_NO_ENTRY);
        return false;
    }
    if (slot.callJsonMapMethod != nullptr)
        printfColorLine("Json map init: ", "Active");
    else
        printfColorLine("Json string init: ", "Active");
    return true;
}

ServiceCallStatus callAdapterService(int index, const char *name, const char *indexText,
                                     const char *url, const char **answer)
{
    SessionSlot &slot = SessionList[index];
    *answer = "";
    if (slot.callJsonMapMethod == nullptr && slot.callMethod == nullptr)
        return SERVICE_CALL_NO_ENTRY;

    TolvarineJsonMap *map = (TolvarineJsonMap *)newMemSize(sizeof(TolvarineJsonMap));
    if (map == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return SERVICE_CALL_NO_MEMORY;
    }
    addTolvarineJsonMapUnit(map, TOLVARINE_ADAPTER_KEY_FUNCTION, name);
    addTolvarineJsonMapUnit(map, TOLVARINE_ADAPTER_KEY_CHECK, TOLVARINE_ADAPTER_CHECK_VALUE);
    addTolvarineJsonMapUnit(map, TOLVARINE_ADAPTER_KEY_INDEX, indexText);
    if (url != nullptr)
        addTolvarineJsonMapUnit(map, TOLVARINE_ADAPTER_KEY_URL, url);
    // An add that ran out of memory leaves its key out; the adapter must
    // not see a call with keys missing.
    if (map->unitCount != (url != nullptr ? 4 : 3)) {
        printMemoryFail(kUnit, __LINE__);
        freeTolvarineJsonMap(map);
        return SERVICE_CALL_NO_MEMORY;
    }

    const char *text = nullptr;
    // The adapter may print, or never come back: the lines before go first.
    flushLineBatch();
    if (slot.callJsonMapMethod != nullptr) {
        text = slot.callJsonMapMethod(map, name);
    } else {
        char *jsonText = getTolvarineMapString(map, false);
        if (jsonText == nullptr) {
            freeTolvarineJsonMap(map);
            return SERVICE_CALL_NO_MEMORY;
        }
        text = slot.callMethod(jsonText);
        free(jsonText);
    }
    freeTolvarineJsonMap(map);
    *answer = text != nullptr ? text : "";
    return SERVICE_CALL_ANSWERED;
}

void callAdapter(SessionRequest *request, int index)
{
    SessionSlot &slot = SessionList[index];
    const TolvarineJsonMap *map = request->parameterMap;
    const char *text = nullptr;
    char *answer = nullptr;
    char *mask = nullptr;
    const char *label = nullptr;
    size_t length = 0;

    flushLineBatch();
    if (slot.callJsonMapMethod != nullptr) {
        text = slot.callJsonMapMethod(map, request->functionName);
    } else if (map->jsonText != nullptr) {
        text = slot.callMethod(map->jsonText);
    } else {
        // A map built in memory has no text of its own; send its JSON form.
        char *jsonText = getTolvarineMapString(map, false);
        if (jsonText == nullptr)
            return;
        text = slot.callMethod(jsonText);
        free(jsonText);
    }
    answer = copyAdapterAnswer(text);
    if (answer == nullptr)
        return;
    length = strlen(answer);
    label = memchr(answer, '\n', length) != nullptr ? " Component result:\n"
                                                    : " Component result: ";
    if (getTolvarineJsonBoolType(map, "hide_result")) {
        mask = (char *)newMemSize(length + 1);
        if (mask == nullptr) {
            printMemoryFail(kUnit, __LINE__);
            goto done;
        }
        memset(mask, '*', length);
        printfColorLine(label, TOOL_COLOR_ADAPTER, mask);
    } else {
        printfColorLine(label, TOOL_COLOR_ADAPTER, answer);
    }
    addTolvarineJsonMapUnit(request->result, "result", answer);
done:
    free(mask);
    // The answer may be a secret the page asked to keep off the log.
    explicit_bzero(answer, length);
    free(answer);
}

void releaseAdapter(int index)
{
    SessionSlot &slot = SessionList[index];
    const char *answer = nullptr;

    // The notice is the only step that needs memory; without it the library
    // is still closed and the copy deleted, or both would leak.
    callAdapterService(index, TOLVARINE_ADAPTER_RELEASE, TOLVARINE_ADAPTER_RELEASE_INDEX, nullptr,
                       &answer);
    slot.callMethod = nullptr;
    slot.callJsonMapMethod = nullptr;
    slot.initTime = 0;

    // A library's destructors may print too.
    flushLineBatch();
    bool isClosed = CP_FreeLibrary(slot.libraryHandle);
    showWarningState("Release adapter state: ", isClosed, "Success", "Fail");
    slot.libraryHandle = nullptr;

    if (slot.isCopyLoaded && isResident(slot.adapterPath))
        printfColorWarningLine("Adapter stays loaded: ", slot.adapterPath);
    if (slot.isCopyLoaded) {
        bool isDeleted = deleteFile(slot.adapterPath);
        showWarningState("Delete adapter state: ", isDeleted, "Success", "Fail");
        slot.isCopyLoaded = false;
    }
    slot.adapterPath[0] = '\0';
}

void resetCopyFolderWarning()
{
    isCopyFolderWarned = false;
}
