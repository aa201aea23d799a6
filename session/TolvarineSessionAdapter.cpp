// Adapter side of the session unit: choosing the adapter of a new session,
// its private copy and loading, the calls into it, and its release.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "format/Json.h"
#include "session/AdapterFrame.h"
#include "session/AdapterHost.h"
#include "session/AdapterLibrary.h"
#include "session/TolvarineAdapter.h"
#include "session/TolvarineFileName.h"
#include "session/TolvarinePathTable.h"
#include "session/TolvarineSessionPrivate.h"
#include "util/Tool.h"

static const char kUnit[] = "TolvarineSession";

// Formats a path into a SESSION_FILE_SIZE buffer. Returns false when it
// does not fit: a cut path names some other file and is never used.
static bool formatPath(char *path, const char *format, const char *folder, const char *middle,
                       const char *name, int index = -1)
{
    int length = index < 0 ? snprintf(path, SESSION_FILE_SIZE, format, folder, middle, name)
                           : snprintf(path, SESSION_FILE_SIZE, format, folder, middle, name, index);
    return length >= 0 && length < SESSION_FILE_SIZE;
}

// Sets the file the session loads from, and whether it is a copy of its
// own, under the table lock (other sessions read both when they choose
// their copy names).
static void setCopyPath(SessionSlot *slot, bool isCopy, const char *path) EXCLUDES(slot->owner.tableLock)
{
    MutexLock held(slot->owner.tableLock);
    if (path != slot->adapterPath)
        ArrayCopy(slot->adapterPath, sizeof(slot->adapterPath), path);
    slot->isCopyLoaded = isCopy;
}

// The copy name of a new session: <CopyPath>/<component>-<id>.so, or with
// "-<n>" added (the smallest n from 1 that is free) when another session
// already uses that file (ids that sanitise alike, or one id under two
// origins): rewriting a file another session has mapped would crash it,
// and a resident library would be shared. The name is reserved for slot
// under the table lock, before the file is made.
// Returns false when no name can be used; copy then holds the first.
static bool chooseCopyPath(SessionSlot *slot, char *copy, const char *component, const char *safeId)
    EXCLUDES(slot->owner.tableLock)
{
    const char *copyPath = slot->owner.CopyPath;
    if (!formatPath(copy, "%s/%s-%s.so", copyPath, component, safeId))
        return false;
    bool isChosen = false;
    char numbered[SESSION_FILE_SIZE];
    MutexLock held(slot->owner.tableLock);
    if (!isCopyNameTaken(slot->owner, slot, copy)) {
        isChosen = true;
    } else {
        for (int n = 1; n <= 2 * SESSION_SLOT_COUNT && !isChosen; n++) {
            if (!formatPath(numbered, "%s/%s-%s-%d.so", copyPath, component, safeId, n))
                break;
            if (!isCopyNameTaken(slot->owner, slot, numbered)) {
                memcpy(copy, numbered, SESSION_FILE_SIZE);
                isChosen = true;
            }
        }
    }
    // Reserved in the same hold of the lock that found the name free.
    if (isChosen) {
        ArrayCopy(slot->adapterPath, sizeof(slot->adapterPath), copy);
        slot->isCopyLoaded = true;
    }
    return isChosen;
}

// The service loads what lies in the copy folder, so it copies only into a
// real directory (not a link) owned by this user that nobody else can write.
bool isCopyFolderSafe(TolvarineDispatcher &d, bool isReported)
{
    struct stat info;
    const char *reason = nullptr;
    if (d.CopyPath[0] == '\0' || lstat(d.CopyPath, &info) != 0)
        reason = "Missing";
    else if (!S_ISDIR(info.st_mode))
        reason = "Not a directory";
    else if (info.st_uid != geteuid())
        reason = "Not owned by this user";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        reason = "Writable by others";
    if (reason == nullptr)
        return true;
    // Start-up chose a safe folder; this catches one that changed since,
    // once, so that every new session does not repeat the warning.
    if (isReported && !d.isCopyFolderWarned.exchange(true)) {
        printfColorWarningLine("Copy folder: ", d.CopyPath);
        printfColorWarningLine("Copy folder unsafe, no adapters load: ", reason);
    }
    return false;
}

