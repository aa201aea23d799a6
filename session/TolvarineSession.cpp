#include "session/TolvarineSession.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// After the final routine's budget, how long it waits for the requests
// whose hosts it ended.
#define SESSION_FINAL_GRACE_MS 1000

SessionSlot *SessionList[SESSION_SLOT_COUNT];
char CopyPath[SESSION_PATH_SIZE];
char ExecutePath[SESSION_PATH_SIZE];
char HostPath[SESSION_PATH_SIZE];
std::atomic<int64_t> AdapterTimeoutMs{(int64_t)TOLVARINE_ADAPTER_TIMEOUT_DEFAULT * 1000};

static std::mutex TableLock;
// Signalled whenever a session object is freed (the final routine waits).
static std::condition_variable SessionGone;
// Every session object that lives, in the table or not.
static SessionSlot *AllSessions = nullptr;

// Set by TolvarineSession_Final under the table lock: from then on no
// request opens a session, so every session ever opened got its release
// notice. Cleared again by TolvarineSession_Init.
static bool isSessionClosing = false;
// The end of the final routine's budget (adapterFrameNow() terms), -1 when
// it is not running. Read by exchangeDeadline from any thread.
static std::atomic<int64_t> FinalDeadline{-1};

// The copy folder's lock, shared while this service runs: see claimCopyFolder.
static int CopyFolderLock = -1;

static bool defaultRandom(void *buffer, int count)
{
    return getSecureRandom(buffer, count);
}

static TolvarineSessionRandom SessionRandom = defaultRandom;

// The table lock holds the thread's lines (holdLines) from its taking to
// its giving back, so nothing the holder prints waits for the console or
// the file log while other requests wait for the table.
void lockTable()
{
    TableLock.lock();
    holdLines();
}

void unlockTable()
{
    TableLock.unlock();
    releaseHeldLines();
}

// lockSessions: takes the table lock. A request's status lines may be held
// in its thread's line batch; when another request holds the lock, they are
// written out before waiting, so the console shows where each waiting
// request stands.
static void lockSessions()
{
    if (!TableLock.try_lock()) {
        flushLineBatch();
        TableLock.lock();
    }
    holdLines();
}

int64_t exchangeDeadline()
{
    int64_t deadline = adapterFrameNow() + AdapterTimeoutMs.load();
    int64_t final = FinalDeadline.load();
    return final >= 0 && final < deadline ? final : deadline;
}

static bool isSlotTaken(const SessionSlot *slot)
{
    return slot != nullptr && slot->sessionId != nullptr && slot->sessionId[0] != '\0';
}

// The session of a request: a taken slot of the same origin whose id equals
// the request's, else one whose id occurs inside the request's. A page can
// choose a short id of its own, so the exact match must win over the
// substring rule; and a session belongs to the origin that its adapter
// admitted, so another origin never reaches it. Requires the table lock.
static int findSession(const char *sessionId, const char *origin)
{
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        const SessionSlot *slot = SessionList[i];
        if (isSlotTaken(slot) && strcmp(slot->origin, origin) == 0 && strcmp(slot->sessionId, sessionId) == 0)
            return i;
    }
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        const SessionSlot *slot = SessionList[i];
        if (isSlotTaken(slot) && strcmp(slot->origin, origin) == 0 &&
            strstr(sessionId, slot->sessionId) != nullptr)
            return i;
    }
    return -1;
}

bool isCopyNameTaken(const SessionSlot *self, const char *path)
{
    for (const SessionSlot *slot = AllSessions; slot != nullptr; slot = slot->nextSession) {
        if (slot != self && slot->isCopyLoaded && strcmp(slot->adapterPath, path) == 0)
            return true;
    }
    return HostPath[0] == '\0' && isAdapterLibraryResident(path);
}

// --- turns and references ---------------------------------------------

// A new session object, registered, with one reference: its maker's, who
// also holds its first turn.
static SessionSlot *newSession()
{
    SessionSlot *slot = new (std::nothrow) SessionSlot();
    if (slot == nullptr)
        return nullptr;
    slot->index = -1;
    slot->references = 1;
    slot->nextTicket = 1;
    slot->servingTicket = 0;
    lockSessions();
    slot->nextSession = AllSessions;
    AllSessions = slot;
    unlockTable();
    return slot;
}

