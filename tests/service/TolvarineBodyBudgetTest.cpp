#include "service/TolvarineBodyBudget.h"

#include <string.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::unique_ptr<TolvarineBodyBudget> newBudget()
{
    return std::make_unique<TolvarineBodyBudget>();
}

// The name an entry carries, read back from its words.
std::string nameOf(const TolvarineSiteBudget &entry)
{
    char text[TOLVARINE_SITE_SIZE + 1] = {};
    for (size_t w = 0; w < TOLVARINE_SITE_WORDS; w++) {
        uint64_t word = entry.words[w].load();
        memcpy(text + w * 8, &word, 8);
    }
    return text;
}

std::string siteNumber(int i)
{
    return "site" + std::to_string(i) + ".example";
}

// Threads that start together, as near at once as spinning allows.
void runTogether(int count, const std::function<void(int)> &work)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < count; t++) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < count) {
            }
            work(t);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
}

} // namespace

// Requests of one site that arrive at once on a site without an entry race
// to name one: they must all land in one entry, so that the share counts
// all of them. A block a little over a quarter of the share fits three
// times (the first alone, two more within the share), never a fourth.
TEST(BodyBudgetTest, ASiteRacingForItsFirstEntryGetsOneShare)
{
    const size_t block = TOLVARINE_BODY_SITE_SHARE / 4 + 1;
    for (int round = 0; round < 20; round++) {
        auto budget = newBudget();
        std::string site = siteNumber(round);
        std::atomic<int> taken{0};
        std::vector<TolvarineSiteBudget *> entries(8);
        runTogether(8, [&](int t) {
            entries[t] = TolvarineBodyBudget_useSite(*budget, site.c_str());
            bool isSiteFull = false;
            if (TolvarineBodyBudget_takeSite(*budget, entries[t], block, 0, &isSiteFull))
                taken.fetch_add(1);
            else
                EXPECT_TRUE(isSiteFull);
        });
        EXPECT_EQ(3, taken.load()) << "round " << round;
        for (TolvarineSiteBudget *entry : entries)
            EXPECT_EQ(entries[0], entry) << "round " << round;
        EXPECT_NE(&budget->overflow, entries[0]);
        EXPECT_EQ(3 * block, TolvarineBodyBudget_siteBytes(*budget, site.c_str()));
        EXPECT_EQ(3 * block, TolvarineBodyBudget_bytes(*budget));
    }
}

// Many sites, more than the table holds, taking and giving at once: every
// count returns to zero, no two entries carry one name, and a site whose
// entry is idle finds it again.
TEST(BodyBudgetTest, ManySitesRacingLeaveEveryCountAtZero)
{
    auto budget = newBudget();
    const int kSites = TOLVARINE_BODY_SITES * 2;
    runTogether(12, [&](int t) {
        for (int i = 0; i < 4000; i++) {
            std::string site = siteNumber((i * 7 + t * 13) % kSites);
            TolvarineSiteBudget *entry = TolvarineBodyBudget_useSite(*budget, site.c_str());
            if (entry != &budget->overflow) {
                EXPECT_EQ(site, nameOf(*entry));
            }
            bool isSiteFull = false;
            size_t bytes = 1000 + t;
            if (TolvarineBodyBudget_takeSite(*budget, entry, bytes, 0, &isSiteFull)) {
                // An answer that outlives the request: a use of its own.
                TolvarineBodyBudget_addSiteUser(entry);
                TolvarineBodyBudget_leaveSite(entry);
                TolvarineBodyBudget_giveSite(*budget, entry, bytes);
            } else {
                ADD_FAILURE() << "a small body was refused for " << site;
            }
            TolvarineBodyBudget_leaveSite(entry);
        }
    });
    EXPECT_EQ(0u, TolvarineBodyBudget_bytes(*budget));
    EXPECT_EQ(0, budget->overflow.users.load());
    EXPECT_EQ(0u, budget->overflow.bytes.load());
    std::set<std::string> names;
    for (const TolvarineSiteBudget &entry : budget->sites) {
        EXPECT_EQ(0, entry.users.load());
        EXPECT_EQ(0u, entry.bytes.load());
        if (entry.tag.load() != 0) {
            EXPECT_TRUE(names.insert(nameOf(entry)).second) << "two entries for " << nameOf(entry);
        }
    }
    ASSERT_FALSE(names.empty());
    std::string idle = *names.begin();
    TolvarineSiteBudget *again = TolvarineBodyBudget_useSite(*budget, idle.c_str());
    EXPECT_EQ(idle, nameOf(*again));
    EXPECT_EQ(1, again->users.load());
    TolvarineBodyBudget_leaveSite(again);
}

// With every entry in use, further sites share the overflow count (and hold
// nothing of their own); once an entry's users have all left, the next new
// site takes that entry over rather than the overflow.
TEST(BodyBudgetTest, SitesPastTheTableShareOneCountUntilAnEntryIsFree)
{
    auto budget = newBudget();
    std::vector<TolvarineSiteBudget *> held;
    for (int i = 0; i < TOLVARINE_BODY_SITES; i++) {
        held.push_back(TolvarineBodyBudget_useSite(*budget, siteNumber(i).c_str()));
        ASSERT_NE(&budget->overflow, held.back()) << i;
    }
    std::string past = siteNumber(TOLVARINE_BODY_SITES);
    std::string further = siteNumber(TOLVARINE_BODY_SITES + 1);
    TolvarineSiteBudget *first = TolvarineBodyBudget_useSite(*budget, past.c_str());
    TolvarineSiteBudget *second = TolvarineBodyBudget_useSite(*budget, further.c_str());
    EXPECT_EQ(&budget->overflow, first);
    EXPECT_EQ(&budget->overflow, second);

    // The two count as one site: together they are refused past the share.
    bool isSiteFull = false;
    ASSERT_TRUE(TolvarineBodyBudget_takeSite(*budget, first, TOLVARINE_BODY_SITE_SHARE, 0, &isSiteFull));
    EXPECT_FALSE(TolvarineBodyBudget_takeSite(*budget, second, 1, 0, &isSiteFull));
    EXPECT_TRUE(isSiteFull);
    EXPECT_EQ(0u, TolvarineBodyBudget_siteBytes(*budget, past.c_str()));
    EXPECT_EQ(TOLVARINE_BODY_SITE_SHARE, TolvarineBodyBudget_bytes(*budget));
    TolvarineBodyBudget_giveSite(*budget, first, TOLVARINE_BODY_SITE_SHARE);

    TolvarineSiteBudget *freed = held[5];
    TolvarineBodyBudget_leaveSite(freed);
    std::string newcomer = siteNumber(TOLVARINE_BODY_SITES + 2);
    TolvarineSiteBudget *entry = TolvarineBodyBudget_useSite(*budget, newcomer.c_str());
    EXPECT_EQ(freed, entry);
    EXPECT_EQ(newcomer, nameOf(*entry));
    EXPECT_EQ(0u, TolvarineBodyBudget_siteBytes(*budget, siteNumber(5).c_str()));
    // The site that lost its entry now goes to the overflow, the table being full.
    EXPECT_EQ(&budget->overflow, TolvarineBodyBudget_useSite(*budget, siteNumber(5).c_str()));
}
