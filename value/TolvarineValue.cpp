// TolvarineValue: sixteen sealed channels with an origin list and an idle
// timeout each; the values live only as ciphertext under a run-time key.
#include "value/TolvarineValue.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "crypto/AES.h"
#include "util/Tool.h"
#include "value/TolvarineSite.h"
#include "value/checkURL.h"

static const char kUnit[] = "TolvarineValue";

// The store named by TolvarineValue_setProcessStore; null: the unit's own.
static std::atomic<TolvarineValueStore *> processStore{nullptr};

static int64_t readClock(const TolvarineValueStore &store) REQUIRES(store.lock)
{
    return store.clock != nullptr ? store.clock() : static_cast<int64_t>(time(nullptr));
}

static bool drawRandom(const TolvarineValueStore &store, unsigned char *buffer, int count)
    REQUIRES(store.lock)
{
    return store.random != nullptr ? store.random(buffer, count) : getSecureRandom(buffer, count);
}

// now + minutes * 60 in 64 bits; a sum past the range stays at the top
// instead of wrapping into the past.
static int64_t expiryAfter(int64_t now, int32_t minutes)
{
    int64_t span = static_cast<int64_t>(minutes) * 60;
    if (span > 0 && now > INT64_MAX - span)
        return INT64_MAX;
    return now + span;
}

static ValueSlot *findChannel(TolvarineValueStore &store, const char *channel) REQUIRES(store.lock)
{
    for (ValueSlot &slot : store.value_list) {
        if (slot.channel != nullptr && strcasecmp(slot.channel, channel) == 0)
            return &slot;
    }
    return nullptr;
}

static ValueSlot *findFreeSlot(TolvarineValueStore &store) REQUIRES(store.lock)
{
    for (ValueSlot &slot : store.value_list) {
        if (slot.channel == nullptr)
            return &slot;
    }
    return nullptr;
}

// A slot holds a live value when it never expires or its time has not run
// out; a stale one is free for anyone to store into.
static bool isLive(const ValueSlot &slot, int64_t now)
{
    return slot.channel != nullptr && (slot.expired_time == 0 || slot.expired_time >= now);
}

// Live slots taken by site.
static int countOwnedBy(const TolvarineValueStore &store, const char *site, int64_t now) REQUIRES(store.lock)
{
    int count = 0;
    for (const ValueSlot &slot : store.value_list) {
        if (isLive(slot, now) && slot.ownerSite != nullptr && strcmp(slot.ownerSite, site) == 0)
            count++;
    }
    return count;
}

// Whether origin may replace the live value of slot: the read's own check
// against the slot's current list.
static bool isListedFor(const ValueSlot &slot, const char *origin)
{
    UnlockList unlockList{};
    setUnlockURL(&unlockList, slot.domain_list);
    bool isListed = checkDomain(&unlockList, origin);
    freeCheckURL(&unlockList);
    return isListed;
}

// Frees what slot owns and clears it.
static void clearSlot(ValueSlot *slot)
{
    free(slot->channel);
    free(slot->domain_list);
    freeWiped(slot->sealedValue, slot->sealedLength);
    free(slot->ownerSite);
    *slot = ValueSlot{};
}

// --- names held for the site they were taken from ------------------------

static void forgetHeldName(ValueHeldName *held)
{
    free(held->channel);
    *held = ValueHeldName{};
}

static ValueHeldName *findHeldName(TolvarineValueStore &store, const char *channel, int64_t now)
    REQUIRES(store.lock)
{
    for (ValueHeldName &held : store.heldNames) {
        if (held.channel != nullptr && held.until < now)
            forgetHeldName(&held);
        if (held.channel != nullptr && strcasecmp(held.channel, channel) == 0)
            return &held;
    }
    return nullptr;
}