// Draws the next turn of slot for a request. Requires the table lock.
static unsigned takeTicket(SessionSlot *slot)
{
    slot->references++;
    return slot->nextTicket++;
}

static void waitTurn(SessionSlot *slot, unsigned ticket)
{
    std::unique_lock<std::mutex> held(slot->turnLock);
    if (slot->servingTicket == ticket)
        return;
    held.unlock();
    // The lines so far go out before a wait that may be long.
    flushLineBatch();
    held.lock();
    slot->turnChanged.wait(held, [&] { return slot->servingTicket == ticket; });
}

static void endTurn(SessionSlot *slot)
{
    std::lock_guard<std::mutex> held(slot->turnLock);
    slot->servingTicket++;
    slot->turnChanged.notify_all();
}

// Prints label with *text, then frees it.
static void releaseText(const char *label, char **text)
{
    printfColorLine(label, *text);
    free(*text);
    *text = nullptr;
}

// Frees the texts of a session, printing the release lines, then its
// adapter. Runs once, by the holder of its turn or of its last reference.
static void finishSession(SessionSlot *slot)
{
    if (slot->isAdapterReleased)
        return;
    slot->browserMode = 0;
    releaseText("Release Session id: ", &slot->sessionId);
    releaseText("Release AdapterName: ", &slot->componentName);
    releaseText("Release Adapter Version: ", &slot->adapterVersion);
    releaseText("Release Installer Version: ", &slot->installerVersion);
    releaseAdapter(slot);
}

// Drops one reference; the last one finishes the session (if nobody did)
// and frees it. The caller holds no turn of it and not the table lock.
static void dropReference(SessionSlot *slot)
{
    lockSessions();
    bool isLast = --slot->references == 0;
    unlockTable();
    if (!isLast)
        return;
    finishSession(slot);
    lockSessions();
    for (SessionSlot **link = &AllSessions; *link != nullptr; link = &(*link)->nextSession) {
        if (*link == slot) {
            *link = slot->nextSession;
            break;
        }
    }
    free(slot->origin);
    delete slot;
    SessionGone.notify_all();
    unlockTable();
}

// Takes the session at index out of the table. Returns whether the table's
// reference was its last (the caller then finishes it). Requires the table
// lock.
static bool detachLocked(int index)
{
    SessionSlot *slot = SessionList[index];
    printfColorLine("Release session index: ", index);
    SessionList[index] = nullptr;
    TolvarineQueue_removeQueue(index);
    slot->index = -1;
    slot->isDetached = true;
    return --slot->references == 0;
}

// Ends the session taken out of the table whose last reference the caller
// now holds (references 0, registered): finishes and frees it.
static void finishDetached(SessionSlot *slot)
{
    lockSessions();
    slot->references = 1;
    unlockTable();
    dropReference(slot);
}

bool cutInRelease(const SessionRequest *request, SessionSlot *slot)
{
    bool isForce = strcasecmp(request->functionName, "TolvarineForceRelease") == 0;
    bool isRelease = strcasecmp(request->functionName, "TolvarineRelease") == 0 ||
                     strcasecmp(request->functionName, "TolvarineClose") == 0;
    if (!isForce && !isRelease)
        return false;
    lockSessions();
    bool isCut = slot->isHosted && slot->isCalling.load() && !slot->isDetached && slot->index >= 0 &&
                 SessionList[slot->index] == slot && (isForce || slot->browserMode.load() == 0);
    if (isCut) {
        // The table's reference goes; the caller's and the call's remain.
        (void)detachLocked(slot->index);
        slot->isCutOff = true;
        adapterHostKill(&slot->host);
    }
    unlockTable();
    if (isCut) {
        if (isForce)
            printfColorLine("Force release: ", "Active");
        printfColorLine("Adapter call in flight: ", "End its host");
    }
    return isCut;
}

bool isReleasedInCall(SessionSlot *slot)
{
    lockSessions();
    bool isCut = slot->isCutOff;
    unlockTable();
    return isCut;
}

