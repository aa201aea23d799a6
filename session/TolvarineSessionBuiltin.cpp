// Built-in side of the session unit: the functions the service answers itself
// and the checks of a new session.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "format/Json.h"
#include "session/CheckVersion.h"
#include "session/TolvarineAdapter.h"
#include "session/TolvarineFileName.h"
#include "session/TolvarineSession.h"
#include "session/TolvarineSessionPrivate.h"
#include "util/Tool.h"
#include "value/TolvarineValue.h"

// Answers the requests the service handles itself and vets a freshly loaded adapter before its
// session is used. runBuiltin finds a handler by function name and session kind. The handlers then
// fill request->result, release the slot or use the shared value store, which ValueLock guards.
// checkNewSession asks the adapter for its verdict on the origin and for its version, compares
// versions and reads the installer version, releasing the slot at the first failure. The slot
// carries state between requests: the checks store the versions that echoExisting repeats, and
// echoNew stores the browser mode that release obeys.
static const char kUnit[] = "TolvarineSession";

// Minimum adapter version when the page names none.
static const char kDefaultMinLibVersion[] = "0.0.0.0";

// Releases the slot whatever its browserMode, so it also ends a session that release leaves open.
static void forceRelease(SessionRequest *, SessionSlot *slot)
{
    printfColorLine("Force release: ", "Active");
    releaseSlot(slot);
}

// A session whose echo set browserMode to 1 outlives this call: the slot stays as it is and the
// request still counts as handled. Neither branch writes to request->result.
static void release(SessionRequest *, SessionSlot *slot)
{
    if (slot->browserMode == 0)
        releaseSlot(slot);
    else
        printfColorLine("[Browser mode] Skip release process", "");
}

static void setValue(SessionRequest *request, SessionSlot *)
{
    const TolvarineJsonMap *map = request->parameterMap;
    char *channel = getTolvarineJsonCharType(map, "channel");
    char *domainList = nullptr;
    char *value = nullptr;
    int32_t code = TOLVARINE_RESULT_MISSING_KEY;

    if (channel == nullptr)
        goto done;
    domainList = getTolvarineJsonCharType(map, "domain_list");
    if (domainList == nullptr)
        goto done;
    {
        int32_t timeout = getTolvarineJsonIntType(map, "timeout");
        value = getTolvarineJsonCharType(map, "value");
        if (value == nullptr)
            goto done;
        code = TolvarineValue_set_value(request->dispatcher->values, channel, domainList, timeout, value,
                                        request->origin);
    }
done:
    free(channel);
    free(domainList);
    freeWipedText(value);
    resetResult(request, __LINE__, code);
}

static void getValue(SessionRequest *request, SessionSlot *)
{
    char *channel = getTolvarineJsonCharType(request->parameterMap, "channel");
    if (channel == nullptr) {
        resetResult(request, __LINE__, TOLVARINE_RESULT_MISSING_KEY);
        return;
    }
    char *value = TolvarineValue_get_value(request->dispatcher->values, channel, request->origin);
    free(channel);
    if (value == nullptr) {
        resetResult(request, __LINE__, TOLVARINE_RESULT_NO_ANSWER);
        return;
    }
    resetResult(request, __LINE__, value);
    freeWipedText(value);
}

// Repeats the versions kept in the slot when the session was checked, without calling the adapter
// again. TolvarineMode is not read here, so a later echo can't change the browser mode.
static void echoExisting(SessionRequest *request, SessionSlot *session)
{
    const SessionSlot &slot = *session;
    printfColorLine("Browser mode: ", "Active");
    addTolvarineJsonMapUnit(request->result, "ServerVersion", TOLVARINE_SERVER_VERSION);
    addTolvarineJsonMapUnit(request->result, "LibVersion", slot.adapterVersion);
    addTolvarineJsonMapUnit(request->result, "InstallerVersion", slot.installerVersion);
    addTolvarineJsonMapUnit(request->result, "result", TOLVARINE_RESULT_SUCCESS);
}

static void noSessionToRelease(SessionRequest *, SessionSlot *)
{
    printfColorLine("No specific adapter to release", "");
}

// The versions were added by the checks; echo sets the browser mode, which
// stays as it is for the life of the session.
static void echoNew(SessionRequest *request, SessionSlot *slot)
{
    // Only the number 1 turns the mode on: a TolvarineMode of 2 gives 0, and a later
    // TolvarineRelease then frees the slot.
    slot->browserMode = getTolvarineJsonIntType(request->parameterMap, "TolvarineMode") == 1 ? 1 : 0;
    addTolvarineJsonMapUnit(request->result, "result", TOLVARINE_RESULT_SUCCESS);
}

// A row is found by name and kind together, so one name can have several rows: TolvarineRelease
// runs release on an existing session but noSessionToRelease on a new empty one.
struct BuiltinRow {
    const char *name;
    BuiltinKind kind;
    void (*handler)(SessionRequest *request, SessionSlot *slot);
    bool isQuick; // never calls the adapter, never waits long
};

