// TolvarineValue: the shared value store. Sixteen channels whose values are
// held sealed under a run-time key, each with an origin list and an idle timeout.
#pragma once

#include <cstdint>

#include "ResultCodes.h"
#include "util/ThreadSafety.h"
#include "value/TolvarineSite.h"

// Number of channels the store can hold at once.
#define VALUE_SLOT_COUNT 16

// The result codes of TolvarineValue_set_value (VALUE_RESULT_*) come from
// ResultCodes.h, made from util/result_codes.tsv.

// Live channels one site (TolvarineSite: the registrable domain of the
// storing origin) may hold at once, so that some always stay for others.
#define VALUE_SLOTS_PER_SITE 12

// A full table takes a slot from the site that holds the most only while
// it holds more than its fair share: VALUE_SLOT_COUNT divided by the sites
// holding slots, and never less than this.
#define VALUE_FAIR_SHARE_MIN 2

// A channel name whose value was taken from its site on a full table (or
// that went stale) stays that site's for this long: no other site creates
// it. At most VALUE_HELD_NAME_COUNT such names are remembered; a further one
// takes the place of the one remembered longest.
#define VALUE_HELD_NAME_MINUTES 60
#define VALUE_HELD_NAME_COUNT 16

// The sealing key's and the IV buffer's sizes.
#define VALUE_KEY_SIZE 32
#define VALUE_IV_SIZE 32

// One channel of the store. A slot is free when channel is null.
struct ValueSlot {
    char *channel;              // name as first stored (owned), or null
    char *domain_list;          // origin list of the last store (owned)
    int32_t timeout;            // idle lifetime in minutes; 0 = never expires
    int64_t expired_time;       // seconds since the epoch; 0 when timeout is 0
    unsigned char *sealedValue; // AES256_Encrypt_CBC of the value (owned)
    uint64_t sealedLength;      // bytes in sealedValue
    char *ownerSite;            // site of the origin that took the slot (owned)
    uint64_t lastUse;           // stamp of the last store or read; smallest = least recent
};

// A channel name whose value was taken from its site, and until when no
// other site may create it. A free record has a null channel.
struct ValueHeldName {
    char *channel;                  // owned, or null
    char site[TOLVARINE_SITE_SIZE]; // the site it was taken from
    int64_t until;                  // seconds since the epoch
};

// TolvarineValueClock: a source of the current time in seconds since the epoch.
typedef int64_t (*TolvarineValueClock)();

// TolvarineValueRandom: fills count bytes of buffer; false when the source
// cannot be read. getSecureRandom is the default.
typedef bool (*TolvarineValueRandom)(unsigned char *buffer, int count);

// TolvarineValueStore: one value store, with the lock that guards it. Every
// function below takes the lock for the whole of its work and holds no other
// lock meanwhile, so a caller needs none: the store is entered by one
// request at a time. The dispatcher holds the process's store
// (TolvarineSession.h); tests make their own. A store starts empty and
// without a sealing key (every store answers 61020 until an init); its
// destruction frees and wipes what it holds.
struct TolvarineValueStore {
    TolvarineValueStore() = default;
    ~TolvarineValueStore();
    TolvarineValueStore(const TolvarineValueStore &) = delete;
    TolvarineValueStore &operator=(const TolvarineValueStore &) = delete;

    Mutex lock;
    ValueSlot value_list[VALUE_SLOT_COUNT] GUARDED_BY(lock) = {};
    unsigned char TolvarineValue_AES_Key[VALUE_KEY_SIZE] GUARDED_BY(lock) = {};
    unsigned char TolvarineValue_AES_IV[VALUE_IV_SIZE] GUARDED_BY(lock) = {};
    // False until an init has drawn key and IV from the random source; a
    // store then refuses rather than seal under a key anyone could guess.
    bool hasSealingKey GUARDED_BY(lock) = false;
    // Names taken from their sites on a full table, held for them.
    ValueHeldName heldNames[VALUE_HELD_NAME_COUNT] GUARDED_BY(lock) = {};
    // Stamps of use: a store or a successful read gives its slot the next
    // one, so the smallest stamp is the least recently used slot.
    uint64_t useCount GUARDED_BY(lock) = 0;
    TolvarineValueClock clock GUARDED_BY(lock) = nullptr;   // null: time()
    TolvarineValueRandom random GUARDED_BY(lock) = nullptr; // null: getSecureRandom
};

// The functions without a store argument work on the process's store: the
// one TolvarineValue_setProcessStore named last, or, before any was named,
// one the unit makes on first use and never frees.

// TolvarineValue_setProcessStore: makes store (borrowed; it must outlive
// every later call) the process's store; null goes back to the unit's own.
// The dispatcher names its store when it becomes the process's dispatcher.
void TolvarineValue_setProcessStore(TolvarineValueStore *store);