// Remembers that slot's channel was taken from its site at now (a stale
// one's: when it went stale): in its own record if it has one, else a free
// one, else in place of the one held longest. The slot's channel text moves
// into the record.
static void holdName(TolvarineValueStore &store, ValueSlot *slot, int64_t now) REQUIRES(store.lock)
{
    if (slot->channel == nullptr || slot->ownerSite == nullptr)
        return;
    // A stale value's name is held from when it went stale, as it was while
    // its slot stayed; one whose hold is over is not remembered.
    int64_t until = expiryAfter(isLive(*slot, now) ? now : slot->expired_time, VALUE_HELD_NAME_MINUTES);
    if (until < now)
        return;
    ValueHeldName *place = findHeldName(store, slot->channel, now);
    for (ValueHeldName &held : store.heldNames) {
        if (place != nullptr)
            break;
        if (held.channel == nullptr)
            place = &held;
    }
    if (place == nullptr) {
        place = &store.heldNames[0];
        for (ValueHeldName &held : store.heldNames) {
            if (held.until < place->until)
                place = &held;
        }
    }
    forgetHeldName(place);
    place->channel = slot->channel;
    slot->channel = nullptr;
    ArrayCopy(place->site, sizeof(place->site), slot->ownerSite);
    place->until = until;
}

// Whether site may create channel (no slot holds it): not for
// VALUE_HELD_NAME_MINUTES after it was taken from another site. Its own site
// gets it back, and the record is forgotten.
static bool mayCreate(TolvarineValueStore &store, const char *channel, const char *site, int64_t now)
    REQUIRES(store.lock)
{
    ValueHeldName *held = findHeldName(store, channel, now);
    if (held == nullptr)
        return true;
    if (strcmp(held->site, site) != 0)
        return false;
    forgetHeldName(held);
    return true;
}

// --- the full table -------------------------------------------------------

// Clears slot for a store of another channel; its name stays held for its
// site.
static ValueSlot *reclaimInto(TolvarineValueStore &store, ValueSlot *slot, int64_t now) REQUIRES(store.lock)
{
    holdName(store, slot, now);
    clearSlot(slot);
    return slot;
}

// The slots site holds, live or not, and into *oldest the least recently
// used of them (null when it holds none).
static int countHeldBy(TolvarineValueStore &store, const char *site, ValueSlot **oldest) REQUIRES(store.lock)
{
    int count = 0;
    *oldest = nullptr;
    for (ValueSlot &slot : store.value_list) {
        if (slot.ownerSite != nullptr && strcmp(slot.ownerSite, site) == 0) {
            count++;
            if (*oldest == nullptr || slot.lastUse < (*oldest)->lastUse)
                *oldest = &slot;
        }
    }
    return count;
}

// The slot a store of a new channel by site takes on a full table: the slot
// stale longest; otherwise the least recently used slot of the site that
// holds the most, when that site holds more than its fair share
// (VALUE_SLOT_COUNT divided by the sites holding slots, at least
// VALUE_FAIR_SHARE_MIN) or is the storing site itself. Null when none may be
// taken. A site at or under its fair share never loses a channel to
// another's store, so a page's one channel stays its own.
static ValueSlot *reclaimSlot(TolvarineValueStore &store, const char *site, int64_t now) REQUIRES(store.lock)
{
    ValueSlot *stalest = nullptr;
    for (ValueSlot &slot : store.value_list) {
        if (!isLive(slot, now) && (stalest == nullptr || slot.expired_time < stalest->expired_time))
            stalest = &slot;
    }
    if (stalest != nullptr)
        return reclaimInto(store, stalest, now);

    // The sites holding slots, each counted at its least recently used
    // slot, and the largest holder: on a tie the storing site, else the one
    // whose least recent use is oldest.
    int sites = 0;
    int largestCount = 0;
    ValueSlot *largestOldest = nullptr; // its ownerSite is the largest holder
    for (ValueSlot &slot : store.value_list) {
        if (slot.ownerSite == nullptr)
            continue;
        ValueSlot *oldest = nullptr;
        int count = countHeldBy(store, slot.ownerSite, &oldest);
        if (oldest != &slot)
            continue;
        sites++;
        bool isBetter = count > largestCount;
        if (count == largestCount && largestOldest != nullptr && strcmp(largestOldest->ownerSite, site) != 0)
            isBetter = strcmp(slot.ownerSite, site) == 0 || slot.lastUse < largestOldest->lastUse;
        if (isBetter) {
            largestCount = count;
            largestOldest = &slot;
        }
    }
    if (largestOldest == nullptr)
        return nullptr;
    int fairShare = VALUE_SLOT_COUNT / sites;
    if (fairShare < VALUE_FAIR_SHARE_MIN)
        fairShare = VALUE_FAIR_SHARE_MIN;
    if (largestCount <= fairShare && strcmp(largestOldest->ownerSite, site) != 0)
        return nullptr;
    return reclaimInto(store, largestOldest, now);
}

