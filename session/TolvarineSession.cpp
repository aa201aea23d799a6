#include "session/TolvarineSession.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "format/Json.h"
#include "session/TolvarineQueue.h"
#include "session/TolvarineSessionPrivate.h"
#include "util/Tool.h"
#include "value/TolvarineValue.h"

static const char kUnit[] = "TolvarineSession";

// A draw that keeps hitting live ids (a random source that repeats itself)
// gives up after this many collisions instead of looping for ever.
#define SESSION_ID_MAX_COLLISIONS 64

// The alphabet and form of session ids: 8 characters, then "_SID".
static const char kIdAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
#define SESSION_ID_RANDOM_BYTES 8

SessionSlot SessionList[SESSION_SLOT_COUNT];
char CopyPath[SESSION_PATH_SIZE];
char ExecutePath[SESSION_PATH_SIZE];

static pthread_mutex_t SessionLock = PTHREAD_MUTEX_INITIALIZER;

// Set by TolvarineSession_Final under the session lock: from then on no
// request opens a session, so every session ever opened got its release
// notice. Cleared again by TolvarineSession_Init.
static bool isSessionClosing = false;

static bool defaultRandom(void *buffer, int count)
{
    return getSecureRandom(buffer, count);
}

static TolvarineSessionRandom SessionRandom = defaultRandom;

// lockSessions: takes the session lock. A request's status lines may be
// held in its thread's line batch; when another request holds the lock
// (an adapter call can take long), they are written out before waiting, so
// the console shows where each waiting request stands.
static int lockSessions()
{
    int error = pthread_mutex_trylock(&SessionLock);
    if (error != EBUSY)
        return error;
    flushLineBatch();
    return pthread_mutex_lock(&SessionLock);
}

static bool isSlotTaken(const SessionSlot &slot)
{
    return slot.sessionId != nullptr && slot.sessionId[0] != '\0';
}

// The session of a request: a taken slot of the same origin whose id equals
// the request's, else one whose id occurs inside the request's. A page can
// choose a short id of its own, so the exact match must win over the
// substring rule; and a session belongs to the origin that its adapter
// admitted, so another origin never reaches it.
static int findSession(const char *sessionId, const char *origin)
{
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        const SessionSlot &slot = SessionList[i];
        if (isSlotTaken(slot) && strcmp(slot.origin, origin) == 0 &&
            strcmp(slot.sessionId, sessionId) == 0)
            return i;
    }
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        const SessionSlot &slot = SessionList[i];
        if (isSlotTaken(slot) && strcmp(slot.origin, origin) == 0 &&
            strstr(sessionId, slot.sessionId) != nullptr)
            return i;
    }
    return -1;
}

// Draws a session id no live slot has, in the form of genUUID. The random
// source is read here rather than through genUUID so that its failure is
// seen: an unreadable source would give the same id every time.
// Returns true with the id in id (SESSION_ID_SIZE bytes); false when the
// source fails or the draws keep colliding.
static bool drawSessionId(char *id)
{
    int collisions = 0;
    for (;;) {
        unsigned char bytes[SESSION_ID_RANDOM_BYTES] = {0};
        if (!SessionRandom(bytes, SESSION_ID_RANDOM_BYTES))
            return false;
        for (int i = 0; i < SESSION_ID_RANDOM_BYTES; i++) {
            // The byte is read as a signed number widened to 64 bits and
            // reduced as unsigned, exactly as genUUID picks its characters.
            uint64_t wide = (uint64_t)(int64_t)(int8_t)bytes[i];
            id[i] = kIdAlphabet[wide % (sizeof(kIdAlphabet) - 1)];
        }
        snprintf(id + SESSION_ID_RANDOM_BYTES, SESSION_ID_SIZE - SESSION_ID_RANDOM_BYTES, "_SID");
        explicit_bzero(bytes, sizeof(bytes));

        int collision = -1;
        for (int i = 0; i < SESSION_SLOT_COUNT && collision < 0; i++) {
            if (isSlotTaken(SessionList[i]) && strcmp(SessionList[i].sessionId, id) == 0)
                collision = i;
        }
        if (collision < 0)
            return true;
        printfColorLine("Session id collision index: ", collision);
        if (++collisions >= SESSION_ID_MAX_COLLISIONS)
            return false;
    }
}