void releaseSlot(SessionSlot *slot)
{
    lockSessions();
    bool isInTable = slot->index >= 0 && SessionList[slot->index] == slot;
    bool isLast = isInTable && detachLocked(slot->index);
    slot->isDetached = true;
    unlockTable();
    // The caller holds a reference too, so the table's was never the last.
    (void)isLast;
    finishSession(slot);
}

// --- eviction -------------------------------------------------------------

// How many sessions of origin the table holds. Requires the table lock.
static int countOrigin(const char *origin)
{
    int count = 0;
    for (const SessionSlot *slot : SessionList) {
        if (isSlotTaken(slot) && strcmp(slot->origin, origin) == 0)
            count++;
    }
    return count;
}

static bool isOfOrigin(int index, void *origin)
{
    const SessionSlot *slot = SessionList[index];
    return isSlotTaken(slot) && strcmp(slot->origin, (const char *)origin) == 0;
}

// The slot a session that passed its checks goes into: the first free one;
// with every slot taken, the earliest session of its own origin when that
// origin holds SESSION_ORIGIN_SHARE or more, else the earliest of all,
// which is taken out of the table (*evicted gets it when the table's
// reference was its last, for the caller to finish). Requires the table lock.
static int takeFreeSlot(const char *origin, SessionSlot **evicted)
{
    *evicted = nullptr;
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        if (SessionList[i] == nullptr)
            return i;
    }
    printfColorWarningLine("Tolvarine slot is full, release the oldest one", "");
    int index = -1;
    if (countOrigin(origin) >= SESSION_ORIGIN_SHARE)
        index = TolvarineQueue_getQueueWhere(isOfOrigin, (void *)origin);
    if (index < 0)
        index = TolvarineQueue_getQueue();
    // Every taken slot has a stamp, so a full table always has an oldest one.
    if (index < 0)
        index = 0;
    SessionSlot *victim = SessionList[index];
    if (detachLocked(index))
        *evicted = victim;
    return index;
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
            if (isSlotTaken(SessionList[i]) && strcmp(SessionList[i]->sessionId, id) == 0)
                collision = i;
        }
        if (collision < 0)
            return true;
        printfColorLine("Session id collision index: ", collision);
        if (++collisions >= SESSION_ID_MAX_COLLISIONS)
            return false;
    }
}

// Puts a session that passed its checks into the table. Its maker keeps
// its reference and its turn. Returns false after releasing it when the
// service is closing.
static bool insertSession(SessionSlot *slot)
{
    SessionSlot *evicted = nullptr;
    lockSessions();
    if (isSessionClosing) {
        unlockTable();
        printfColorWarningLine("TolvarineSession closing: ", "Refuse new session");
        releaseSlot(slot);
        return false;
    }
    int index = takeFreeSlot(slot->origin, &evicted);
    SessionList[index] = slot;
    slot->index = index;
    slot->references++;
    TolvarineQueue_setQueue(index);
    printfColorLine("Session index: ", index);
    unlockTable();
    // An evicted session nobody else holds is ended here; one with a call
    // in flight is ended by that call's request when it is done.
    if (evicted != nullptr)
        finishDetached(evicted);
    return true;
}

// Steps of a new session: choose, load, check, take a slot, answer. Nobody
// is evicted before the new session has passed its checks.
static void processNewSession(SessionRequest *request)
{
    char folder[SESSION_NAME_SIZE] = {0};
    char component[SESSION_NAME_SIZE] = {0};

    if (runBuiltin(request, BUILTIN_NEW_EMPTY, nullptr))
        return;
    if (!chooseAdapter(request, folder, component))
        return;
    // A request that waited for a session the final routine then ended
    // must not start a host and a copy that nobody would end.
    lockSessions();
    bool isClosing = isSessionClosing;
    unlockTable();
    if (isClosing) {
        printfColorWarningLine("TolvarineSession closing: ", "Refuse new session");
        freeTolvarineJsonMap(request->result);
        request->result = nullptr;
        return;
    }

    SessionSlot *slot = newSession();
    if (slot == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        freeTolvarineJsonMap(request->result);
        request->result = nullptr;
        return;
    }
    slot->sessionId = newMem(request->sessionId);
    slot->origin = newMem(request->origin);
    if (slot->sessionId == nullptr || slot->origin == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        slot->isAdapterReleased = true;
        free(slot->sessionId);
        slot->sessionId = nullptr;
        freeTolvarineJsonMap(request->result);
        request->result = nullptr;
        dropReference(slot);
        return;
    }
    slot->initTime = time(nullptr);
    printfColorLine("Init time: ", (int32_t)slot->initTime);

    if (loadAdapter(request, slot, folder, component) && checkNewSession(request, slot) &&
        insertSession(slot)) {
        if (!runBuiltin(request, BUILTIN_NEW_LOADED, slot))
            callAdapter(request, slot);
    }
    endTurn(slot);
    dropReference(slot);
}