// TolvarineValue_processStore: the process's store.
TolvarineValueStore &TolvarineValue_processStore();

// TolvarineValue_init: draws a new sealing key and IV from the random source
// and frees and clears all 16 slots and the held names. If the random
// source cannot be read, prints the warning "TolvarineValue: " "Random source unavailable" and
// every later store answers 61020 until an init succeeds.
void TolvarineValue_init();
void TolvarineValue_init(TolvarineValueStore &store) EXCLUDES(store.lock);

// TolvarineValue_init: frees the slot's channel, domain list and sealed
// value and sets every field to null or 0. An index outside 0..15 does
// nothing.
void TolvarineValue_init(int index);
void TolvarineValue_init(TolvarineValueStore &store, int index) EXCLUDES(store.lock);

// TolvarineValue_set_value: stores value under channel (case ignored; a slot
// keeps the case of its first store) readable by the origins of domain_list
// for timeout minutes after each read (0 = no expiry), for a page of the
// given origin (the request's Origin header; empty when absent). All texts
// are read only and copied.
// A channel that holds a live value (no expiry, or not yet expired) takes a
// new store only from an origin that passes its current domain list, by the
// check a read makes; it keeps the site that took it. A free slot and a
// reclaimed one go to whoever stores, and the storing origin's site
// (TolvarineSite_ofOrigin) becomes the slot's owner: one site owns at most
// VALUE_SLOTS_PER_SITE live channels. A stale channel goes to its own site
// at once and to another site VALUE_HELD_NAME_MINUTES after it went stale.
// A new channel on a full table takes the slot that has been stale longest;
// else the least recently used slot of the site that holds the most slots,
// when that site holds more than its fair share (VALUE_SLOT_COUNT divided
// by the sites holding slots, at least VALUE_FAIR_SHARE_MIN) or is the
// storing site itself. The name of the value so taken is held for its site
// for VALUE_HELD_NAME_MINUTES (a stale one's: after it went stale).
// Returns 0 on success; 61005 for a null channel, domain_list, value or
// origin (each prints the null-parameter warning) or a negative timeout
// (silent); 61021 with the warning "TolvarineValue: " "Channel held by other
// origins" when the channel is live and the origin is not on its list, or
// the name is held for another site; 61019 with the warning
// "TolvarineValue: " "Full" when the site already owns VALUE_SLOTS_PER_SITE
// live channels and asks for another, or when the table is full and no slot
// may be taken; 61020 when the
// value cannot be sealed ("TolvarineValue: " "Encrypt Error") or the copies
// cannot be made (memory lines). On any failure the store is as it was
// before the call: everything a slot will own is made before any slot is
// touched.
int32_t TolvarineValue_set_value(const char *channel, const char *domain_list, int32_t timeout,
                                 const char *value, const char *origin);
int32_t TolvarineValue_set_value(TolvarineValueStore &store, const char *channel, const char *domain_list,
                                 int32_t timeout, const char *value, const char *origin) EXCLUDES(store.lock);

// TolvarineValue_get_value: reads channel for a page of the given origin
// (the request's Origin header; empty when absent).
// Returns a new text the caller frees with free(): the stored value, or the
// empty text when the channel is missing, the origin is refused or the value
// is stale (a successful read restarts the idle time). Null arguments print
// the null-parameter warning ("channel", "domain") and give the empty text.
// Returns null only when memory runs out or the value cannot be opened,
// after printing the memory lines.
char *TolvarineValue_get_value(const char *channel, const char *origin);
char *TolvarineValue_get_value(TolvarineValueStore &store, const char *channel, const char *origin)
    EXCLUDES(store.lock);

// TolvarineValue_setClock: makes the store read "now" from clock; null
// restores the system clock (time()). Meant for tests.
void TolvarineValue_setClock(TolvarineValueClock clock);
void TolvarineValue_setClock(TolvarineValueStore &store, TolvarineValueClock clock) EXCLUDES(store.lock);

// TolvarineValue_setRandomSource: makes the next TolvarineValue_init draw
// its key and IV from source; null restores getSecureRandom. Meant for tests.
void TolvarineValue_setRandomSource(TolvarineValueRandom source);
void TolvarineValue_setRandomSource(TolvarineValueStore &store, TolvarineValueRandom source)
    EXCLUDES(store.lock);

// TolvarineValue_getSlot: a borrowed view of slot index, valid until the
// next store or init; null for an index outside 0..15. Read it only while
// no other thread uses the store (meant for tests).
const ValueSlot *TolvarineValue_getSlot(int index);
const ValueSlot *TolvarineValue_getSlot(TolvarineValueStore &store, int index);
