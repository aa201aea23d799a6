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

// Live slots taken by the origin of host.
static int countOwnedBy(const TolvarineValueStore &store, const char *host, int64_t now) REQUIRES(store.lock)
{
    int count = 0;
    for (const ValueSlot &slot : store.value_list) {
        if (isLive(slot, now) && slot.ownerHost != nullptr && strcmp(slot.ownerHost, host) == 0)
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
    free(slot->ownerHost);
    *slot = ValueSlot{nullptr, nullptr, 0, 0, nullptr, 0, nullptr};
}

// A full table gives up every slot that is stale at now or has no expiry
// (expired_time 0); the new value takes the highest-numbered of them.
static ValueSlot *reclaimSlot(TolvarineValueStore &store, int64_t now) REQUIRES(store.lock)
{
    int landing = -1;
    for (int i = 0; i < VALUE_SLOT_COUNT; i++) {
        if (store.value_list[i].expired_time < now) {
            clearSlot(&store.value_list[i]);
            landing = i;
        }
    }
    return landing < 0 ? nullptr : &store.value_list[landing];
}

TolvarineValueStore::~TolvarineValueStore()
{
    // Nobody else uses a store that is being destroyed.
    for (ValueSlot &slot : value_list)
        clearSlot(&slot);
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
}

void TolvarineValue_init()
{
    TolvarineValue_init(TolvarineValue_processStore());
}

void TolvarineValue_init(TolvarineValueStore &store, int index)
{
    if (index < 0 || index >= VALUE_SLOT_COUNT)
        return;
    MutexLock held(store.lock);
    clearSlot(&store.value_list[index]);
}

void TolvarineValue_init(int index)
{
    TolvarineValue_init(TolvarineValue_processStore(), index);
}

// TolvarineValue_set_value's work, with the store's lock held.
static int32_t setValueLocked(TolvarineValueStore &store, const char *channel, const char *domain_list,
                              int32_t timeout, const char *value, const char *origin) REQUIRES(store.lock)
{
    unsigned char *sealed = nullptr;
    uint64_t sealedLength = 0;
    char *channelCopy = nullptr;
    char *listCopy = nullptr;
    char *host = nullptr;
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
    host = reduceToHost(origin);
    if (channelCopy == nullptr || listCopy == nullptr || host == nullptr) {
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
    } else {
        // A channel taken anew counts against its origin's share, so no
        // single origin can fill the whole table.
        if (countOwnedBy(store, host, current) >= VALUE_SLOTS_PER_ORIGIN) {
            printfColorWarningLine("TolvarineValue: ", "Full");
            code = VALUE_RESULT_FULL;
            goto done;
        }
        if (slot == nullptr)
            slot = findFreeSlot(store);
        if (slot == nullptr)
            slot = reclaimSlot(store, current);
        if (slot == nullptr) {
            printfColorWarningLine("TolvarineValue: ", "Full");
            code = VALUE_RESULT_FULL;
            goto done;
        }
        free(slot->ownerHost);
        slot->ownerHost = host;
        host = nullptr;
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
    sealed = nullptr;
    code = VALUE_RESULT_OK;
done:
    free(channelCopy);
    free(listCopy);
    free(host);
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
    MutexLock held(store.lock);
    return setValueLocked(store, channel, domain_list, timeout, value, origin);
}

int32_t TolvarineValue_set_value(const char *channel, const char *domain_list, int32_t timeout,
                                 const char *value, const char *origin)
{
    return TolvarineValue_set_value(TolvarineValue_processStore(), channel, domain_list, timeout, value,
                                    origin);
}

char *TolvarineValue_get_value(TolvarineValueStore &store, const char *channel, const char *origin)
{
    MutexLock held(store.lock);
    return getValueLocked(store, channel, origin);
}

char *TolvarineValue_get_value(const char *channel, const char *origin)
{
    return TolvarineValue_get_value(TolvarineValue_processStore(), channel, origin);
}

void TolvarineValue_setClock(TolvarineValueStore &store, TolvarineValueClock clock)
{
    MutexLock held(store.lock);
    store.clock = clock;
}

void TolvarineValue_setClock(TolvarineValueClock clock)
{
    TolvarineValue_setClock(TolvarineValue_processStore(), clock);
}

void TolvarineValue_setRandomSource(TolvarineValueStore &store, TolvarineValueRandom source)
{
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