// The request's session, found under the table lock, with a reference and
// a ticket; null when it has none.
// The session of sessionId and origin, held with a ticket for its turn;
// null (holding nothing) when there is none or the table is closing. With
// isFreeOnly, also null unless its turn is free now, so that the ticket's
// turn is the current one: turns are drawn under the table lock, so nobody
// draws one between the look and the ticket.
static SessionSlot *findAndHold(const char *sessionId, const char *origin, bool isFreeOnly, unsigned *ticket)
{
    lockSessions();
    int index = isSessionClosing ? -1 : findSession(sessionId, origin);
    SessionSlot *slot = index >= 0 ? SessionList[index] : nullptr;
    if (slot != nullptr && isFreeOnly) {
        std::lock_guard<std::mutex> turn(slot->turnLock);
        if (slot->servingTicket != slot->nextTicket)
            slot = nullptr;
    }
    if (slot != nullptr)
        *ticket = takeTicket(slot);
    unlockTable();
    return slot;
}

// Starts a request's answer: its result map, with the request map printed.
// False after the memory lines.
static bool beginRequest(SessionRequest *request, const TolvarineJsonMap *parameterMap, const char *origin)
{
    request->parameterMap = parameterMap;
    request->origin = origin;
    request->result = (TolvarineJsonMap *)newMemSize(sizeof(TolvarineJsonMap));
    if (request->result == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return false;
    }
    showTolvarineJsonMap(parameterMap);
    return true;
}

// Serves a request on its session, whose turn the caller holds.
static void serveOnSession(SessionRequest *request, SessionSlot *slot)
{
    printfColorLine("Find the loaded adapter", "");
    if (!runBuiltin(request, BUILTIN_EXISTING, slot))
        callAdapter(request, slot);
}

static TolvarineJsonMap *processRequest(const TolvarineJsonMap *parameterMap, const char *origin)
{
    SessionRequest request = {};
    if (!beginRequest(&request, parameterMap, origin))
        return nullptr;

    bool isGenerated = false;
    copyTolvarineJsonText(parameterMap, "SessionId", request.sessionId, SESSION_ID_SIZE);
    if (request.sessionId[0] == '\0') {
        printfColorLine("Generate new session id", "");
        lockSessions();
        bool isDrawn = drawSessionId(request.sessionId);
        unlockTable();
        if (!isDrawn) {
            printfColorErrorLine("Generate new session id: ", "Fail");
            freeTolvarineJsonMap(request.result);
            return nullptr;
        }
        addTolvarineJsonMapUnit(request.result, "SessionID", request.sessionId);
        isGenerated = true;
    }
    printfColorLine("Session id: ", request.sessionId);
    copyTolvarineJsonText(parameterMap, "FunctionName", request.functionName, SESSION_FUNCTION_SIZE);

    // A session released or evicted while this request waited for its turn
    // is gone for it as for a later request: it looks again.
    for (;;) {
        unsigned ticket = 0;
        SessionSlot *slot = isGenerated ? nullptr : findAndHold(request.sessionId, origin, false, &ticket);
        if (slot == nullptr) {
            processNewSession(&request);
            break;
        }
        cutInRelease(&request, slot);
        waitTurn(slot, ticket);
        lockSessions();
        bool isGone = slot->isDetached;
        unlockTable();
        if (!isGone)
            serveOnSession(&request, slot);
        endTurn(slot);
        dropReference(slot);
        if (!isGone)
            break;
    }
    return request.result;
}

