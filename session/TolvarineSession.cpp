#include "session/TolvarineSession.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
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
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "format/Json.h"
#include "session/TolvarineDispatcher.h"
#include "session/TolvarineQueue.h"
#include "session/TolvarineSessionPrivate.h"
#include "util/Tool.h"
#include "value/TolvarineSite.h"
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

// The dispatcher named by TolvarineSession_setProcessDispatcher; null: the
// unit's own, made on first use.
static std::atomic<TolvarineDispatcher *> processDispatcher{nullptr};

TolvarineDispatcher::~TolvarineDispatcher()
{
    if (copyFolderLock >= 0)
        close(copyFolderLock);
    adapterSpawnerFree(spawner);
}

void TolvarineSession_setProcessDispatcher(TolvarineDispatcher *dispatcher)
{
    processDispatcher.store(dispatcher);
    TolvarineValue_setProcessStore(&TolvarineSession_processDispatcher().values);
}

TolvarineDispatcher &TolvarineSession_processDispatcher()
{
    TolvarineDispatcher *dispatcher = processDispatcher.load();
    if (dispatcher != nullptr)
        return *dispatcher;
    // Made on first use, never freed: a thread may still be in it at exit.
    static TolvarineDispatcher *const own = [] {
        TolvarineDispatcher *made = new TolvarineDispatcher();
        TolvarineValue_setProcessStore(&made->values);
        return made;
    }();
    return *own;
}

// The table lock holds the thread's lines (holdLines) from its taking to
// its giving back, so nothing the holder prints waits for the console or
// the file log while other requests wait for the table.
void lockTable(TolvarineDispatcher &d)
{
    if (!d.tableLock.tryLock()) {
        flushLineBatch();
        d.tableLock.lock();
    }
    holdLines();
}

void unlockTable(TolvarineDispatcher &d)
{
    d.tableLock.unlock();
    releaseHeldLines();
}

int64_t exchangeDeadline(const TolvarineDispatcher &d)
{
    int64_t deadline = adapterFrameNow() + d.adapterTimeoutMs.load();
    int64_t final = d.finalDeadline.load();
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
// admitted, so another origin never reaches it.
static int findSession(const TolvarineDispatcher &d, const char *sessionId, const char *origin)
    REQUIRES(d.tableLock)
{
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        const SessionSlot *slot = d.SessionList[i];
        if (isSlotTaken(slot) && strcmp(slot->origin, origin) == 0 && strcmp(slot->sessionId, sessionId) == 0)
            return i;
    }
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        const SessionSlot *slot = d.SessionList[i];
        if (isSlotTaken(slot) && strcmp(slot->origin, origin) == 0 &&
            strstr(sessionId, slot->sessionId) != nullptr)
            return i;
    }
    return -1;
}

// Tells the analysis that the table lock of slot's dispatcher is the one
// the caller holds as d's: a session is only ever in its own dispatcher's
// table and register.
static inline void holdsTableOf(const TolvarineDispatcher &d, const SessionSlot *slot) REQUIRES(d.tableLock)
    ASSERT_CAPABILITY(slot->owner.tableLock)
{
    (void)d;
    (void)slot;
}

bool isCopyNameTaken(TolvarineDispatcher &d, const SessionSlot *self, const char *path)
{
    for (const SessionSlot *slot = d.allSessions; slot != nullptr;) {
        holdsTableOf(d, slot);
        if (slot != self && slot->isCopyLoaded && strcmp(slot->adapterPath, path) == 0)
            return true;
        slot = slot->nextSession;
    }
    return d.HostPath[0] == '\0' && isAdapterLibraryResident(path);
}

// --- turns and references ---------------------------------------------

// A new session object, registered, with one reference: its maker's, who
// also holds its first turn.
// Whether it runs in a host is fixed here, before the final routine can see
// it in the register.
static SessionSlot *newSession(TolvarineDispatcher &d) EXCLUDES(d.tableLock)
{
    SessionSlot *slot = new (std::nothrow) SessionSlot(d);
    if (slot == nullptr)
        return nullptr;
    slot->isHosted = d.HostPath[0] != '\0';
    lockTable(d);
    holdsTableOf(d, slot);
    slot->nextSession = d.allSessions;
    d.allSessions = slot;
    unlockTable(d);
    return slot;
}

// Draws the next turn of slot for a request.
static unsigned takeTicket(SessionSlot *slot) REQUIRES(slot->owner.tableLock)
{
    slot->references++;
    return slot->nextTicket++;
}

