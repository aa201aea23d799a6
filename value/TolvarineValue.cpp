// TolvarineValue: sixteen sealed channels with an origin list and an idle
// timeout each; the values live only as ciphertext under a run-time key.
#include "value/TolvarineValue.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "crypto/AES.h"
#include "util/Tool.h"
#include "value/checkURL.h"

static const char kUnit[] = "TolvarineValue";

#define VALUE_KEY_SIZE 32
#define VALUE_IV_SIZE 32

static ValueSlot value_list[VALUE_SLOT_COUNT];
static unsigned char TolvarineValue_AES_Key[VALUE_KEY_SIZE];
static unsigned char TolvarineValue_AES_IV[VALUE_IV_SIZE];
// False until an init has drawn key and IV from the random source; a store
// then refuses rather than seal under a key anyone could guess.
static bool hasSealingKey = false;

static int64_t systemClock()
{
    return static_cast<int64_t>(time(nullptr));
}

static bool systemRandom(unsigned char *buffer, int count)
{
    return getSecureRandom(buffer, count);
}

static TolvarineValueClock currentClock = systemClock;
static TolvarineValueRandom randomSource = systemRandom;

// now + minutes * 60 in 64 bits; a sum past the range stays at the top
// instead of wrapping into the past.
static int64_t expiryAfter(int64_t now, int32_t minutes)
{
    int64_t span = static_cast<int64_t>(minutes) * 60;
    if (span > 0 && now > INT64_MAX - span)
        return INT64_MAX;
    return now + span;
}

static ValueSlot *findChannel(const char *channel)
{
    for (ValueSlot &slot : value_list) {
        if (slot.channel != nullptr && strcasecmp(slot.channel, channel) == 0)
            return &slot;
    }
    return nullptr;
}

static ValueSlot *findFreeSlot()
{
    for (ValueSlot &slot : value_list) {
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
static int countOwnedBy(const char *host, int64_t now)
{
    int count = 0;
    for (const ValueSlot &slot : value_list) {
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

// A full table gives up every slot that is stale at now or has no expiry
// (expired_time 0); the new value takes the highest-numbered of them.
static ValueSlot *reclaimSlot(int64_t now)
{
    int landing = -1;
    for (int i = 0; i < VALUE_SLOT_COUNT; i++) {
        if (value_list[i].expired_time < now) {
            TolvarineValue_init(i);
            landing = i;
        }
    }
    return landing < 0 ? nullptr : &value_list[landing];
}

void TolvarineValue_init()
{
    bool hasKey = randomSource(TolvarineValue_AES_Key, VALUE_KEY_SIZE);
    bool hasIV = randomSource(TolvarineValue_AES_IV, VALUE_IV_SIZE);

    hasSealingKey = hasKey && hasIV;
    if (!hasSealingKey) {
        explicit_bzero(TolvarineValue_AES_Key, sizeof TolvarineValue_AES_Key);
        explicit_bzero(TolvarineValue_AES_IV, sizeof TolvarineValue_AES_IV);
        printfColorWarningLine("TolvarineValue: ", "Random source unavailable");
    }
    for (int i = 0; i < VALUE_SLOT_COUNT; i++)
        TolvarineValue_init(i);
}

void TolvarineValue_init(int index)
{
    if (index < 0 || index >= VALUE_SLOT_COUNT)
        return;
    ValueSlot *slot = &value_list[index];
    free(slot->channel);
    free(slot->domain_list);
    freeWiped(slot->sealedValue, slot->sealedLength);
    free(slot->ownerHost);
    *slot = ValueSlot{nullptr, nullptr, 0, 0, nullptr, 0, nullptr};
}

int32_t TolvarineValue_set_value(const char *channel, const char *domain_list, int32_t timeout,
                                 const char *value, const char *origin)
{
    unsigned char *sealed = nullptr;
    uint64_t sealedLength = 0;
    char *channelCopy = nullptr;
    char *listCopy = nullptr;
    char *host = nullptr;
    ValueSlot *slot = nullptr;
    int64_t now = 0;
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
    if (!hasSealingKey) {
        printfColorWarningLine("TolvarineValue: ", "Encrypt Error");
        return VALUE_RESULT_SEAL_FAIL;
    }

    // Everything the slot will own is made before any slot is touched, so a
    // failure leaves the store as it was.
    sealed = AES256_Encrypt_CBC(value, TolvarineValue_AES_Key, TolvarineValue_AES_IV, &sealedLength);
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

    now = currentClock();
    slot = findChannel(channel);
    if (slot != nullptr && isLive(*slot, now)) {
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
        if (countOwnedBy(host, now) >= VALUE_SLOTS_PER_ORIGIN) {
            printfColorWarningLine("TolvarineValue: ", "Full");
            code = VALUE_RESULT_FULL;
            goto done;
        }
        if (slot == nullptr)
            slot = findFreeSlot();
        if (slot == nullptr)
            slot = reclaimSlot(now);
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
    slot->expired_time = timeout == 0 ? 0 : expiryAfter(now, timeout);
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

char *TolvarineValue_get_value(const char *channel, const char *origin)
{
    char *result = nullptr;
    ValueSlot *slot = nullptr;
    UnlockList unlockList{}; // the slot's list, compiled for this read alone
    int64_t now = 0;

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
    slot = findChannel(channel);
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
        now = currentClock();
        printfColorLine("TolvarineValue current_time: ", static_cast<int32_t>(now));
        if (slot->expired_time < now) {
            printfColorWarningLine("TolvarineValue: ", "Timeout");
            printfColorWarningLine("TolvarineValue expired_time: ", static_cast<int32_t>(slot->expired_time));
            goto done;
        }
        slot->expired_time = expiryAfter(now, slot->timeout);
        printfColorLine("TolvarineValue update expired_time: ", static_cast<int32_t>(slot->expired_time));
    } else {
        printfColorLine("TolvarineValue: ", "No expired time");
    }

    free(result);
    result = nullptr;
    if (slot->sealedValue != nullptr)
        result = AES256_Decrypt_CBC(slot->sealedValue, slot->sealedLength, TolvarineValue_AES_Key,
                                    TolvarineValue_AES_IV);
    if (result == nullptr)
        printMemoryFail(kUnit, __LINE__);
done:
    freeCheckURL(&unlockList);
    return result;
}

void TolvarineValue_setClock(TolvarineValueClock clock)
{
    currentClock = clock != nullptr ? clock : systemClock;
}

void TolvarineValue_setRandomSource(TolvarineValueRandom source)
{
    randomSource = source != nullptr ? source : systemRandom;
}

const ValueSlot *TolvarineValue_getSlot(int index)
{
    if (index < 0 || index >= VALUE_SLOT_COUNT)
        return nullptr;
    return &value_list[index];
}