// Every built-in name, with the kind of session it answers on. A name not
// listed for a kind goes to the adapter (setTolvarineValue on a new session
// among them).
static const BuiltinRow kBuiltins[] = {
    // clang-format off
    {"TolvarineForceRelease", BUILTIN_EXISTING,   forceRelease,       false},
    {"TolvarineRelease",      BUILTIN_EXISTING,   release,            false},
    {"TolvarineClose",        BUILTIN_EXISTING,   release,            false},
    {"setTolvarineValue",     BUILTIN_EXISTING,   setValue,           true},
    {"getTolvarineValue",     BUILTIN_EXISTING,   getValue,           true},
    {"TolvarineEcho",         BUILTIN_EXISTING,   echoExisting,       true},
    {"Echo",                  BUILTIN_EXISTING,   echoExisting,       true},
    {"TolvarineClose",        BUILTIN_NEW_EMPTY,  noSessionToRelease, false},
    {"TolvarineForceRelease", BUILTIN_NEW_EMPTY,  noSessionToRelease, false},
    {"TolvarineRelease",      BUILTIN_NEW_EMPTY,  noSessionToRelease, false},
    {"TolvarineEcho",         BUILTIN_NEW_LOADED, echoNew,            false},
    {"Echo",                  BUILTIN_NEW_LOADED, echoNew,            false},
    // clang-format on
};

// Looks at the rows for existing sessions only. Echo is therefore quick here although its row for
// a new loaded session says false, and a name without an existing-session row is not quick.
bool isQuickBuiltin(const char *functionName)
{
    for (const BuiltinRow &row : kBuiltins) {
        if (row.kind == BUILTIN_EXISTING && strcasecmp(row.name, functionName) == 0)
            return row.isQuick;
    }
    return false;
}

// Returns true when a handler ran, even if that handler reported an error in the result. After a
// release handler the slot may already be given up, so a caller must not count on it. Names match
// without regard to case.
bool runBuiltin(SessionRequest *request, BuiltinKind kind, SessionSlot *slot)
{
    for (const BuiltinRow &row : kBuiltins) {
        if (row.kind == kind && strcasecmp(row.name, request->functionName) == 0) {
            row.handler(request, slot);
            return true;
        }
    }
    return false;
}

// The origin check: the adapter answers "0" for an origin it admits.
static bool checkOrigin(SessionRequest *request, SessionSlot *slot)
{
    const char *answer = nullptr;
    ServiceCallStatus status = callAdapterService(slot, TOLVARINE_ADAPTER_UNLOCK,
                                                  TOLVARINE_ADAPTER_UNLOCK_INDEX, request->origin, &answer);
    // failedServiceCall releases the slot and returns false, but sets a result code only when the
    // adapter ended or timed out.
    if (status != SERVICE_CALL_ANSWERED)
        return failedServiceCall(request, slot, status);
    // The whole text must match: an empty answer, which also stands for a null one, is a refusal,
    // and so is the allowed text with a line feed after it.
    if (strcmp(answer, TOLVARINE_ADAPTER_UNLOCK_ALLOW) == 0) {
        printfColorLine("Unlock: ", "Success");
        return true;
    }
    // The refusal text is taken over before the release notice, after
    // which the adapter's text is no longer valid.
    char *refusal = copyAdapterAnswer(answer);
    if (refusal == nullptr) {
        releaseSlot(slot);
        return false;
    }
    printfColorWarningLine("Unlock result: ", refusal);
    resetResult(request, __LINE__, refusal);
    free(refusal);
    releaseSlot(slot);
    return false;
}

// The version query; the version is kept in the slot and in version.
static bool queryVersion(SessionRequest *request, SessionSlot *slot, char *version)
{
    const char *answer = nullptr;
    ServiceCallStatus status = callAdapterService(slot, TOLVARINE_ADAPTER_GET_VERSION,
                                                  TOLVARINE_ADAPTER_GET_VERSION_INDEX, nullptr, &answer);
    if (status != SERVICE_CALL_ANSWERED)
        return failedServiceCall(request, slot, status);
    // Copied at once because the answer is borrowed from the adapter and the next call can
    // invalidate it. The caller's buffer then feeds checkVersions.
    ArrayCopy(version, TOLVARINE_ADAPTER_VERSION_MAX + 1, answer);
    if (version[0] == '\0') {
        printfColorWarningLine("Init adapter: ", "Fail");
        releaseSlot(slot);
        return false;
    }
    slot->adapterVersion = newMem(version);
    if (slot->adapterVersion == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        releaseSlot(slot);
        return false;
    }
    // An adapter may answer with an error number instead of a version. A leading number from
    // ERROR_MIN to ERROR_MAX, both included, ends the session and becomes the page's result code;
    // other text is taken as a version. The error flag belongs to the conversion just made, so it
    // is read straight after it.
    int64_t leading = charToLong(version);
    if (!isCharToLongError() && leading >= TOLVARINE_ADAPTER_ERROR_MIN &&
        leading <= TOLVARINE_ADAPTER_ERROR_MAX) {
        printfColorWarningLine("Parse component version error: ", (int)leading);
        releaseSlot(slot);
        resetResult(request, __LINE__, (int)leading);
        return false;
    }
    printfColorLine("Extract component version: ", "Success");
    return true;
}

