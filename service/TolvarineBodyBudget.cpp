#include "service/TolvarineBodyBudget.h"

#include <string.h>

// A site's name as the entries keep it: its words, zero-padded, and a tag
// (hash and length, never 0) compared first.
struct SiteKey {
    uint64_t tag;
    size_t wordCount; // the words that hold the name and its terminating zero
    uint64_t words[TOLVARINE_SITE_WORDS];
};

static void makeSiteKey(const char *site, SiteKey *key)
{
    size_t length = strnlen(site, TOLVARINE_SITE_SIZE - 1);
    key->wordCount = length / 8 + 1;
    memset(key->words, 0, key->wordCount * sizeof(key->words[0]));
    memcpy(key->words, site, length);
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (size_t i = 0; i < length; i++)
        hash = (hash ^ static_cast<unsigned char>(site[i])) * 1099511628211ull;
    key->tag = (hash << 8 | length) | 1u << 8; // the length's byte and one set bit
}

// The name's reads are atomic because a lookup reads them without a use
// (and so while claimLock's holder may be writing them); a match is only
// trusted once it holds a use and has read them again.
static bool isEntryOf(const TolvarineSiteBudget &entry, const SiteKey &key)
{
    if (entry.tag.load(std::memory_order_relaxed) != key.tag)
        return false;
    for (size_t i = 0; i < key.wordCount; i++) {
        if (entry.words[i].load(std::memory_order_relaxed) != key.words[i])
            return false;
    }
    return true;
}

// Adds a use unless the entry is being named; false then.
static bool tryUse(TolvarineSiteBudget &entry)
{
    int users = entry.users.load(std::memory_order_relaxed);
    do {
        if (users < 0)
            return false;
    } while (!entry.users.compare_exchange_weak(users, users + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed));
    return true;
}

// The entries in the order a site looks at them: from its hash's place on,
// so that a site finds its entry at the first look in the common case.
static size_t firstPlace(const SiteKey &key)
{
    return static_cast<size_t>(key.tag >> 8) % TOLVARINE_BODY_SITES;
}

// The entry named for key, with a use added; null when none is.
static TolvarineSiteBudget *useNamedEntry(TolvarineBodyBudget &budget, const SiteKey &key)
{
    size_t place = firstPlace(key);
    for (size_t i = 0; i < TOLVARINE_BODY_SITES; i++) {
        TolvarineSiteBudget &entry = budget.sites[(place + i) % TOLVARINE_BODY_SITES];
        if (!isEntryOf(entry, key) || !tryUse(entry))
            continue;
        // Named for another site between the look and the use: leave it.
        if (isEntryOf(entry, key))
            return &entry;
        TolvarineBodyBudget_leaveSite(&entry);
    }
    return nullptr;
}

// Names a free entry for key and makes its first use; null when every entry
// is in use. Under claimLock, after useNamedEntry found none: names change
// only here, so no entry carries key's name.
static TolvarineSiteBudget *claimEntry(TolvarineBodyBudget &budget, const SiteKey &key)
    REQUIRES(budget.claimLock)
{
    size_t place = firstPlace(key);
    for (size_t i = 0; i < TOLVARINE_BODY_SITES; i++) {
        TolvarineSiteBudget &entry = budget.sites[(place + i) % TOLVARINE_BODY_SITES];
        int free = 0;
        if (!entry.users.compare_exchange_strong(free, -1, std::memory_order_acquire,
                                                 std::memory_order_relaxed))
            continue;
        // An entry without users holds no bytes: every byte is taken by a user.
        entry.tag.store(key.tag, std::memory_order_relaxed);
        for (size_t w = 0; w < key.wordCount; w++)
            entry.words[w].store(key.words[w], std::memory_order_relaxed);
        entry.users.store(1, std::memory_order_release);
        return &entry;
    }
    return nullptr;
}

static TolvarineBodyBudget processBudget;

TolvarineBodyBudget &TolvarineBodyBudget_process(void)
{
    return processBudget;
}

bool TolvarineBodyBudget_take(TolvarineBodyBudget &budget, size_t bytes)
{
    size_t held = budget.bytesInFlight.load(std::memory_order_relaxed);
    do {
        if (bytes > TOLVARINE_BODY_BUDGET || held > TOLVARINE_BODY_BUDGET - bytes)
            return false;
    } while (!budget.bytesInFlight.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

void TolvarineBodyBudget_give(TolvarineBodyBudget &budget, size_t bytes)
{
    budget.bytesInFlight.fetch_sub(bytes, std::memory_order_relaxed);
}

TolvarineSiteBudget *TolvarineBodyBudget_useSite(TolvarineBodyBudget &budget, const char *site)
{
    SiteKey key;
    makeSiteKey(site, &key);
    TolvarineSiteBudget *entry = useNamedEntry(budget, key);
    if (entry != nullptr)
        return entry;
    MutexLock held(budget.claimLock);
    // Another request of the site may have named one since the look above.
    entry = useNamedEntry(budget, key);
    if (entry == nullptr)
        entry = claimEntry(budget, key);
    if (entry == nullptr) {
        entry = &budget.overflow;
        entry->users.fetch_add(1, std::memory_order_acquire);
    }
    return entry;
}

void TolvarineBodyBudget_leaveSite(TolvarineSiteBudget *entry)
{
    if (entry != nullptr)
        entry->users.fetch_sub(1, std::memory_order_release);
}

void TolvarineBodyBudget_addSiteUser(TolvarineSiteBudget *entry)
{
    entry->users.fetch_add(1, std::memory_order_relaxed);
}

bool TolvarineBodyBudget_takeSite(TolvarineBodyBudget &budget, TolvarineSiteBudget *entry, size_t bytes,
                                  size_t ownBytes, bool *isSiteFull)
{
    *isSiteFull = false;
    if (entry == nullptr || bytes == 0)
        return TolvarineBodyBudget_take(budget, bytes);
    // The site's share first: while the bytes are held there and the budget
    // refuses them, only the site's own takers see the share fuller than it
    // is, never another site.
    size_t held = entry->bytes.load(std::memory_order_relaxed);
    do {
        bool isAlone = held <= ownBytes;
        if (!isAlone && (bytes > TOLVARINE_BODY_SITE_SHARE || held > TOLVARINE_BODY_SITE_SHARE - bytes)) {
            *isSiteFull = true;
            return false;
        }
    } while (!entry->bytes.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    if (TolvarineBodyBudget_take(budget, bytes))
        return true;
    entry->bytes.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
}

void TolvarineBodyBudget_giveSite(TolvarineBodyBudget &budget, TolvarineSiteBudget *entry, size_t bytes)
{
    TolvarineBodyBudget_give(budget, bytes);
    if (entry != nullptr && bytes != 0)
        entry->bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

size_t TolvarineBodyBudget_siteBytes(TolvarineBodyBudget &budget, const char *site)
{
    SiteKey key;
    makeSiteKey(site, &key);
    for (const TolvarineSiteBudget &entry : budget.sites) {
        if (isEntryOf(entry, key))
            return entry.bytes.load(std::memory_order_relaxed);
    }
    return 0;
}

size_t TolvarineBodyBudget_bytes(TolvarineBodyBudget &budget)
{
    return budget.bytesInFlight.load(std::memory_order_relaxed);
}