// The slot for a new session: the first free one, or the earliest created
// session's, which is released first.
static int takeFreeSlot()
{
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        if (!isSlotTaken(SessionList[i]))
            return i;
    }
    printfColorWarningLine("Tolvarine slot is full, release the oldest one", "");
    int index = TolvarineQueue_getQueue();
    // Every taken slot has a stamp, so a full table always has an oldest one.
    if (index < 0)
        index = 0;
    releaseSlot(index);
    return index;
}

// Steps of a new session: choose, take a slot, load, check, answer.
static void processNewSession(SessionRequest *request)
{
    char folder[SESSION_NAME_SIZE] = {0};
    char component[SESSION_NAME_SIZE] = {0};

    if (runBuiltin(request, BUILTIN_NEW_EMPTY, -1))
        return;
    if (!chooseAdapter(request, folder, component))
        return;

    int index = takeFreeSlot();
    SessionSlot &slot = SessionList[index];
    TolvarineQueue_setQueue(index);
    printfColorLine("Session index: ", index);
    slot.sessionId = newMem(request->sessionId);
    slot.origin = newMem(request->origin);
    if (slot.sessionId == nullptr || slot.origin == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        free(slot.sessionId);
        slot.sessionId = nullptr;
        free(slot.origin);
        slot.origin = nullptr;
        TolvarineQueue_removeQueue(index);
        freeTolvarineJsonMap(request->result);
        request->result = nullptr;
        return;
    }
    slot.initTime = time(nullptr);
    printfColorLine("Init time: ", (int32_t)slot.initTime);

    if (!loadAdapter(request, index, folder, component))
        return;
    if (!checkNewSession(request, index))
        return;
    if (!runBuiltin(request, BUILTIN_NEW_LOADED, index))
        callAdapter(request, index);
}

static TolvarineJsonMap *processLocked(const TolvarineJsonMap *parameterMap, const char *origin)
{
    SessionRequest request = {};
    request.parameterMap = parameterMap;
    request.origin = origin;
    request.result = (TolvarineJsonMap *)newMemSize(sizeof(TolvarineJsonMap));
    if (request.result == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    showTolvarineJsonMap(parameterMap);

    int index = -1;
    copyTolvarineJsonText(parameterMap, "SessionId", request.sessionId, SESSION_ID_SIZE);
    if (request.sessionId[0] == '\0') {
        printfColorLine("Generate new session id", "");
        if (!drawSessionId(request.sessionId)) {
            printfColorErrorLine("Generate new session id: ", "Fail");
            freeTolvarineJsonMap(request.result);
            return nullptr;
        }
        addTolvarineJsonMapUnit(request.result, "SessionID", request.sessionId);
    } else {
        index = findSession(request.sessionId, origin);
    }
    printfColorLine("Session id: ", request.sessionId);
    copyTolvarineJsonText(parameterMap, "FunctionName", request.functionName, SESSION_FUNCTION_SIZE);

    if (index >= 0) {
        printfColorLine("Find the loaded adapter", "");
        if (!runBuiltin(&request, BUILTIN_EXISTING, index))
            callAdapter(&request, index);
    } else {
        processNewSession(&request);
    }
    return request.result;
}

bool resetResult(SessionRequest *request, int line, const char *text)
{
    printfColorLine("reset Tolvarine Json at file: ", kUnit);
    printfColorLine("reset Tolvarine Json at line: ", line);
    freeTolvarineJsonMap(request->result);
    request->result = (TolvarineJsonMap *)newMemSize(sizeof(TolvarineJsonMap));
    if (request->result == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return false;
    }
    addTolvarineJsonMapUnit(request->result, "result", text);
    return true;
}

bool resetResult(SessionRequest *request, int line, int code)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", code);
    return resetResult(request, line, text);
}