// The minimum goes first: 0 and -1 from checkVersion pass, and any other result refuses. Swapping
// the arguments would turn the test round.
static bool isVersionAtLeast(const char *minimum, const char *actual)
{
    int order = checkVersion(minimum, actual);
    return order == 0 || order == -1;
}

// The server and adapter versions against the minimums the page demands.
static bool checkVersions(SessionRequest *request, SessionSlot *slot, const char *version)
{
    char minServerVersion[TOLVARINE_ADAPTER_VERSION_MAX + 1] = {0};
    char minLibVersion[TOLVARINE_ADAPTER_VERSION_MAX + 1] = {0};
    copyTolvarineJsonText(request->parameterMap, "minServerVersion", minServerVersion,
                          sizeof(minServerVersion));
    copyTolvarineJsonText(request->parameterMap, "minLibVersion", minLibVersion, sizeof(minLibVersion));
    if (minLibVersion[0] == '\0')
        ArrayCopy(minLibVersion, sizeof(minLibVersion), kDefaultMinLibVersion);

    // The server is judged before the adapter, so when both are too old the page gets the
    // SERVER_VERSION code and the adapter's version is not compared.
    bool isServerPassed = isVersionAtLeast(minServerVersion, TOLVARINE_SERVER_VERSION);
    addTolvarineJsonMapUnit(request->result, "ServerVersion", TOLVARINE_SERVER_VERSION);
    addTolvarineJsonMapUnit(request->result, "LibVersion", version);
    printfColorWarningLine("Mini server version: ", minServerVersion);
    printfColorWarningLine("Real server version: ", TOLVARINE_SERVER_VERSION);
    if (!isServerPassed) {
        printfColorWarningLine("Verify server version: ", "Fail");
        releaseSlot(slot);
        resetResult(request, __LINE__, TOLVARINE_RESULT_SERVER_VERSION);
        return false;
    }
    printfColorLine("Verify server version: ", "Pass");

    bool isAdapterPassed = isVersionAtLeast(minLibVersion, version);
    printfColorWarningLine("Mini adapter version: ", minLibVersion);
    printfColorWarningLine("Real adapter version: ", version);
    if (!isAdapterPassed) {
        printfColorWarningLine("Verify adapter version: ", "Fail");
        releaseSlot(slot);
        resetResult(request, __LINE__, TOLVARINE_RESULT_ADAPTER_VERSION);
        return false;
    }
    printfColorLine("Verify adapter version: ", "Pass");
    return true;
}

// The installer version file <ExecutePath>/<InstallerName>Version.txt; its
// first 63 characters as they are (a final line feed stays). A missing or
// empty file, or a path too long for its buffer, gives the empty text.
static bool addInstallerVersion(SessionRequest *request, SessionSlot *slot)
{
    char installerName[SESSION_FILE_SIZE] = {0};
    copyTolvarineJsonText(request->parameterMap, "InstallerName", installerName, sizeof(installerName));
    sanitize_file_name(installerName, sizeof(installerName));
    if (installerName[0] == '\0')
        return true;
    printfColorLine("InstallerName: ", installerName);

    static const char kSuffix[] = "Version.txt";
    char path[SESSION_FILE_SIZE] = {0};
    char installerVersion[TOLVARINE_ADAPTER_VERSION_MAX + 1] = {0};
    const char *executePath = slot->owner.ExecutePath;
    size_t needed = strlen(executePath) + 1 + strlen(installerName) + strlen(kSuffix);
    if (needed >= sizeof(path)) {
        // A cut name could read some other file.
        printfColorWarningLine("InstallerVersionFile: ", "Path too long");
    } else {
        StringAppend(path, sizeof(path), executePath);
        StringAppend(path, sizeof(path), "/");
        StringAppend(path, sizeof(path), installerName);
        StringAppend(path, sizeof(path), kSuffix);
        printfColorLine("InstallerVersionFile: ", path);
        ArrayCopyFree(installerVersion, sizeof(installerVersion), readFile(path, "r"));
    }
    printfColorLine("InstallerVersion: ", installerVersion);
    addTolvarineJsonMapUnit(request->result, "InstallerVersion", installerVersion);
    slot->installerVersion = newMem(installerVersion);
    if (slot->installerVersion == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        releaseSlot(slot);
        return false;
    }
    return true;
}

// Needs a loaded adapter, since the first two checks call it. The order matters: queryVersion
// fills version before checkVersions reads it, and && stops at the first failure. Each check
// releases the slot before it returns false, so on false the caller no longer has a session; on
// true the slot is still held.
bool checkNewSession(SessionRequest *request, SessionSlot *slot)
{
    char version[TOLVARINE_ADAPTER_VERSION_MAX + 1] = {0};
    return checkOrigin(request, slot) && queryVersion(request, slot, version) &&
           checkVersions(request, slot, version) && addInstallerVersion(request, slot);
}