TolvarineValueStore::~TolvarineValueStore()
{
    // Nobody else uses a store that is being destroyed.
    for (ValueSlot &slot : value_list)
        clearSlot(&slot);
    for (ValueHeldName &held : heldNames)
        forgetHeldName(&held);
    explicit_bzero(TolvarineValue_AES_Key, sizeof TolvarineValue_AES_Key);
    explicit_bzero(TolvarineValue_AES_IV, sizeof TolvarineValue_AES_IV);
}

void TolvarineValue_setProcessStore(TolvarineValueStore *store)
{
    processStore.store(store);
}

TolvarineValueStore &TolvarineValue_processStore()
{
    TolvarineValueStore *store = processStore.load();
    if (store != nullptr)
        return *store;
    // Made on first use, never freed: a thread may still be in it at exit.
    static TolvarineValueStore *const own = new TolvarineValueStore();
    return *own;
}

void TolvarineValue_init(TolvarineValueStore &store)
{
    HeldLinesScope lines; // printed once the lock is free
    MutexLock held(store.lock);
    bool hasKey = drawRandom(store, store.TolvarineValue_AES_Key, VALUE_KEY_SIZE);
    bool hasIV = drawRandom(store, store.TolvarineValue_AES_IV, VALUE_IV_SIZE);

    store.hasSealingKey = hasKey && hasIV;
    if (!store.hasSealingKey) {
        explicit_bzero(store.TolvarineValue_AES_Key, sizeof store.TolvarineValue_AES_Key);
        explicit_bzero(store.TolvarineValue_AES_IV, sizeof store.TolvarineValue_AES_IV);
        printfColorWarningLine("TolvarineValue: ", "Random source unavailable");
    }
    for (ValueSlot &slot : store.value_list)
        clearSlot(&slot);
    for (ValueHeldName &held : store.heldNames)
        forgetHeldName(&held);
    store.useCount = 0;
}

void TolvarineValue_init()
{
    TolvarineValue_init(TolvarineValue_processStore());
}

void TolvarineValue_init(TolvarineValueStore &store, int index)
{
    if (index < 0 || index >= VALUE_SLOT_COUNT)
        return;
    HeldLinesScope lines; // printed once the lock is free
    MutexLock held(store.lock);
    clearSlot(&store.value_list[index]);
}

void TolvarineValue_init(int index)
{
    TolvarineValue_init(TolvarineValue_processStore(), index);
}