void releaseSlot(int index)
{
    printfColorLine("Release session index: ", index);
    TolvarineSession_freeSession(index);
    TolvarineQueue_removeQueue(index);
}

void TolvarineSession_Init(const char *copyPath, const char *executePath)
{
    setLog("KTTolvarine", "TolvarineSession");
    if (copyPath == nullptr)
        printNullParameter("copyPath", kUnit, __LINE__);
    if (executePath == nullptr)
        printNullParameter("executePath", kUnit, __LINE__);

    pthread_mutex_lock(&SessionLock);
    memset(SessionList, 0, sizeof(SessionList));
    memset(CopyPath, 0, sizeof(CopyPath));
    memset(ExecutePath, 0, sizeof(ExecutePath));
    ArrayCopy(CopyPath, sizeof(CopyPath), copyPath);
    // Only this user may write where the service later loads libraries from.
    if (CopyPath[0] != '\0' && mkdir(CopyPath, 0700) != 0 && errno != EEXIST)
        printErrorCode(errno, __LINE__, kUnit);
    ArrayCopy(ExecutePath, sizeof(ExecutePath), executePath);
    resetCopyFolderWarning();
    TolvarineQueue_initQueue();
    TolvarineValue_init();
    isSessionClosing = false;
    pthread_mutex_unlock(&SessionLock);
}

TolvarineJsonMap *TolvarineSession_Process(const TolvarineJsonMap *parameterMap, const char *origin)
{
    if (parameterMap == nullptr) {
        printNullParameter("JsonMap", kUnit, __LINE__);
        return nullptr;
    }
    if (origin == nullptr) {
        printNullParameter("Origin", kUnit, __LINE__);
        return nullptr;
    }
    int error = lockSessions();
    if (error != 0) {
        printErrorCode(error, __LINE__, kUnit);
        return nullptr;
    }
    TolvarineJsonMap *result = nullptr;
    if (isSessionClosing)
        printfColorWarningLine("TolvarineSession closing: ", "Refuse new session");
    else
        result = processLocked(parameterMap, origin);
    pthread_mutex_unlock(&SessionLock);
    return result;
}

void TolvarineSession_Final(void)
{
    int error = pthread_mutex_lock(&SessionLock);
    if (error != 0) {
        printErrorCode(error, __LINE__, kUnit);
        return;
    }
    isSessionClosing = true;
    printfColorLine("[TolvarineFinal] ", "Start release all adapters");
    for (;;) {
        int index = TolvarineQueue_getQueue();
        if (index == -1)
            break;
        releaseSlot(index);
    }
    pthread_mutex_unlock(&SessionLock);
}

void TolvarineSession_freeSession(int index)
{
    if (index < 0 || index >= SESSION_SLOT_COUNT)
        return;
    SessionSlot &slot = SessionList[index];
    if (slot.sessionId == nullptr)
        return;

    slot.browserMode = 0;
    printfColorLine("Release Session id: ", slot.sessionId);
    free(slot.sessionId);
    slot.sessionId = nullptr;
    printfColorLine("Release AdapterName: ", slot.componentName);
    free(slot.componentName);
    slot.componentName = nullptr;
    printfColorLine("Release Adapter Version: ", slot.adapterVersion);
    free(slot.adapterVersion);
    slot.adapterVersion = nullptr;
    printfColorLine("Release Installer Version: ", slot.installerVersion);
    free(slot.installerVersion);
    slot.installerVersion = nullptr;
    free(slot.origin);
    slot.origin = nullptr;
    releaseAdapter(index);
}

void TolvarineSession_setRandomSource(TolvarineSessionRandom source)
{
    SessionRandom = source != nullptr ? source : defaultRandom;
}
