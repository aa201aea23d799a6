#ifndef TOLVARINE_SERVICE_TOLVARINEBODYBUDGET_H
#define TOLVARINE_SERVICE_TOLVARINEBODYBUDGET_H

// The body budget: what the requests of all listeners hold at once for
// their bodies, the decoding and parsing of them, and their answers until
// sent, and each site's share of it (TOLVARINE_BODY_BUDGET,
// TOLVARINE_BODY_SITE_SHARE and TOLVARINE_BODY_SITES in
// TolvarineRequest.h). Every request takes and gives its bytes here, so the
// common path, a site that already has its entry, takes no lock: the counts
// are atomics and an entry is found by its site's hash. Only a site that
// has no entry yet takes claimLock to name one.

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "service/TolvarineRequest.h"
#include "util/ThreadSafety.h"
#include "value/TolvarineSite.h"

#define TOLVARINE_SITE_WORDS (TOLVARINE_SITE_SIZE / 8)

// One site's share: the bytes its requests and answers hold, and how many of
// them use the entry (users). users is -1 while the entry is being named for
// another site, which happens only when it has no users and only under the
// table's claimLock; so while one holds a use, the entry's name stays. An
// entry keeps its name when its last user leaves, so the site's next request
// finds it without the lock; another site may take it over only then.
struct TolvarineSiteBudget {
    std::atomic<int> users;
    std::atomic<size_t> bytes;
    std::atomic<uint64_t> tag;                         // hash and length of the name; 0: never named
    std::atomic<uint64_t> words[TOLVARINE_SITE_WORDS]; // the name, zero-padded, 8 bytes a word
};

// The budget with the sites' entries. Zero-initialised it is empty and
// ready; the process has one (TolvarineBodyBudget_process), tests may make
// their own.
struct TolvarineBodyBudget {
    std::atomic<size_t> bytesInFlight; // of TOLVARINE_BODY_BUDGET, every site together
    TolvarineSiteBudget sites[TOLVARINE_BODY_SITES];
    // Shared by the sites that find every entry in use: they are counted as one.
    TolvarineSiteBudget overflow;
    // Held while an entry is named, so that no two entries carry one name.
    Mutex claimLock;
};

// TolvarineBodyBudget_process: the budget that every listener shares.
TolvarineBodyBudget &TolvarineBodyBudget_process(void);

// TolvarineBodyBudget_take: takes bytes from the budget alone (no site);
// false, taking nothing, when they do not fit. TolvarineBodyBudget_give
// gives them back.
bool TolvarineBodyBudget_take(TolvarineBodyBudget &budget, size_t bytes);
void TolvarineBodyBudget_give(TolvarineBodyBudget &budget, size_t bytes);

// TolvarineBodyBudget_useSite: the entry of site (a TolvarineSite_ofOrigin
// text), with one more user; the overflow entry when every entry is used by
// other sites. Never null. Give the use back with
// TolvarineBodyBudget_leaveSite (null is allowed there); a holder of a use
// may add one for something that outlives it with
// TolvarineBodyBudget_addSiteUser.
TolvarineSiteBudget *TolvarineBodyBudget_useSite(TolvarineBodyBudget &budget, const char *site)
    EXCLUDES(budget.claimLock);
void TolvarineBodyBudget_leaveSite(TolvarineSiteBudget *entry);
void TolvarineBodyBudget_addSiteUser(TolvarineSiteBudget *entry);

// TolvarineBodyBudget_takeSite: takes bytes for a request or answer of the
// site of entry (used by the caller) from the site's share and from the
// budget; ownBytes are what the taker holds of the share already. A site
// holds at most TOLVARINE_BODY_SITE_SHARE, except that a taker whose site
// holds nothing but its own may take what one request needs (bounded by the
// budget alone), so that a body at the parameter limit can always be sent.
// A null entry or zero bytes take from the budget alone. False, taking
// nothing, when either does not fit; *isSiteFull then says whether the
// site's share was the cause. TolvarineBodyBudget_giveSite gives bytes back.
bool TolvarineBodyBudget_takeSite(TolvarineBodyBudget &budget, TolvarineSiteBudget *entry, size_t bytes,
                                  size_t ownBytes, bool *isSiteFull);
void TolvarineBodyBudget_giveSite(TolvarineBodyBudget &budget, TolvarineSiteBudget *entry, size_t bytes);

// TolvarineBodyBudget_siteBytes: what site holds of the budget now (0 when
// it has no entry of its own). TolvarineBodyBudget_bytes: what all hold.
// For tests and diagnostics.
size_t TolvarineBodyBudget_siteBytes(TolvarineBodyBudget &budget, const char *site);
size_t TolvarineBodyBudget_bytes(TolvarineBodyBudget &budget);

#endif