// TolvarineValue_set_value's work, with the store's lock held; site is
// origin's (TolvarineSite_ofOrigin).
static int32_t setValueLocked(TolvarineValueStore &store, const char *channel, const char *domain_list,
                              int32_t timeout, const char *value, const char *origin, const char *site)
    REQUIRES(store.lock)
{
    unsigned char *sealed = nullptr;
    uint64_t sealedLength = 0;
    char *channelCopy = nullptr;
    char *listCopy = nullptr;
    char *siteCopy = nullptr;
    ValueSlot *slot = nullptr;
    int64_t current = 0;
    int32_t code = VALUE_RESULT_SEAL_FAIL;

    if (channel == nullptr) {
        printNullParameter("channel", kUnit, __LINE__);
        return VALUE_RESULT_BAD_PARAMETER;
    }
    if (domain_list == nullptr) {
        printNullParameter("domain_list", kUnit, __LINE__);
        return VALUE_RESULT_BAD_PARAMETER;
    }
    if (timeout < 0)
        return VALUE_RESULT_BAD_PARAMETER;
    if (value == nullptr) {
        printNullParameter("value", kUnit, __LINE__);
        return VALUE_RESULT_BAD_PARAMETER;
    }
    if (origin == nullptr) {
        printNullParameter("origin", kUnit, __LINE__);
        return VALUE_RESULT_BAD_PARAMETER;
    }
    if (!store.hasSealingKey) {
        printfColorWarningLine("TolvarineValue: ", "Encrypt Error");
        return VALUE_RESULT_SEAL_FAIL;
    }

    // Everything the slot will own is made before any slot is touched, so a
    // failure leaves the store as it was.
    sealed =
        AES256_Encrypt_CBC(value, store.TolvarineValue_AES_Key, store.TolvarineValue_AES_IV, &sealedLength);
    if (sealed == nullptr) {
        printfColorWarningLine("TolvarineValue: ", "Encrypt Error");
        goto done;
    }
    channelCopy = newMem(channel);
    listCopy = newMem(domain_list);
    siteCopy = newMem(site);
    if (channelCopy == nullptr || listCopy == nullptr || siteCopy == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }

    current = readClock(store);
    slot = findChannel(store, channel);
    if (slot != nullptr && isLive(*slot, current)) {
        // Only the origins a live channel names may change it; otherwise a
        // page could put its own list on another page's channel and read
        // what that page stores next.
        if (!isListedFor(*slot, origin)) {
            printfColorWarningLine("TolvarineValue: ", "Channel held by other origins");
            code = VALUE_RESULT_HELD;
            goto done;
        }
    } else if (slot != nullptr && strcmp(slot->ownerSite != nullptr ? slot->ownerSite : "", site) != 0 &&
               slot->expired_time >= current - VALUE_HELD_NAME_MINUTES * 60) {
        // A stale channel stays its site's for a while, as a taken name
        // does: its pages may come back to it and must not read a value
        // another site put there.
        printfColorWarningLine("TolvarineValue: ", "Channel held by other origins");
        code = VALUE_RESULT_HELD;
        goto done;
    } else {
        // A channel taken anew counts against its site's share, so no
        // single site can fill the whole table.
        if (countOwnedBy(store, site, current) >= VALUE_SLOTS_PER_SITE) {
            printfColorWarningLine("TolvarineValue: ", "Full");
            code = VALUE_RESULT_FULL;
            goto done;
        }
        if (slot == nullptr && !mayCreate(store, channel, site, current)) {
            printfColorWarningLine("TolvarineValue: ", "Channel held by other origins");
            code = VALUE_RESULT_HELD;
            goto done;
        }
        if (slot == nullptr)
            slot = findFreeSlot(store);
        if (slot == nullptr)
            slot = reclaimSlot(store, site, current);
        if (slot == nullptr) {
            printfColorWarningLine("TolvarineValue: ", "Full");
            code = VALUE_RESULT_FULL;
            goto done;
        }
        free(slot->ownerSite);
        slot->ownerSite = siteCopy;
        siteCopy = nullptr;
    }

    if (slot->channel == nullptr) {
        slot->channel = channelCopy;
        channelCopy = nullptr;
    }
    free(slot->domain_list);
    slot->domain_list = listCopy;
    listCopy = nullptr;
    slot->timeout = timeout;
    slot->expired_time = timeout == 0 ? 0 : expiryAfter(current, timeout);
    freeWiped(slot->sealedValue, slot->sealedLength);
    slot->sealedValue = sealed;
    slot->sealedLength = sealedLength;
    slot->lastUse = ++store.useCount;
    sealed = nullptr;
    code = VALUE_RESULT_OK;
done:
    free(channelCopy);
    free(listCopy);
    free(siteCopy);
    freeWiped(sealed, sealedLength);
    return code;
}