static void waitTurn(SessionSlot *slot, unsigned ticket) EXCLUDES(slot->owner.tableLock, slot->turnLock)
{
    MutexLock held(slot->turnLock);
    if (slot->servingTicket == ticket)
        return;
    held.unlock();
    // The lines so far go out before a wait that may be long.
    flushLineBatch();
    held.lock();
    while (slot->servingTicket != ticket)
        slot->turnChanged.wait(slot->turnLock);
}

// Ends the caller's turn of slot and drops its reference, under one taking
// of the table lock. Returns whether that reference was the last: the
// caller then ends the session (finishDetached).
static bool endTurn(SessionSlot *slot) EXCLUDES(slot->turnLock, slot->owner.tableLock)
{
    // A long call is not idle time: the clock starts again when it ends.
    slot->lastRequestMs.store(adapterFrameNow());
    unsigned serving = 0;
    {
        MutexLock held(slot->turnLock);
        slot->servingTicket++;
        serving = slot->servingTicket;
        slot->turnChanged.notifyAll();
    }
    // A parked request whose turn this is goes on; it parked under the
    // table lock, so it is in the queue by now if its ticket was drawn. It
    // holds a reference of its own, so the one dropped here is not the last
    // when there is one.
    TolvarineSessionPark *next = nullptr;
    lockTable(slot->owner);
    if (!slot->parked.empty() && slot->parked.front()->ticket == serving) {
        next = slot->parked.front();
        slot->parked.pop_front();
    }
    bool isLast = --slot->references == 0;
    unlockTable(slot->owner);
    if (next != nullptr)
        next->resume(next->context);
    return isLast;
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
static void finishSession(SessionSlot *slot) EXCLUDES(slot->owner.tableLock)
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

// Takes slot out of the register of d.
static void unregisterSession(TolvarineDispatcher &d, const SessionSlot *slot) REQUIRES(d.tableLock)
{
    for (SessionSlot **link = &d.allSessions; *link != nullptr;) {
        SessionSlot *entry = *link;
        holdsTableOf(d, entry);
        if (entry == slot) {
            *link = entry->nextSession;
            return;
        }
        link = &entry->nextSession;
    }
}

// Ends the session taken out of the table whose last reference the caller
// now holds or dropped (references 0, registered): finishes it (if nobody
// did) and frees it. The caller holds no turn of it and not the table lock.
static void finishDetached(SessionSlot *slot) EXCLUDES(slot->owner.tableLock)
{
    finishSession(slot);
    TolvarineDispatcher &d = slot->owner;
    lockTable(d);
    unregisterSession(d, slot);
    free(slot->origin);
    delete slot;
    d.sessionGone.notifyAll();
    unlockTable(d);
}

// Drops one reference; the last one ends the session (finishDetached).
static void dropReference(SessionSlot *slot) EXCLUDES(slot->owner.tableLock)
{
    lockTable(slot->owner);
    bool isLast = --slot->references == 0;
    unlockTable(slot->owner);
    if (isLast)
        finishDetached(slot);
}

// Takes the session at index out of the table. Returns whether the table's
// reference was its last (the caller then finishes it).
static bool detachLocked(TolvarineDispatcher &d, int index) REQUIRES(d.tableLock)
{
    SessionSlot *slot = d.SessionList[index];
    holdsTableOf(d, slot);
    printfColorLine("Release session index: ", index);
    d.SessionList[index] = nullptr;
    TolvarineQueue_removeQueue(d.Queue, index);
    slot->index = -1;
    slot->isDetached = true;
    slot->detachedAtMs = adapterFrameNow();
    return --slot->references == 0;
}

bool cutInRelease(const SessionRequest *request, SessionSlot *slot)
{
    bool isForce = strcasecmp(request->functionName, "TolvarineForceRelease") == 0;
    bool isRelease = strcasecmp(request->functionName, "TolvarineRelease") == 0 ||
                     strcasecmp(request->functionName, "TolvarineClose") == 0;
    if (!isForce && !isRelease)
        return false;
    lockTable(slot->owner);
    bool isCut = slot->isHosted && slot->isCalling.load() && !slot->isDetached.load() && slot->index >= 0 &&
                 slot->owner.SessionList[slot->index] == slot && (isForce || slot->browserMode.load() == 0);
    if (isCut) {
        // The table's reference goes; the caller's and the call's remain.
        (void)detachLocked(slot->owner, slot->index);
        slot->isCutOff = true;
        adapterHostKill(&slot->host);
    }
    unlockTable(slot->owner);
    if (isCut) {
        if (isForce)
            printfColorLine("Force release: ", "Active");
        printfColorLine("Adapter call in flight: ", "End its host");
    }
    return isCut;
}

bool isReleasedInCall(SessionSlot *slot)
{
    lockTable(slot->owner);
    bool isCut = slot->isCutOff;
    unlockTable(slot->owner);
    return isCut;
}

void releaseSlot(SessionSlot *slot)
{
    lockTable(slot->owner);
    bool isInTable = slot->index >= 0 && slot->owner.SessionList[slot->index] == slot;
    bool isLast = isInTable && detachLocked(slot->owner, slot->index);
    if (!slot->isDetached.load())
        slot->detachedAtMs = adapterFrameNow();
    slot->isDetached = true;
    unlockTable(slot->owner);
    // The caller holds a reference too, so the table's was never the last.
    (void)isLast;
    finishSession(slot);
}

// --- eviction -------------------------------------------------------------

// The candidates of an eviction: the sessions of site, or (site null) those
// whose site holds count sessions. context is an EvictionOf.
struct EvictionOf {
    const TolvarineDispatcher *dispatcher;
    const char *site;
    const int *counts; // per slot: the sessions of its site
    int count;
};

// Called by TolvarineQueue_getQueueWhere within takeFreeSlot, which holds
// the table lock (the analysis does not follow the call through the
// queue's function pointer).
static bool isEvictable(int index, void *context) NO_THREAD_SAFETY_ANALYSIS
{
    const EvictionOf *of = (const EvictionOf *)context;
    const SessionSlot *slot = of->dispatcher->SessionList[index];
    if (!isSlotTaken(slot))
        return false;
    return of->site != nullptr ? strcmp(slot->site, of->site) == 0 : of->counts[index] == of->count;
}

// The slot a session that passed its checks goes into: the first free one;
// with every slot taken, the earliest session of the site that holds the
// most sessions: on a tie the new session's own site, else of the tied
// sites the one whose earliest session is oldest. Another site loses a
// session only when it holds more than the new session's own site, and
// then more than its fair share, SESSION_SLOT_COUNT divided by the sites
// present (its own counted): the counts add up to the table. So a site at
// or under its share is never evicted by another site's new session. The
// victim is taken out of the table (*evicted gets it when the table's
// reference was its last, for the caller to finish).
static int takeFreeSlot(TolvarineDispatcher &d, const char *site, SessionSlot **evicted) REQUIRES(d.tableLock)
{
    *evicted = nullptr;
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        if (d.SessionList[i] == nullptr)
            return i;
    }
    printfColorWarningLine("Tolvarine slot is full, release the oldest one", "");
    int counts[SESSION_SLOT_COUNT] = {0};
    int largest = 0;
    int ownCount = 0;
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        for (int j = 0; j < SESSION_SLOT_COUNT; j++) {
            if (strcmp(d.SessionList[j]->site, d.SessionList[i]->site) == 0)
                counts[i]++;
        }
        if (counts[i] > largest)
            largest = counts[i];
        if (strcmp(d.SessionList[i]->site, site) == 0)
            ownCount = counts[i];
    }
    EvictionOf of = {&d, ownCount == largest ? site : nullptr, counts, largest};
    int index = TolvarineQueue_getQueueWhere(d.Queue, isEvictable, &of);
    // Every taken slot has a stamp, so a full table always has one.
    if (index < 0)
        index = TolvarineQueue_getQueue(d.Queue);
    if (index < 0)
        index = 0;
    SessionSlot *victim = d.SessionList[index];
    if (detachLocked(d, index))
        *evicted = victim;
    return index;
}