// Copies source to a new file destination, as adapterLibraryCopy does.
static bool copyAdapterFile(const char *source, const char *destination)
{
    printfColorLine("Copyfile source: ", source);
    printfColorLine("Copyfile end: ", destination);
    return adapterLibraryCopy(source, destination);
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

// The warning of a host that ended or timed out in an exchange, with the
// session, its origin, the call's function (null: none, as for a load) and
// the result code the call gets as journal fields.
static ServiceCallStatus reportHostEnd(const SessionSlot *slot, const char *function,
                                       AdapterHostResult result, const char *reason)
{
    bool isTimeout = result == ADAPTER_HOST_TIMEOUT;
    char code[16];
    snprintf(code, sizeof(code), "%d",
             isTimeout ? TOLVARINE_RESULT_ADAPTER_TIMEOUT : TOLVARINE_RESULT_ADAPTER_ENDED);
    const ConsoleFields fields = {slot->sessionId, slot->origin, function, code};
    if (isTimeout) {
        printEventLine(CONSOLE_EVENT_ADAPTER_TIMEOUT, CONSOLE_LEVEL_WARNING, LINE_WARNING,
                       "Adapter timeout: ", reason, &fields);
        return SERVICE_CALL_TIMEOUT;
    }
    printEventLine(CONSOLE_EVENT_ADAPTER_ENDED, CONSOLE_LEVEL_WARNING, LINE_WARNING,
                   "Adapter ended: ", reason, &fields);
    return SERVICE_CALL_ENDED;
}

static int resultCodeOf(ServiceCallStatus status)
{
    return status == SERVICE_CALL_TIMEOUT ? TOLVARINE_RESULT_ADAPTER_TIMEOUT : TOLVARINE_RESULT_ADAPTER_ENDED;
}

// One exchange with the session's host; the answer frame stays in
// slot->hostAnswer. A host that ends or times out is reported; one that a
// release killed (cutInRelease) as "released".
static ServiceCallStatus exchangeWithHost(SessionSlot *slot, const char *function,
                                          const AdapterPayload &request)
{
    char reason[ADAPTER_HOST_REASON_SIZE] = {0};
    AdapterHostResult result = adapterHostExchange(&slot->host, request, exchangeDeadline(slot->owner),
                                                   &slot->hostAnswer, reason, sizeof(reason));
    if (result == ADAPTER_HOST_ANSWERED)
        return SERVICE_CALL_ANSWERED;
    if (result == ADAPTER_HOST_ENDED && isReleasedInCall(slot))
        ArrayCopy(reason, sizeof(reason), "released");
    return reportHostEnd(slot, function, result, reason);
}

// Opens path in the session's process or host. Returns false with the
// loader's reason in error; *status tells a host that ended meanwhile.
static bool openAdapter(SessionSlot *slot, const char *path, char *error, size_t size, char *mapError,
                        char *textError, ServiceCallStatus *status)
{
    *status = SERVICE_CALL_ANSWERED;
    // A library's constructors may print: the lines before go first.
    flushLineBatch();
    if (!slot->isHosted) {
        if (!adapterLibraryOpen(&slot->library, path, error, size))
            return false;
        adapterLibraryFindEntries(&slot->library, mapError, textError, size);
        slot->hasMapEntry = slot->library.mapEntry != nullptr;
        slot->hasTextEntry = slot->library.textEntry != nullptr;
        return true;
    }
    AdapterPayload request;
    DecodedLoaded loaded = {};
    if (!encodeLoad(&request, path)) {
        ArrayCopy(error, (uint32_t)size, "No memory");
        return false;
    }
    *status = exchangeWithHost(slot, nullptr, request);
    if (*status != SERVICE_CALL_ANSWERED) {
        ArrayCopy(error, (uint32_t)size, "Adapter host ended");
        return false;
    }
    if (!decodeLoaded(slot->hostAnswer, &loaded)) {
        char reason[ADAPTER_HOST_REASON_SIZE];
        adapterHostEnd(&slot->host, reason, sizeof(reason));
        *status = reportHostEnd(slot, nullptr, ADAPTER_HOST_ENDED, "protocol fault");
        ArrayCopy(error, (uint32_t)size, "Adapter host ended");
        return false;
    }
    ArrayCopy(error, (uint32_t)size, loaded.error);
    ArrayCopy(mapError, (uint32_t)size, loaded.mapError);
    ArrayCopy(textError, (uint32_t)size, loaded.textError);
    slot->hasMapEntry = loaded.hasMap;
    slot->hasTextEntry = loaded.hasText;
    if (loaded.isLoaded)
        adapterHostSetWarmLibraries(*slot->owner.spawner, loaded.libraries.paths, loaded.libraries.count);
    return loaded.isLoaded;
}

// Whether the installed library at path may be loaded: it and the way down
// to it from the executable's folder pass openTrustedBelow. Another user who
// could write any of them could put code into every session of it. A
// refusal prints the warning "Adapter library refused: " <path> <why>; a
// library that is not there is no refusal (nothing printed: the caller
// names it missing).
static bool isAdapterTrusted(const TolvarineDispatcher &d, const char *path)
{
    char where[SESSION_FILE_SIZE] = {0};
    char text[2 * SESSION_FILE_SIZE];
    const char *why = nullptr;
    int fd = openTrustedBelow(d.ExecutePath, path, false, where, sizeof(where), &why);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    if (why != nullptr && strcmp(why, "does not exist") == 0 && !isFileExist(path))
        return false;
    snprintf(text, sizeof(text), "%s %s", where, why != nullptr ? why : "cannot be opened");
    // A fault of the installation, not of the page: shown at the warning
    // level even among a request's lines.
    printLevelLine(CONSOLE_LEVEL_WARNING, LINE_WARNING, "Adapter library refused: ", text);
    return false;
}

bool loadAdapter(SessionRequest *request, SessionSlot *slot, const char *folder, const char *component)
{
    char installed[SESSION_FILE_SIZE];
    char copy[SESSION_FILE_SIZE];
    char safeId[SESSION_ID_SIZE] = {0};
    char loadError[SESSION_FILE_SIZE] = {0};
    char mapError[SESSION_FILE_SIZE] = {0};
    char textError[SESSION_FILE_SIZE] = {0};
    bool isOpened = false;
    bool isCopyLeft = false;
    ServiceCallStatus status = SERVICE_CALL_ANSWERED;

    TolvarineDispatcher &d = slot->owner;
    bool isInstalledUsable = formatPath(installed, "%s/%s/%s.so", d.ExecutePath, folder, component);
    ArrayCopy(safeId, sizeof(safeId), slot->sessionId);
    sanitize_file_name(safeId, sizeof(safeId));
    bool isCopyNameFree = chooseCopyPath(slot, copy, component, safeId);
    printfColorLine("Original adapter: ", installed);
    printfColorLine("Copy adapter: ", copy);

    // Whether it runs in a host was fixed when the session was made.
    if (slot->isHosted) {
        char reason[ADAPTER_HOST_REASON_SIZE] = {0};
        if (!adapterHostSpawn(*slot->owner.spawner, &slot->host, reason, sizeof(reason))) {
            printfColorErrorLine("Adapter host start: ", reason);
            setCopyPath(slot, false, "");
            releaseSlot(slot);
            resetResult(request, __LINE__, TOLVARINE_RESULT_LOAD_FAIL);
            return false;
        }
    }

    bool isTrusted = isInstalledUsable && isAdapterTrusted(d, installed);
    if (isTrusted && isCopyNameFree && isCopyFolderSafe(d, true) && copyAdapterFile(installed, copy)) {
        printfColorLine("Copy adapter state: ", "Success");
        isCopyLeft = true;
        isOpened = openAdapter(slot, copy, loadError, sizeof(loadError), mapError, textError, &status);
        if (isOpened) {
            printfColorLine("Copied adapter: ", "Active");
            isCopyLeft = false;
        } else if (status == SERVICE_CALL_ANSWERED) {
            printfColorWarningLine("Copied adapter: ", "Inactive");
        }
    } else {
        printfColorWarningLine("Copy adapter state: ", "Fail");
    }
    // A library that is not there is named as such, so that the user looks
    // for the missing installation rather than at the copy folder. Looked
    // at only after a failed load: a loaded adapter needs no second stat.
    bool isInstalledMissing = !isOpened && isInstalledUsable && !isFileExist(installed);
    if (isInstalledMissing)
        printLevelLine(CONSOLE_LEVEL_WARNING, LINE_WARNING, "Adapter not installed: ", installed);
    if (!isOpened) {
        // The reserved name goes back unless the file is there to delete.
        setCopyPath(slot, false, ownAdapterPath(slot));
    }
    // The installed library itself is never loaded for a page: sessions
    // loading one file would share one instance of the adapter's state.
    if (!isOpened && status == SERVICE_CALL_ANSWERED) {
        printfColorWarningLine("Origin adapter: ", "Inactive");
        if (!isInstalledUsable)
            ArrayCopy(loadError, sizeof(loadError), "Adapter path too long");
        else if (isInstalledMissing)
            ArrayCopy(loadError, sizeof(loadError), "Adapter not installed");
        else if (!isTrusted)
            ArrayCopy(loadError, sizeof(loadError), "Adapter library not trusted");
        else if (!isCopyLeft)
            ArrayCopy(loadError, sizeof(loadError), "No private copy");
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
    if (!isOpened) {
        releaseSlot(slot);
        resetResult(request, __LINE__,
                    status == SERVICE_CALL_ANSWERED ? TOLVARINE_RESULT_LOAD_FAIL : resultCodeOf(status));
        return false;
    }

    slot->componentName = newMem(component);
    if (slot->componentName == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        releaseSlot(slot);
        return false;
    }
    if (textError[0] != '\0')
        printfColorWarningLine("[Warning] ", textError);
    if (mapError[0] != '\0')
        printfColorWarningLine("[Warning] ", mapError);
    printfColorLine("Json string callMethod: ", slot->hasTextEntry ? "Active" : "Inactive");
    printfColorLine("Json map callMethod: ", slot->hasMapEntry ? "Active" : "Inactive");
    if (!slot->hasTextEntry && !slot->hasMapEntry) {
        printfColorWarningLine("All callMethod load fail", "");
        releaseSlot(slot);
        resetResult(request, __LINE__, TOLVARINE_RESULT_NO_ENTRY);
        return false;
    }
    if (slot->hasMapEntry)
        printfColorLine("Json map init: ", "Active");
    else
        printfColorLine("Json string init: ", "Active");
    return true;
}

// One call of the session's adapter: map entry with functionName when it
// has one, else the text entry with text (jsonText of map when isMapText).
// *answer is borrowed as callAdapterService says; *isCut tells a host's cut.
static ServiceCallStatus callEntry(SessionSlot *slot, const TolvarineJsonMap *map, const char *functionName,
                                   const char *text, bool isMapText, const char **answer, bool *isCut)
{
    *answer = nullptr;
    *isCut = false;
    // The adapter may print, or never come back: the lines before go first.
    flushLineBatch();
    if (!slot->isHosted) {
        *answer = adapterLibraryCall(&slot->library, ADAPTER_ENTRY_SERVICE, map, functionName, text);
        return SERVICE_CALL_ANSWERED;
    }
    AdapterPayload request;
    AdapterCallText kind = slot->hasMapEntry ? ADAPTER_TEXT_NONE
                           : isMapText       ? ADAPTER_TEXT_MAP_JSON
                                             : ADAPTER_TEXT_OWN;
    bool isEncoded = encodeCall(&request, functionName, kind, text, map);
    if (!isEncoded) {
        printMemoryFail(kUnit, __LINE__);
        return SERVICE_CALL_NO_MEMORY;
    }
    ServiceCallStatus status = exchangeWithHost(slot, functionName, request);
    if (status != SERVICE_CALL_ANSWERED)
        return status;
    DecodedAnswer decoded = {};
    if (!decodeAnswer(slot->hostAnswer, &decoded)) {
        adapterHostEnd(&slot->host, nullptr, 0);
        return reportHostEnd(slot, functionName, ADAPTER_HOST_ENDED, "protocol fault");
    }
    *answer = decoded.answer;
    *isCut = decoded.isCut;
    return SERVICE_CALL_ANSWERED;
}

ServiceCallStatus callAdapterService(SessionSlot *slot, const char *name, const char *indexText,
                                     const char *url, const char **answer)
{
    *answer = "";
    if (!slot->hasMapEntry && !slot->hasTextEntry)
        return SERVICE_CALL_NO_ENTRY;
    if (slot->isHosted && slot->host.fd < 0)
        return SERVICE_CALL_ENDED;

    TolvarineJsonMap *map = newServiceCallMap(name, indexText, url);
    if (map == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return SERVICE_CALL_NO_MEMORY;
    }
    char *jsonText = nullptr;
    if (!slot->hasMapEntry) {
        jsonText = getTolvarineMapString(map, false);
        if (jsonText == nullptr) {
            freeTolvarineJsonMap(map);
            return SERVICE_CALL_NO_MEMORY;
        }
    }
    const char *text = nullptr;
    bool isCut = false;
    ServiceCallStatus status = callEntry(slot, map, name, jsonText, false, &text, &isCut);
    freeWipedText(jsonText);
    freeTolvarineJsonMap(map);
    *answer = text != nullptr ? text : "";
    return status;
}

bool failedServiceCall(SessionRequest *request, SessionSlot *slot, ServiceCallStatus status)
{
    releaseSlot(slot);
    if (status == SERVICE_CALL_ENDED || status == SERVICE_CALL_TIMEOUT)
        resetResult(request, __LINE__, resultCodeOf(status));
    return false;
}

void callAdapter(SessionRequest *request, SessionSlot *slot)
{
    const TolvarineJsonMap *map = request->parameterMap;
    const char *text = nullptr;
    char *jsonText = nullptr;
    char *answer = nullptr;
    char *mask = nullptr;
    const char *label = nullptr;
    size_t length = 0;
    bool isCut = false;
    ServiceCallStatus status = SERVICE_CALL_ANSWERED;

    if (!slot->hasMapEntry && map->jsonText == nullptr) {
        // A map built in memory has no text of its own; send its JSON form,
        // which holds the page's values and is wiped after the call.
        jsonText = getTolvarineMapString(map, false);
        if (jsonText == nullptr)
            return;
    }
    // A release may cut in while the host has the call (cutInRelease).
    slot->isCalling.store(true);
    status = callEntry(slot, map, request->functionName, jsonText != nullptr ? jsonText : map->jsonText,
                       jsonText == nullptr, &text, &isCut);
    slot->isCalling.store(false);
    freeWipedText(jsonText);
    if (status == SERVICE_CALL_ENDED || status == SERVICE_CALL_TIMEOUT) {
        failedServiceCall(request, slot, status);
        return;
    }
    if (status != SERVICE_CALL_ANSWERED)
        return;
    if (isCut)
        printfColorWarningLine("Component result cut at bytes: ", (int)SESSION_ADAPTER_ANSWER_MAX);
    answer = copyAdapterAnswer(text);
    if (slot->isHosted)
        slot->hostAnswer.clear();
    if (answer == nullptr)
        return;
    length = strlen(answer);
    label = memchr(answer, '\n', length) != nullptr ? " Component result:\n" : " Component result: ";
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
    freeWiped(answer, length);
}

void releaseAdapter(SessionSlot *slot)
{
    if (slot->isAdapterReleased)
        return;
    slot->isAdapterReleased = true;
    const char *answer = nullptr;

    // The notice is the only step that needs memory; without it the library
    // is still closed and the copy deleted, or both would leak. A host that
    // has ended gets none.
    bool isHostRunning = slot->isHosted && slot->host.fd >= 0;
    if (!slot->isHosted || isHostRunning)
        callAdapterService(slot, TOLVARINE_ADAPTER_RELEASE, TOLVARINE_ADAPTER_RELEASE_INDEX, nullptr,
                           &answer);
    slot->hasMapEntry = false;
    slot->hasTextEntry = false;
    slot->initTime = 0;

    // A library's destructors may print too.
    flushLineBatch();
    if (slot->isHosted) {
        bool isClosed = false;
        if (adapterHostIsStarted(&slot->host))
            isClosed = adapterHostQuit(*slot->owner.spawner, &slot->host, exchangeDeadline(slot->owner));
        slot->hostAnswer.clear();
        if (isHostRunning)
            showWarningState("Release adapter state: ", isClosed, "Success", "Fail");
    } else {
        bool isClosed = CP_FreeLibrary(slot->library.handle);
        slot->library = AdapterLibrary{};
        showWarningState("Release adapter state: ", isClosed, "Success", "Fail");
        if (isOwnCopyLoaded(slot) && isAdapterLibraryResident(ownAdapterPath(slot)))
            printfColorWarningLine("Adapter stays loaded: ", ownAdapterPath(slot));
    }
    if (isOwnCopyLoaded(slot)) {
        bool isDeleted = deleteFile(ownAdapterPath(slot));
        showWarningState("Delete adapter state: ", isDeleted, "Success", "Fail");
    }
    setCopyPath(slot, false, "");
}