// TolvarineValue_get_value's work, with the store's lock held.
static char *getValueLocked(TolvarineValueStore &store, const char *channel, const char *origin)
    REQUIRES(store.lock)
{
    char *result = nullptr;
    ValueSlot *slot = nullptr;
    UnlockList unlockList{}; // the slot's list, compiled for this read alone
    int64_t current = 0;

    result = newMem("");
    if (result == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        goto done;
    }
    if (channel == nullptr) {
        printNullParameter("channel", kUnit, __LINE__);
        goto done;
    }
    if (origin == nullptr) {
        printNullParameter("domain", kUnit, __LINE__);
        goto done;
    }
    slot = findChannel(store, channel);
    if (slot == nullptr) {
        printfColorWarningLine("TolvarineValue no current channel", channel);
        goto done;
    }

    // A refused origin learns nothing, not even whether the value is stale,
    // and leaves the idle time alone.
    setUnlockURL(&unlockList, slot->domain_list);
    if (!checkDomain(&unlockList, origin))
        goto done;

    if (slot->expired_time != 0) {
        current = readClock(store);
        printfColorLine("TolvarineValue current_time: ", static_cast<int32_t>(current));
        if (slot->expired_time < current) {
            printfColorWarningLine("TolvarineValue: ", "Timeout");
            printfColorWarningLine("TolvarineValue expired_time: ", static_cast<int32_t>(slot->expired_time));
            goto done;
        }
        slot->expired_time = expiryAfter(current, slot->timeout);
        printfColorLine("TolvarineValue update expired_time: ", static_cast<int32_t>(slot->expired_time));
    } else {
        printfColorLine("TolvarineValue: ", "No expired time");
    }
    slot->lastUse = ++store.useCount;

    free(result);
    result = nullptr;
    if (slot->sealedValue != nullptr)
        result = AES256_Decrypt_CBC(slot->sealedValue, slot->sealedLength, store.TolvarineValue_AES_Key,
                                    store.TolvarineValue_AES_IV);
    if (result == nullptr)
        printMemoryFail(kUnit, __LINE__);
done:
    freeCheckURL(&unlockList);
    return result;
}

int32_t TolvarineValue_set_value(TolvarineValueStore &store, const char *channel, const char *domain_list,
                                 int32_t timeout, const char *value, const char *origin)
{
    // The site is found before the store's lock is taken: the site cache
    // has a lock of its own, and a store holds no other lock.
    char site[TOLVARINE_SITE_SIZE];
    TolvarineSite_ofOrigin(origin, site);
    HeldLinesScope lines; // printed once the lock is free
    MutexLock held(store.lock);
    return setValueLocked(store, channel, domain_list, timeout, value, origin, site);
}

int32_t TolvarineValue_set_value(const char *channel, const char *domain_list, int32_t timeout,
                                 const char *value, const char *origin)
{
    return TolvarineValue_set_value(TolvarineValue_processStore(), channel, domain_list, timeout, value,
                                    origin);
}

char *TolvarineValue_get_value(TolvarineValueStore &store, const char *channel, const char *origin)
{
    HeldLinesScope lines; // printed once the lock is free
    MutexLock held(store.lock);
    return getValueLocked(store, channel, origin);
}

char *TolvarineValue_get_value(const char *channel, const char *origin)
{
    return TolvarineValue_get_value(TolvarineValue_processStore(), channel, origin);
}

void TolvarineValue_setClock(TolvarineValueStore &store, TolvarineValueClock clock)
{
    HeldLinesScope lines; // printed once the lock is free
    MutexLock held(store.lock);
    store.clock = clock;
}

void TolvarineValue_setClock(TolvarineValueClock clock)
{
    TolvarineValue_setClock(TolvarineValue_processStore(), clock);
}

void TolvarineValue_setRandomSource(TolvarineValueStore &store, TolvarineValueRandom source)
{
    HeldLinesScope lines; // printed once the lock is free
    MutexLock held(store.lock);
    store.random = source;
}

void TolvarineValue_setRandomSource(TolvarineValueRandom source)
{
    TolvarineValue_setRandomSource(TolvarineValue_processStore(), source);
}

// The view is for tests, read while nobody else uses the store; handing
// out a guarded slot is what it is for.
const ValueSlot *TolvarineValue_getSlot(TolvarineValueStore &store, int index) NO_THREAD_SAFETY_ANALYSIS
{
    if (index < 0 || index >= VALUE_SLOT_COUNT)
        return nullptr;
    return &store.value_list[index];
}

const ValueSlot *TolvarineValue_getSlot(int index)
{
    return TolvarineValue_getSlot(TolvarineValue_processStore(), index);
}