// Draws a session id no live slot has, in the form of genUUID. The random
// source is read here rather than through genUUID so that its failure is
// seen: an unreadable source would give the same id every time.
// Returns true with the id in id (SESSION_ID_SIZE bytes); false when the
// source fails or the draws keep colliding.
static bool drawSessionId(const TolvarineDispatcher &d, char *id) REQUIRES(d.tableLock)
{
    int collisions = 0;
    for (;;) {
        unsigned char bytes[SESSION_ID_RANDOM_BYTES] = {0};
        bool isDrawn = d.random != nullptr ? d.random(bytes, SESSION_ID_RANDOM_BYTES)
                                           : getSecureRandom(bytes, SESSION_ID_RANDOM_BYTES);
        if (!isDrawn)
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
            if (isSlotTaken(d.SessionList[i]) && strcmp(d.SessionList[i]->sessionId, id) == 0)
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
// service is closing (the caller answers 61909).
static bool insertSession(SessionSlot *slot) EXCLUDES(slot->owner.tableLock)
{
    SessionSlot *evicted = nullptr;
    lockTable(slot->owner);
    if (slot->owner.isClosing.load()) {
        unlockTable(slot->owner);
        printfColorWarningLine("TolvarineSession closing: ", "Refuse new session");
        releaseSlot(slot);
        return false;
    }
    int index = takeFreeSlot(slot->owner, slot->site, &evicted);
    slot->owner.SessionList[index] = slot;
    slot->index = index;
    slot->references++;
    TolvarineQueue_setQueue(slot->owner.Queue, index);
    printfColorLine("Session index: ", index);
    unlockTable(slot->owner);
    // An evicted session nobody else holds is ended here; one with a call
    // in flight is ended by that call's request when it is done.
    if (evicted != nullptr)
        finishDetached(evicted);
    return true;
}

// Steps of a new session: choose, load, check, take a slot, answer. Nobody
// is evicted before the new session has passed its checks.
static void processNewSession(SessionRequest *request) EXCLUDES(request->dispatcher->tableLock)
{
    TolvarineDispatcher &d = *request->dispatcher;
    char folder[SESSION_NAME_SIZE] = {0};
    char component[SESSION_NAME_SIZE] = {0};

    if (runBuiltin(request, BUILTIN_NEW_EMPTY, nullptr))
        return;
    if (!chooseAdapter(request, folder, component))
        return;
    // A request that waited for a session the final routine then ended
    // must not start a host and a copy that nobody would end.
    if (d.isClosing.load()) {
        printfColorWarningLine("TolvarineSession closing: ", "Refuse new session");
        resetResult(request, __LINE__, TOLVARINE_RESULT_STOPPING);
        return;
    }

    SessionSlot *slot = newSession(d);
    if (slot == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        freeTolvarineJsonMap(request->result);
        request->result = nullptr;
        return;
    }
    slot->sessionId = newMem(request->sessionId);
    slot->origin = newMem(request->origin);
    TolvarineSite_ofOrigin(request->origin, slot->site);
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
    slot->lastRequestMs.store(adapterFrameNow());
    printfColorLine("Init time: ", (int32_t)slot->initTime);

    if (loadAdapter(request, slot, folder, component) && checkNewSession(request, slot)) {
        if (!insertSession(slot))
            resetResult(request, __LINE__, TOLVARINE_RESULT_STOPPING);
        else if (!runBuiltin(request, BUILTIN_NEW_LOADED, slot))
            callAdapter(request, slot);
    }
    if (endTurn(slot))
        finishDetached(slot);
}

// The request's session, found under the table lock, with a reference and
// a ticket; null when it has none.
// The session of sessionId and origin, held with a ticket for its turn;
// null (holding nothing) when there is none or the table is closing. With
// isFreeOnly, also null unless its turn is free now, so that the ticket's
// turn is the current one: turns are drawn under the table lock, so nobody
// draws one between the look and the ticket.
static SessionSlot *findAndHold(TolvarineDispatcher &d, const char *sessionId, const char *origin,
                                bool isFreeOnly, unsigned *ticket, TolvarineSessionPark *park = nullptr)
    EXCLUDES(d.tableLock)
{
    lockTable(d);
    int index = d.isClosing.load() ? -1 : findSession(d, sessionId, origin);
    SessionSlot *slot = index >= 0 ? d.SessionList[index] : nullptr;
    if (slot != nullptr) {
        holdsTableOf(d, slot);
        // The turn lock inside the table lock: the one place both are held.
        bool isCurrent = false;
        {
            MutexLock turn(slot->turnLock);
            isCurrent = slot->servingTicket == slot->nextTicket;
        }
        if (isFreeOnly && !isCurrent)
            slot = nullptr;
        if (slot != nullptr) {
            *ticket = takeTicket(slot);
            slot->lastRequestMs.store(adapterFrameNow());
            // A parkable request whose turn is not now waits in the
            // session's queue, on no thread; parked requests keep their
            // order because tickets and the queue change under this lock.
            if (park != nullptr && !isCurrent) {
                try {
                    slot->parked.push_back(park);
                    park->isParked = true;
                    park->held = slot;
                    park->ticket = *ticket;
                } catch (const std::bad_alloc &) {
                    // It waits on its thread, as it would unparked.
                }
            }
        }
    }
    unlockTable(d);
    return slot;
}

// Starts a request's answer: its result map, with the request map printed.
// False after the memory lines.
static bool beginRequest(SessionRequest *request, TolvarineDispatcher &d,
                         const TolvarineJsonMap *parameterMap, const char *origin, bool isShown = true)
{
    request->dispatcher = &d;
    request->parameterMap = parameterMap;
    request->origin = origin;
    request->result = (TolvarineJsonMap *)newMemSize(sizeof(TolvarineJsonMap));
    if (request->result == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return false;
    }
    if (isShown)
        showTolvarineJsonMap(parameterMap);
    return true;
}

// Serves a request on its session, whose turn the caller holds.
static void serveOnSession(SessionRequest *request, SessionSlot *slot) EXCLUDES(slot->owner.tableLock)
{
    printfColorLine("Find the loaded adapter", "");
    if (!runBuiltin(request, BUILTIN_EXISTING, slot))
        callAdapter(request, slot);
}

// Serves request on slot in its turn (ticket): the release that cuts in
// first, then the wait. Returns whether the session was gone meanwhile (the
// request then looks again).
static bool serveInTurn(SessionRequest *request, SessionSlot *slot, unsigned ticket, bool isCutChecked)
    EXCLUDES(slot->owner.tableLock)
{
    if (!isCutChecked)
        cutInRelease(request, slot);
    waitTurn(slot, ticket);
    bool isGone = slot->isDetached.load();
    if (!isGone)
        serveOnSession(request, slot);
    if (endTurn(slot))
        finishDetached(slot);
    return isGone;
}

// processRequest: the dispatcher's work for one request. With park, a
// request whose session's turn is taken parks (returns null with
// park->isParked); a parked one whose turn has come (park->held) is served.
static TolvarineJsonMap *processRequest(TolvarineDispatcher &d, const TolvarineJsonMap *parameterMap,
                                        const char *origin, TolvarineSessionPark *park = nullptr)
    EXCLUDES(d.tableLock)
{
    SessionRequest request = {};
    bool isResumed = park != nullptr && park->held != nullptr;
    if (!beginRequest(&request, d, parameterMap, origin, !isResumed))
        return nullptr;

    bool isGenerated = false;
    copyTolvarineJsonText(parameterMap, "SessionId", request.sessionId, SESSION_ID_SIZE);
    if (request.sessionId[0] == '\0') {
        printfColorLine("Generate new session id", "");
        lockTable(d);
        bool isDrawn = drawSessionId(d, request.sessionId);
        unlockTable(d);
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

    if (isResumed) {
        // Its turn has come: the place it held is its own now.
        SessionSlot *slot = static_cast<SessionSlot *>(park->held);
        unsigned ticket = park->ticket;
        park->held = nullptr;
        park->isParked = false;
        if (!serveInTurn(&request, slot, ticket, true))
            return request.result;
    }
    // A session released or evicted while this request waited for its turn
    // is gone for it as for a later request: it looks again.
    for (;;) {
        unsigned ticket = 0;
        SessionSlot *slot =
            isGenerated ? nullptr : findAndHold(d, request.sessionId, origin, false, &ticket, park);
        if (slot == nullptr) {
            processNewSession(&request);
            break;
        }
        if (park != nullptr && park->isParked) {
            // A release does not wait behind the call it ends.
            cutInRelease(&request, slot);
            printfColorLine("Waiting for the session's turn: ", request.sessionId);
            freeTolvarineJsonMap(request.result);
            return nullptr;
        }
        if (!serveInTurn(&request, slot, ticket, false))
            break;
    }
    return request.result;
}

// Runs work on a detached thread named name (at most 15 characters), or on
// the caller's thread when no thread can be had.
template <typename Work>
static void runDetached(const char *name, Work work)
{
    try {
        std::thread([name, work] {
            pthread_setname_np(pthread_self(), name);
            work();
        }).detach();
    } catch (const std::system_error &) {
        work();
    }
}

// Ends the quick path's turn and drops its reference. Its last reference
// ends a session (the adapter's release notice, bounded but long): that
// happens on a thread of its own, as the caller must not wait for it.
static void endQuickTurn(SessionSlot *slot) EXCLUDES(slot->turnLock, slot->owner.tableLock)
{
    if (endTurn(slot))
        runDetached("session-drop", [slot] { finishDetached(slot); });
}

bool TolvarineSession_tryProcess(TolvarineDispatcher &d, const TolvarineJsonMap *parameterMap,
                                 const char *origin, TolvarineJsonMap **result)
{
    SessionRequest request = {};
    if (parameterMap == nullptr || origin == nullptr)
        return false;
    copyTolvarineJsonText(parameterMap, "SessionId", request.sessionId, SESSION_ID_SIZE);
    copyTolvarineJsonText(parameterMap, "FunctionName", request.functionName, SESSION_FUNCTION_SIZE);
    if (request.sessionId[0] == '\0' || !isQuickBuiltin(request.functionName))
        return false;
    unsigned ticket = 0; // the current turn: no wait
    SessionSlot *slot = findAndHold(d, request.sessionId, origin, true, &ticket);
    if (slot == nullptr)
        return false;
    // Evicted since it was found: TolvarineSession_Process looks again.
    bool isGone = slot->isDetached.load();
    if (isGone) {
        endQuickTurn(slot);
        return false;
    }
    if (beginRequest(&request, d, parameterMap, origin)) {
        printfColorLine("Session id: ", request.sessionId);
        serveOnSession(&request, slot);
    }
    endQuickTurn(slot);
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
static void claimCopyFolder(TolvarineDispatcher &d)
{
    if (d.copyFolderLock >= 0) {
        close(d.copyFolderLock);
        d.copyFolderLock = -1;
    }
    if (d.CopyPath[0] == '\0' || !isCopyFolderSafe(d, false))
        return;
    int fd = open(d.CopyPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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
    d.copyFolderLock = fd;
}

void TolvarineSession_Init(TolvarineDispatcher &d, const char *copyPath, const char *executePath)
{
    setLog("KTTolvarine", "TolvarineSession");
    if (copyPath == nullptr)
        printNullParameter("copyPath", kUnit, __LINE__);
    if (executePath == nullptr)
        printNullParameter("executePath", kUnit, __LINE__);

    lockTable(d);
    memset(d.SessionList, 0, sizeof(d.SessionList));
    memset(d.CopyPath, 0, sizeof(d.CopyPath));
    memset(d.ExecutePath, 0, sizeof(d.ExecutePath));
    ArrayCopy(d.CopyPath, sizeof(d.CopyPath), copyPath);
    ArrayCopy(d.ExecutePath, sizeof(d.ExecutePath), executePath);
    d.isCopyFolderWarned.store(false);
    TolvarineQueue_initQueue(d.Queue);
    TolvarineValue_init(d.values);
    d.isClosing = false;
    d.finalDeadline.store(-1);
    unlockTable(d);
    // The folder is made and claimed (which may delete left-over copies)
    // without the table lock; no request runs before Init returns.
    // Only this user may write where the service later loads libraries from.
    if (d.CopyPath[0] != '\0' && mkdir(d.CopyPath, 0700) != 0 && errno != EEXIST)
        printErrorCode(errno, __LINE__, kUnit);
    claimCopyFolder(d);
}

void TolvarineSession_Init(const char *copyPath, const char *executePath)
{
    TolvarineSession_Init(TolvarineSession_processDispatcher(), copyPath, executePath);
}

bool TolvarineSession_setAdapterHost(TolvarineDispatcher &d, const char *hostPath, int timeoutSeconds)
{
    // The spawner is started (and spares of an earlier program ended, which
    // waits for their exit) before the table lock is taken.
    bool isHosted = hostPath != nullptr && hostPath[0] != '\0';
    bool isReady = !isHosted || (d.spawner != nullptr && adapterHostStartSpawner(*d.spawner, hostPath));
    lockTable(d);
    memset(d.HostPath, 0, sizeof(d.HostPath));
    if (isHosted && isReady)
        ArrayCopy(d.HostPath, sizeof(d.HostPath), hostPath);
    if (timeoutSeconds < 1)
        timeoutSeconds = TOLVARINE_ADAPTER_TIMEOUT_DEFAULT;
    d.adapterTimeoutMs.store((int64_t)timeoutSeconds * 1000);
    unlockTable(d);
    return isReady;
}

bool TolvarineSession_setAdapterHost(const char *hostPath, int timeoutSeconds)
{
    return TolvarineSession_setAdapterHost(TolvarineSession_processDispatcher(), hostPath, timeoutSeconds);
}

void TolvarineSession_setAdapterTimeoutMs(TolvarineDispatcher &d, int64_t milliseconds)
{
    d.adapterTimeoutMs.store(milliseconds > 0 ? milliseconds : 1);
}

void TolvarineSession_setAdapterTimeoutMs(int64_t milliseconds)
{
    TolvarineSession_setAdapterTimeoutMs(TolvarineSession_processDispatcher(), milliseconds);
}

// TolvarineSession_Process's work, parking with park when it is given.
static TolvarineJsonMap *processChecked(TolvarineDispatcher &d, const TolvarineJsonMap *parameterMap,
                                        const char *origin, TolvarineSessionPark *park) EXCLUDES(d.tableLock)
{
    if (parameterMap == nullptr) {
        printNullParameter("JsonMap", kUnit, __LINE__);
        return nullptr;
    }
    if (origin == nullptr) {
        printNullParameter("Origin", kUnit, __LINE__);
        return nullptr;
    }
    if (d.isClosing.load()) {
        // Every session is gone or going: the page learns that the service
        // stops, and gets no id for a session that will never be.
        printfColorWarningLine("TolvarineSession closing: ", "Refuse new session");
        TolvarineJsonMap *result = (TolvarineJsonMap *)newMemSize(sizeof(TolvarineJsonMap));
        if (result == nullptr) {
            printMemoryFail(kUnit, __LINE__);
            return nullptr;
        }
        addTolvarineJsonMapUnit(result, "result", TOLVARINE_RESULT_STOPPING);
        return result;
    }
    return processRequest(d, parameterMap, origin, park);
}

TolvarineJsonMap *TolvarineSession_Process(TolvarineDispatcher &d, const TolvarineJsonMap *parameterMap,
                                           const char *origin)
{
    return processChecked(d, parameterMap, origin, nullptr);
}

TolvarineJsonMap *TolvarineSession_ProcessOrPark(TolvarineDispatcher &d, const TolvarineJsonMap *parameterMap,
                                                 const char *origin, TolvarineSessionPark *park)
{
    if (park == nullptr || park->held == nullptr)
        return processChecked(d, parameterMap, origin, park);
    // A parked request holds its session: it is served (or finds it gone)
    // even when the final routine has begun meanwhile.
    return processRequest(d, parameterMap, origin, park);
}

TolvarineJsonMap *TolvarineSession_ProcessOrPark(const TolvarineJsonMap *parameterMap, const char *origin,
                                                 TolvarineSessionPark *park)
{
    return TolvarineSession_ProcessOrPark(TolvarineSession_processDispatcher(), parameterMap, origin, park);
}

TolvarineJsonMap *TolvarineSession_Process(const TolvarineJsonMap *parameterMap, const char *origin)
{
    return TolvarineSession_Process(TolvarineSession_processDispatcher(), parameterMap, origin);
}

bool TolvarineSession_tryProcess(const TolvarineJsonMap *parameterMap, const char *origin,
                                 TolvarineJsonMap **result)
{
    return TolvarineSession_tryProcess(TolvarineSession_processDispatcher(), parameterMap, origin, result);
}

// Kills the host of every session that still lives.
static void killRemainingHosts(TolvarineDispatcher &d) REQUIRES(d.tableLock)
{
    for (SessionSlot *slot = d.allSessions; slot != nullptr;) {
        holdsTableOf(d, slot);
        adapterHostKill(&slot->host);
        slot = slot->nextSession;
    }
}

// Waits on sessionGone until no session lives or deadline has passed;
// true when none lives.
static bool waitForNoSession(TolvarineDispatcher &d, std::chrono::steady_clock::time_point deadline)
    REQUIRES(d.tableLock)
{
    while (d.allSessions != nullptr) {
        if (!d.sessionGone.waitUntil(d.tableLock, deadline) && d.allSessions != nullptr)
            return false;
    }
    return true;
}

void TolvarineSession_Final(TolvarineDispatcher &d)
{
    lockTable(d);
    d.isClosing = true;
    d.finalDeadline.store(adapterFrameNow() + SESSION_FINAL_BUDGET_MS);
    printfColorLine("[TolvarineFinal] ", "Start release all adapters");
    // Earliest created first; each is ended here unless a request holds it,
    // which then ends it when its call is over.
    for (;;) {
        int index = TolvarineQueue_getQueue(d.Queue);
        if (index == -1)
            break;
        SessionSlot *slot = d.SessionList[index];
        bool isLast = detachLocked(d, index);
        unlockTable(d);
        if (isLast)
            finishDetached(slot);
        lockTable(d);
    }
    // Calls still in flight: their hosts are ended once the budget is spent,
    // and their requests then end the sessions.
    auto budgetEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(SESSION_FINAL_BUDGET_MS);
    if (!waitForNoSession(d, budgetEnd)) {
        killRemainingHosts(d);
        waitForNoSession(d, std::chrono::steady_clock::now() +
                                std::chrono::milliseconds(SESSION_FINAL_GRACE_MS));
    }
    // Adapters in this process that never came back: their copies go (once
    // the lock is free), the sessions stay with their threads. No session
    // opens any more, so no new copy can take one of these names meanwhile.
    std::vector<std::string> stuckCopies;
    for (SessionSlot *slot = d.allSessions; slot != nullptr;) {
        holdsTableOf(d, slot);
        if (slot->isCopyLoaded && !slot->isHosted) {
            printfColorWarningLine("Adapter still in a call, copy deleted: ", slot->adapterPath);
            try {
                stuckCopies.emplace_back(slot->adapterPath);
            } catch (const std::bad_alloc &) {
                printMemoryFail(kUnit, __LINE__);
            }
        }
        slot = slot->nextSession;
    }
    unlockTable(d);
    for (const std::string &copy : stuckCopies)
        unlink(copy.c_str());
}

void TolvarineSession_Final(void)
{
    TolvarineSession_Final(TolvarineSession_processDispatcher());
}

bool TolvarineSession_isIdle(TolvarineDispatcher &d)
{
    lockTable(d);
    bool isIdle = d.allSessions == nullptr;
    unlockTable(d);
    return isIdle;
}

bool TolvarineSession_isIdle(void)
{
    return TolvarineSession_isIdle(TolvarineSession_processDispatcher());
}

void TolvarineSession_freeSession(TolvarineDispatcher &d, int index)
{
    if (index < 0 || index >= SESSION_SLOT_COUNT)
        return;
    lockTable(d);
    SessionSlot *slot = d.SessionList[index];
    bool isLast = slot != nullptr && detachLocked(d, index);
    unlockTable(d);
    if (isLast)
        finishDetached(slot);
}

void TolvarineSession_freeSession(int index)
{
    TolvarineSession_freeSession(TolvarineSession_processDispatcher(), index);
}

void TolvarineSession_setIdleTimeoutMs(TolvarineDispatcher &d, int64_t milliseconds)
{
    d.idleTimeoutMs.store(milliseconds > 0 ? milliseconds : 0);
}

void TolvarineSession_setIdleTimeoutMs(int64_t milliseconds)
{
    TolvarineSession_setIdleTimeoutMs(TolvarineSession_processDispatcher(), milliseconds);
}

// Finishes sessions taken out of the table whose last reference the caller
// holds, one after the other.
static void finishAll(std::vector<SessionSlot *> *sessions)
{
    for (SessionSlot *slot : *sessions)
        finishDetached(slot);
    delete sessions;
}

int TolvarineSession_endIdleSessions(TolvarineDispatcher &d)
{
    int64_t idleMs = d.idleTimeoutMs.load();
    if (idleMs <= 0)
        return 0;
    std::vector<SessionSlot *> *idle = new (std::nothrow) std::vector<SessionSlot *>();
    if (idle == nullptr)
        return 0;
    int64_t now = adapterFrameNow();
    int released = 0;
    lockTable(d);
    for (int i = 0; i < SESSION_SLOT_COUNT && !d.isClosing.load(); i++) {
        SessionSlot *slot = d.SessionList[i];
        if (!isSlotTaken(slot))
            continue;
        holdsTableOf(d, slot);
        // Held by a request (waiting, in a call, or on its way): not idle.
        bool isFree = slot->references == 1;
        if (isFree) {
            MutexLock turn(slot->turnLock);
            isFree = slot->servingTicket == slot->nextTicket;
        }
        if (!isFree || now - slot->lastRequestMs.load() < idleMs)
            continue;
        std::string text = std::string(slot->sessionId) + " (" + slot->origin + ")";
        printLevelLine(CONSOLE_LEVEL_NOTICE, LINE_WARNING, "Session idle, released: ", text.c_str());
        try {
            idle->reserve(idle->size() + 1);
        } catch (const std::bad_alloc &) {
            break;
        }
        if (detachLocked(d, i))
            idle->push_back(slot);
        released++;
    }
    unlockTable(d);
    if (idle->empty()) {
        delete idle;
        return released;
    }
    // The release notices may take as long as an adapter call: not on the
    // caller's thread.
    runDetached("session-finish", [idle] { finishAll(idle); });
    return released;
}

int TolvarineSession_endDetachedHosts(TolvarineDispatcher &d)
{
    int64_t now = adapterFrameNow();
    int ended = 0;
    lockTable(d);
    for (SessionSlot *slot = d.allSessions; slot != nullptr;) {
        holdsTableOf(d, slot);
        if (slot->isDetached.load() && slot->isHosted && !slot->isHostEnded &&
            now - slot->detachedAtMs >= SESSION_DETACHED_HOST_GRACE_MS && adapterHostIsStarted(&slot->host)) {
            // Its call or its release notice has had its time: the host
            // goes, so that evicted and released sessions cannot pile up
            // hosts behind slow adapters.
            adapterHostKill(&slot->host);
            slot->isHostEnded = true;
            ended++;
        }
        slot = slot->nextSession;
    }
    unlockTable(d);
    if (ended > 0)
        printLevelLine(CONSOLE_LEVEL_NOTICE, LINE_WARNING,
                       "Hosts of ended sessions killed: ", std::to_string(ended).c_str());
    return ended;
}

int TolvarineSession_endDetachedHosts(void)
{
    return TolvarineSession_endDetachedHosts(TolvarineSession_processDispatcher());
}

int TolvarineSession_endIdleSessions(void)
{
    return TolvarineSession_endIdleSessions(TolvarineSession_processDispatcher());
}

void TolvarineSession_setRandomSource(TolvarineDispatcher &d, TolvarineSessionRandom source)
{
    d.random = source;
}

void TolvarineSession_setRandomSource(TolvarineSessionRandom source)
{
    TolvarineSession_setRandomSource(TolvarineSession_processDispatcher(), source);
}