// Drops the quick path's reference. Its last reference finishes a session
// (the adapter's release notice, bounded but long): that happens on a
// thread of its own, as the caller must not wait for it.
static void dropQuickReference(SessionSlot *slot)
{
    lockSessions();
    bool isLast = slot->references == 1;
    if (!isLast)
        slot->references--;
    unlockTable();
    if (!isLast)
        return;
    try {
        std::thread([slot] { dropReference(slot); }).detach();
    } catch (const std::system_error &) {
        dropReference(slot);
    }
}

bool TolvarineSession_tryProcess(const TolvarineJsonMap *parameterMap, const char *origin,
                                 TolvarineJsonMap **result)
{
    SessionRequest request = {};
    if (parameterMap == nullptr || origin == nullptr)
        return false;
    copyTolvarineJsonText(parameterMap, "SessionId", request.sessionId, SESSION_ID_SIZE);
    copyTolvarineJsonText(parameterMap, "FunctionName", request.functionName, SESSION_FUNCTION_SIZE);
    if (request.sessionId[0] == '\0' || !isQuickBuiltin(request.functionName))
        return false;
    unsigned ticket = 0; // the current turn: no wait
    SessionSlot *slot = findAndHold(request.sessionId, origin, true, &ticket);
    if (slot == nullptr)
        return false;
    // Evicted since it was found: TolvarineSession_Process looks again.
    lockSessions();
    bool isGone = slot->isDetached;
    unlockTable();
    if (isGone) {
        endTurn(slot);
        dropQuickReference(slot);
        return false;
    }
    if (beginRequest(&request, parameterMap, origin)) {
        printfColorLine("Session id: ", request.sessionId);
        serveOnSession(&request, slot);
    }
    endTurn(slot);
    dropQuickReference(slot);
    *result = request.result;
    return true;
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

// Takes the copy folder's lock: exclusive when no other service of this
// user uses the folder (then every copy in it is left over from a service
// that ended without deleting it, and is deleted), shared while this
// service runs. The lock is the folder's own flock, so it ends with the
// process however it ends.
static void claimCopyFolder()
{
    if (CopyFolderLock >= 0) {
        close(CopyFolderLock);
        CopyFolderLock = -1;
    }
    if (CopyPath[0] == '\0' || !isCopyFolderSafe(false))
        return;
    int fd = open(CopyPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        DIR *folder = fdopendir(dup(fd));
        for (struct dirent *entry = folder != nullptr ? readdir(folder) : nullptr; entry != nullptr;
             entry = readdir(folder)) {
            size_t length = strlen(entry->d_name);
            struct stat info;
            if (length < 4 || strcmp(entry->d_name + length - 3, ".so") != 0 ||
                fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
                info.st_uid != geteuid())
                continue;
            if (unlinkat(fd, entry->d_name, 0) == 0)
                printfColorWarningLine("Left-over adapter copy deleted: ", entry->d_name);
        }
        if (folder != nullptr)
            closedir(folder);
    }
    // Shared from now on: a service started later sees this one running.
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR)
        ;
    CopyFolderLock = fd;
}

void TolvarineSession_Init(const char *copyPath, const char *executePath)
{
    setLog("KTTolvarine", "TolvarineSession");
    if (copyPath == nullptr)
        printNullParameter("copyPath", kUnit, __LINE__);
    if (executePath == nullptr)
        printNullParameter("executePath", kUnit, __LINE__);

    lockSessions();
    memset(SessionList, 0, sizeof(SessionList));
    memset(CopyPath, 0, sizeof(CopyPath));
    memset(ExecutePath, 0, sizeof(ExecutePath));
    ArrayCopy(CopyPath, sizeof(CopyPath), copyPath);
    // Only this user may write where the service later loads libraries from.
    if (CopyPath[0] != '\0' && mkdir(CopyPath, 0700) != 0 && errno != EEXIST)
        printErrorCode(errno, __LINE__, kUnit);
    ArrayCopy(ExecutePath, sizeof(ExecutePath), executePath);
    resetCopyFolderWarning();
    claimCopyFolder();
    TolvarineQueue_initQueue();
    TolvarineValue_init();
    isSessionClosing = false;
    FinalDeadline.store(-1);
    unlockTable();
}

bool TolvarineSession_setAdapterHost(const char *hostPath, int timeoutSeconds)
{
    // The spawner is started (and spares of an earlier program ended, which
    // waits for their exit) before the table lock is taken.
    bool isHosted = hostPath != nullptr && hostPath[0] != '\0';
    bool isReady = !isHosted || adapterHostStartSpawner(hostPath);
    lockSessions();
    memset(HostPath, 0, sizeof(HostPath));
    if (isHosted && isReady)
        ArrayCopy(HostPath, sizeof(HostPath), hostPath);
    if (timeoutSeconds < 1)
        timeoutSeconds = TOLVARINE_ADAPTER_TIMEOUT_DEFAULT;
    AdapterTimeoutMs.store((int64_t)timeoutSeconds * 1000);
    unlockTable();
    return isReady;
}

void TolvarineSession_setAdapterTimeoutMs(int64_t milliseconds)
{
    AdapterTimeoutMs.store(milliseconds > 0 ? milliseconds : 1);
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
    lockSessions();
    bool isClosing = isSessionClosing;
    unlockTable();
    if (isClosing) {
        printfColorWarningLine("TolvarineSession closing: ", "Refuse new session");
        return nullptr;
    }
    return processRequest(parameterMap, origin);
}

// Kills the host of every session that still lives. Requires the table lock.
static void killRemainingHosts()
{
    for (SessionSlot *slot = AllSessions; slot != nullptr; slot = slot->nextSession)
        adapterHostKill(&slot->host);
}

void TolvarineSession_Final(void)
{
    lockSessions();
    isSessionClosing = true;
    FinalDeadline.store(adapterFrameNow() + SESSION_FINAL_BUDGET_MS);
    printfColorLine("[TolvarineFinal] ", "Start release all adapters");
    // Earliest created first; each is ended here unless a request holds it,
    // which then ends it when its call is over.
    for (;;) {
        int index = TolvarineQueue_getQueue();
        if (index == -1)
            break;
        SessionSlot *slot = SessionList[index];
        bool isLast = detachLocked(index);
        unlockTable();
        if (isLast)
            finishDetached(slot);
        lockSessions();
    }
    // Calls still in flight: their hosts are ended once the budget is spent,
    // and their requests then end the sessions.
    std::unique_lock<std::mutex> held(TableLock, std::adopt_lock);
    auto budgetEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(SESSION_FINAL_BUDGET_MS);
    if (!SessionGone.wait_until(held, budgetEnd, [] { return AllSessions == nullptr; })) {
        killRemainingHosts();
        SessionGone.wait_for(held, std::chrono::milliseconds(SESSION_FINAL_GRACE_MS),
                             [] { return AllSessions == nullptr; });
    }
    // Adapters in this process that never came back: their copies go (once
    // the lock is free), the sessions stay with their threads. No session
    // opens any more, so no new copy can take one of these names meanwhile.
    std::vector<std::string> stuckCopies;
    for (SessionSlot *slot = AllSessions; slot != nullptr; slot = slot->nextSession) {
        if (slot->isCopyLoaded && !slot->isHosted) {
            printfColorWarningLine("Adapter still in a call, copy deleted: ", slot->adapterPath);
            try {
                stuckCopies.emplace_back(slot->adapterPath);
            } catch (const std::bad_alloc &) {
                printMemoryFail(kUnit, __LINE__);
            }
        }
    }
    held.unlock();
    releaseHeldLines();
    for (const std::string &copy : stuckCopies)
        unlink(copy.c_str());
}

bool TolvarineSession_isIdle(void)
{
    lockSessions();
    bool isIdle = AllSessions == nullptr;
    unlockTable();
    return isIdle;
}

void TolvarineSession_freeSession(int index)
{
    if (index < 0 || index >= SESSION_SLOT_COUNT)
        return;
    lockSessions();
    SessionSlot *slot = SessionList[index];
    bool isLast = slot != nullptr && detachLocked(index);
    unlockTable();
    if (isLast)
        finishDetached(slot);
}

void TolvarineSession_setRandomSource(TolvarineSessionRandom source)
{
    SessionRandom = source != nullptr ? source : defaultRandom;
}
