// Tests of TolvarineValue: storing, reading, idle expiry, the full table
// and its reclaim, and the failures of sealing and of the random source.
#include "value/TolvarineValue.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/value/ValueTestSupport.h"
#include "util/Tool.h"

namespace {

// The only source of time for these tests. SetUp puts it back to 1000000, and expected texts such
// as "expired_time: 1000090" are written for that start, so changing the start means changing
// those literals too.
int64_t fakeNow = 1000000;

// Installed through TolvarineValue_setClock. Time stands still between assignments to fakeNow,
// which lets a test check the exact second at which a value turns stale.
int64_t fakeClock()
{
    return fakeNow;
}

// Reports failure and leaves the buffer untouched, standing for a machine without usable random
// bytes.
bool failingRandom(unsigned char *, int)
{
    return false;
}

// Its host a.b is what the default list of store() admits, so a store and a read that both use the
// defaults succeed. Tests of refusal pass another origin or another list.
const char kOrigin[] = "https://a.b";

// The store functions take no handle: the table, the clock and the random source are shared by the
// whole process. Each test therefore begins and ends with TolvarineValue_init, and must not rely
// on slots filled by another test.
class ValueStore : public testing::Test {
protected:
    void SetUp() override
    {
        // The clock and the random source are set before TolvarineValue_init because init draws
        // the sealing key. A failing source still installed at that point would leave the store
        // refusing values.
        fakeNow = 1000000;
        TolvarineValue_setClock(fakeClock);
        TolvarineValue_setRandomSource(nullptr);
        TolvarineValue_init();
    }

    void TearDown() override
    {
        // Disarms any allocation failure first, so that the cleanup and the next test allocate
        // normally. The random source goes back before init for the same reason as in SetUp.
        setNewMemFailAt(0);
        TolvarineValue_setRandomSource(nullptr);
        TolvarineValue_init();
        TolvarineValue_setClock(nullptr);
    }

    // The value read from channel by kOrigin, with the status output.
    static std::string read(const char *channel, std::string *out = nullptr, const char *origin = kOrigin)
    {
        beginCapture();
        char *value = TolvarineValue_get_value(channel, origin);
        std::string printed = endCapture();
        if (out != nullptr)
            *out = printed;
        // A null answer means out of memory, which callers of this helper do not expect, so it
        // fails the test here. The "(null)" text then keeps std::string from being built from a
        // null pointer. The returned block belongs to the caller and is released with free, which
        // accepts null.
        EXPECT_NE(nullptr, value) << printed;
        std::string text = value != nullptr ? value : "(null)";
        free(value);
        return text;
    }

    // The parameter order differs from TolvarineValue_set_value: here the value comes second and
    // the list fourth, so that the usual arguments can be left to their defaults. The result is
    // the code of the store, 0 on success.
    static int32_t store(const char *channel, const char *value, int32_t timeout = 0,
                         const char *list = "a.b", std::string *out = nullptr, const char *origin = kOrigin)
    {
        beginCapture();
        int32_t code = TolvarineValue_set_value(channel, list, timeout, value, origin);
        std::string printed = endCapture();
        if (out != nullptr)
            *out = printed;
        return code;
    }

    // Fills every slot with channel c<i>, each stored by its own origin
    // https://s<i>.example (so no origin's share runs out), readable by a.b.
    static void fillTable(int32_t timeout = 5)
    {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test would
        // go on with a partly filled table.
        for (int i = 0; i < VALUE_SLOT_COUNT; i++)
            ASSERT_EQ(0, store(("c" + std::to_string(i)).c_str(), "v", timeout, "a.b", nullptr,
                               ("https://s" + std::to_string(i) + ".example").c_str()));
    }

    static int slotOf(const char *channel)
    {
        // Compares with case, unlike the store's own lookup, so channel must be spelled as in the
        // store that created the slot. Cleared slots have a null channel and are skipped before
        // strcmp could see them.
        for (int i = 0; i < VALUE_SLOT_COUNT; i++) {
            const ValueSlot *slot = TolvarineValue_getSlot(i);
            if (slot->channel != nullptr && strcmp(slot->channel, channel) == 0)
                return i;
        }
        return -1;
    }

    static bool contains(const std::string &text, const char *fragment)
    {
        return text.find(fragment) != std::string::npos;
    }
};

} // namespace

TEST_F(ValueStore, TimeoutZeroNeverExpires)
{
    ASSERT_EQ(0, store("A", "first value"));
    // An expired_time of 0 marks a value without expiry; it is not a moment in the past. The reads
    // below happen up to 3000000 seconds later and must not print current_time, which belongs to
    // values that do expire.
    EXPECT_EQ(0, TolvarineValue_getSlot(0)->expired_time);
    for (int i = 0; i < 3; i++) {
        fakeNow += 1000000;
        std::string out;
        EXPECT_EQ("first value", read("A", &out));
        EXPECT_TRUE(contains(out, "[Normal] TolvarineValue: No expired time")) << out;
        EXPECT_FALSE(contains(out, "current_time")) << out;
    }
}

TEST_F(ValueStore, ValueIsHeldSealed)
{
    const char value[] = "a secret of twenty chars";
    ASSERT_EQ(0, store("A", value));
    const ValueSlot *slot = TolvarineValue_getSlot(0);
    ASSERT_NE(nullptr, slot->sealedValue);
    // The sealed form is the value filled up to the next multiple of 16, with a whole block added
    // when it already is one, plus one further block. For these 24 characters that is 16 * (24 /
    // 16 + 2) = 16 * 3 = 48 bytes.
    EXPECT_EQ(16u * (strlen(value) / 16 + 2), slot->sealedLength);
    // A copy is needed because the init below frees the sealed block. The slot pointer itself
    // stays usable, since init empties the table's entries in place.
    std::string sealed(reinterpret_cast<const char *>(slot->sealedValue), slot->sealedLength);
    EXPECT_EQ(std::string::npos, sealed.find("secret"));

    // A new start draws a new key: the same value seals differently.
    TolvarineValue_init();
    // The channel lands in slot 0 again because init emptied the table, so slot now shows the
    // newly sealed bytes.
    ASSERT_EQ(0, store("A", value));
    std::string resealed(reinterpret_cast<const char *>(slot->sealedValue), slot->sealedLength);
    EXPECT_NE(sealed, resealed);
    EXPECT_EQ(value, read("A"));
}

// Store with timeout 1 at t0, then read at the listed times; each row gives
// the answer and the expiry afterwards. Stale means strictly past expiry.
struct IdleRead {
    // The rows are steps of one sequence, not separate cases: the expiry left by one read decides
    // the answer of the next.
    int64_t at;
    const char *value;
    int64_t expiry;
    const char *output;
};

TEST_F(ValueStore, EachReadRestartsTheIdleTime)
{
    const int64_t t0 = fakeNow;
    // Being static, the table takes t0 on its first use only. That holds because SetUp gives the
    // same starting time on each run.
    static const IdleRead kReads[] = {
        {t0 + 30, "v", t0 + 90, "TolvarineValue update expired_time: 1000090"},
        {t0 + 90, "v", t0 + 150, "TolvarineValue current_time: 1000090"}, // at expiry: still fresh
        {t0 + 151, "", t0 + 150, "[Warning] TolvarineValue: Timeout"},
        {t0 + 9999, "", t0 + 150, "[Warning] TolvarineValue expired_time: 1000150"},
    };
    ASSERT_EQ(0, store("A", "v", 1));
    EXPECT_EQ(t0 + 60, TolvarineValue_getSlot(0)->expired_time);
    // Timeout 1 gives 60 seconds. The read at +30 moves the expiry from +60 to +90; the read at
    // +90 is exactly on it, still counts, and moves it to +150. At +151 the value is stale, and
    // neither that read nor the later one moves the expiry again.
    for (const IdleRead &r : kReads) {
        SCOPED_TRACE(r.at - t0);
        fakeNow = r.at;
        std::string out;
        EXPECT_EQ(r.value, read("A", &out));
        EXPECT_EQ(r.expiry, TolvarineValue_getSlot(0)->expired_time);
        EXPECT_TRUE(contains(out, r.output)) << out;
    }
    // The stale slot keeps its place and its sealed value until stored again.
    EXPECT_EQ(0, slotOf("A"));
    EXPECT_NE(nullptr, TolvarineValue_getSlot(0)->sealedValue);
    ASSERT_EQ(0, store("A", "w", 1));
    EXPECT_EQ("w", read("A"));
}

TEST_F(ValueStore, TimesPrintAsSigned32BitNumbers)
{
    // The time is 2^32 + 100, so its low 32 bits print as 100, and the expiry 60 seconds later
    // prints as 160. Only the printed numbers are cut; the successful read shows that the
    // comparison is not misled.
    fakeNow = 4294967296LL + 100;
    ASSERT_EQ(0, store("A", "v", 1));
    std::string out;
    EXPECT_EQ("v", read("A", &out));
    EXPECT_TRUE(contains(out, "TolvarineValue current_time: 100\n")) << out;
    EXPECT_TRUE(contains(out, "TolvarineValue update expired_time: 160\n")) << out;
}

TEST_F(ValueStore, HugeTimeoutDoesNotWrapIntoThePast)
{
    ASSERT_EQ(0, store("A", "v", INT32_MAX));
    // INT32_MAX minutes are 128849018820 seconds, far beyond 32 bits, so the product has to be
    // computed in 64 bits. The jump of 100 years below is 3153600000 seconds, still well inside
    // that time.
    EXPECT_EQ(fakeNow + static_cast<int64_t>(INT32_MAX) * 60, TolvarineValue_getSlot(0)->expired_time);
    fakeNow += 100LL * 365 * 24 * 3600;
    EXPECT_EQ("v", read("A"));

    // At the end of the clock's range the expiry saturates.
    fakeNow = INT64_MAX - 10;
    // Adding 60 seconds to INT64_MAX - 10 would overflow, so the expiry stops at INT64_MAX and the
    // value is still fresh. B goes to slot 1 because A keeps slot 0 even though its time has
    // passed.
    ASSERT_EQ(0, store("B", "w", 1));
    EXPECT_EQ(INT64_MAX, TolvarineValue_getSlot(1)->expired_time);
    EXPECT_EQ("w", read("B"));
}

TEST_F(ValueStore, ChannelCaseIgnoredFirstCaseKept)
{
    ASSERT_EQ(0, store("Chan", "one", 5, "x.y"));
    ASSERT_EQ(0, store("chan", "two", 0, "a.b", nullptr, "https://x.y"));
    const ValueSlot *slot = TolvarineValue_getSlot(0);
    EXPECT_STREQ("Chan", slot->channel);
    EXPECT_STREQ("a.b", slot->domain_list);
    EXPECT_EQ(0, slot->timeout);
    EXPECT_EQ(0, slot->expired_time);
    EXPECT_EQ(nullptr, TolvarineValue_getSlot(1)->channel);
    EXPECT_EQ("two", read("CHAN"));
}

struct BadStore {
    const char *channel;
    const char *list;
    int32_t timeout;
    const char *value;
    const char *output; // null: nothing at all is printed
};

// Rows with several bad arguments fix the order of the checks: channel, then domain_list, then
// timeout, then value. A negative timeout is refused without any output.
TEST_F(ValueStore, BadArgumentsChangeNothing)
{
    static const BadStore kBad[] = {
        {nullptr, "a.b", 0, "v", "Parameter channel is null at TolvarineValue"},
        {nullptr, nullptr, -1, nullptr, "Parameter channel is null at TolvarineValue"},
        {"A", nullptr, 0, "v", "Parameter domain_list is null at TolvarineValue"},
        {"A", nullptr, -1, "v", "Parameter domain_list is null at TolvarineValue"},
        {"A", "a.b", -1, "v", nullptr},
        {"A", "a.b", -1, nullptr, nullptr}, // the timeout is checked before the value
        {"A", "a.b", 0, nullptr, "Parameter value is null at TolvarineValue"},
    };
    // Timeout 3 differs from the timeouts tried below, so a refused store that still wrote its
    // timeout into the slot would be noticed.
    ASSERT_EQ(0, store("A", "kept", 3));
    const ValueSlot *slot = TolvarineValue_getSlot(0);
    const int64_t expiry = slot->expired_time;
    for (const BadStore &c : kBad) {
        SCOPED_TRACE(c.output != nullptr ? c.output : "(silent)");
        std::string out;
        EXPECT_EQ(61005, store(c.channel, c.value, c.timeout, c.list, &out));
        if (c.output == nullptr) {
            EXPECT_EQ("", out);
        } else {
            EXPECT_TRUE(contains(out, c.output)) << out;
        }
        EXPECT_EQ(3, slot->timeout);
        EXPECT_EQ(expiry, slot->expired_time);
        EXPECT_EQ(nullptr, TolvarineValue_getSlot(1)->channel);
    }
    EXPECT_EQ("kept", read("A"));
}

TEST_F(ValueStore, FullTableWithoutStaleSlotsRefuses)
{
    fillTable();
    std::string out;
    // The clock has not moved and each slot has timeout 5, so there is neither a stale slot nor
    // one without expiry to reclaim.
    EXPECT_EQ(61019, store("extra", "v", 5, "a.b", &out));
    EXPECT_TRUE(contains(out, "[Warning] TolvarineValue: Full")) << out;
    EXPECT_EQ(-1, slotOf("extra"));
    for (int i = 0; i < VALUE_SLOT_COUNT; i++)
        EXPECT_EQ("v", read(("c" + std::to_string(i)).c_str()));
    // A store on a channel already held still succeeds on a full table.
    EXPECT_EQ(0, store("C7", "new", 5));
    EXPECT_EQ("new", read("c7"));
}

// Slots listed as "never" are stored without expiry, "stale" with timeout 1
// and then left past their minute; the rest hold timeout 30. Each slot is
// its own site's, so none holds more than its fair share.
struct ReclaimCase {
    const char *name;
    // Unused entries are -1, which equals no slot index.
    int never[2];
    int stale[2];
    int landing; // -1: the table stays full
};

TEST_F(ValueStore, FullTableTakesAStaleSlotOnly)
{
    static const ReclaimCase kCases[] = {
        {"slots 3 and 9 without expiry stay", {3, 9}, {-1, -1}, -1},
        {"stale slots 0 and 4: the first of them", {-1, -1}, {0, 4}, 0},
        {"no expiry at 12, stale at 2", {12, -1}, {2, -1}, 2},
        {"stale at 15 only", {-1, -1}, {15, -1}, 15},
        {"none", {-1, -1}, {-1, -1}, -1},
    };
    for (const ReclaimCase &c : kCases) {
        SCOPED_TRACE(c.name);
        TolvarineValue_init();
        fakeNow = 1000000;
        for (int i = 0; i < VALUE_SLOT_COUNT; i++) {
            int32_t timeout = 30;
            if (i == c.never[0] || i == c.never[1])
                timeout = 0;
            if (i == c.stale[0] || i == c.stale[1])
                timeout = 1;
            ASSERT_EQ(0, store(("c" + std::to_string(i)).c_str(), "v", timeout, "a.b", nullptr,
                               ("https://s" + std::to_string(i) + ".example").c_str()));
        }
        fakeNow += 61;
        int32_t code = store("extra", "x", 30);
        EXPECT_EQ(c.landing < 0 ? 61019 : 0, code);
        EXPECT_EQ(c.landing, slotOf("extra"));
        for (int i = 0; i < VALUE_SLOT_COUNT; i++) {
            if (i != c.landing) {
                EXPECT_NE(nullptr, TolvarineValue_getSlot(i)->channel) << "slot " << i;
            }
        }
        if (c.landing >= 0) {
            EXPECT_EQ("x", read("extra"));
            // The stale channel's name stays its site's for the hour.
            std::string taken = "c" + std::to_string(c.landing);
            std::string out;
            EXPECT_EQ(61021, store(taken.c_str(), "y", 30, "a.b", &out, "https://other.example"));
            EXPECT_TRUE(contains(out, "Channel held by other origins")) << out;
        }
    }
}

// A refused read and a read of an empty value both return "", so the printed status tells the
// causes apart. Without current_time or "No expired time" in the output, the origin was turned
// down before the expiry was looked at.
TEST_F(ValueStore, RefusedReadsAnswerTheEmptyText)
{
    ASSERT_EQ(0, store("A", "v", 1, "a.b"));
    ASSERT_EQ(0, store("Open", "w", 0, ""));
    const int64_t expiry = TolvarineValue_getSlot(0)->expired_time;
    std::string out;

    EXPECT_EQ("", read("A", &out, "https://other.host"));
    EXPECT_TRUE(contains(out, "Input domain is not matched")) << out;
    EXPECT_FALSE(contains(out, "current_time")) << out;
    EXPECT_EQ(expiry, TolvarineValue_getSlot(0)->expired_time);

    EXPECT_EQ("", read("A", &out, "")); // no Origin header
    EXPECT_TRUE(contains(out, "[Warning] [Warning] Input domain is not url")) << out;

    EXPECT_EQ("", read("Open", &out)); // an empty list admits nobody
    EXPECT_FALSE(contains(out, "Enable url check list")) << out;
    EXPECT_FALSE(contains(out, "No expired time")) << out;

    EXPECT_EQ("", read("missing", &out));
    // The message puts the channel name directly after the word "channel", without a space, and
    // the expected text follows that.
    EXPECT_TRUE(contains(out, "[Warning] TolvarineValue no current channelmissing")) << out;

    EXPECT_EQ("", read(nullptr, &out));
    EXPECT_TRUE(contains(out, "Parameter channel is null at TolvarineValue")) << out;
    EXPECT_EQ("", read("A", &out, nullptr));
    EXPECT_TRUE(contains(out, "Parameter domain is null at TolvarineValue")) << out;
}

TEST_F(ValueStore, EmptyValueRoundTrips)
{
    ASSERT_EQ(0, store("A", ""));
    // The sealing formula with length 0: 16 * (0 / 16 + 2) = 32. Even an empty value takes up two
    // blocks.
    EXPECT_EQ(32u, TolvarineValue_getSlot(0)->sealedLength);
    std::string out;
    EXPECT_EQ("", read("A", &out));
    EXPECT_TRUE(contains(out, "No expired time")) << out; // read, not refused
}

// Failing each allocation of a store in turn, on a held channel and on a
// new one: every failure answers 61020 (or 61021 when it was the domain
// check's own: a check that cannot be made refuses) and leaves the store
// exactly as it was; no slot is half written.
TEST_F(ValueStore, FailedStoreLeavesNoHalfWrittenSlot)
{
    // "a" finds the held channel "A" because case is ignored, and "B" needs a new slot, so both
    // ways through a store are covered. The default origin is on the old list, so the held channel
    // accepts it.
    for (const char *channel : {"a", "B"}) {
        bool succeeded = false;
        // nth grows until the store succeeds, which means it needs fewer than nth allocations and
        // each earlier one has been failed once. The limit of 50 ends the loop if that never
        // happens.
        for (unsigned long long nth = 1; nth < 50 && !succeeded; nth++) {
            SCOPED_TRACE(std::string(channel) + " failing allocation " + std::to_string(nth));
            TolvarineValue_init();
            ASSERT_EQ(0, store("A", "old", 2, "a.b"));
            std::string out;
            // Armed only after the "old" value is stored, so that the count applies to the store
            // under test, and disarmed before the checks, whose reads allocate too.
            setNewMemFailAt(nth);
            int32_t code = store(channel, "new value", 7, "x.y", &out);
            setNewMemFailAt(0);
            if (code == 0) {
                succeeded = true;
                EXPECT_EQ("new value", read(channel, nullptr, "https://x.y"));
                continue;
            }
            EXPECT_TRUE(code == 61020 || code == 61021) << code;
            EXPECT_TRUE(contains(out, "Memory allocate fail")) << out;
            const ValueSlot *slot = TolvarineValue_getSlot(0);
            EXPECT_STREQ("A", slot->channel);
            EXPECT_STREQ("a.b", slot->domain_list);
            EXPECT_EQ(2, slot->timeout);
            EXPECT_EQ(nullptr, TolvarineValue_getSlot(1)->channel);
            EXPECT_EQ("old", read("A"));
        }
        // Without this check, a store that failed at each of the 49 tries would pass as if all its
        // allocations had been covered.
        EXPECT_TRUE(succeeded) << channel;
    }
}

TEST_F(ValueStore, SealingFailureSaysEncryptError)
{
    std::string out;
    setNewMemFailAt(1); // the first block of a store is the sealing's own
    EXPECT_EQ(61020, store("A", "v", 0, "a.b", &out));
    setNewMemFailAt(0);
    EXPECT_TRUE(contains(out, "[Warning] TolvarineValue: Encrypt Error")) << out;
    EXPECT_EQ(nullptr, TolvarineValue_getSlot(0)->channel);
}

TEST_F(ValueStore, NoRandomSourceRefusesEveryStore)
{
    TolvarineValue_setRandomSource(failingRandom);
    beginCapture();
    TolvarineValue_init();
    std::string out = endCapture();
    EXPECT_TRUE(contains(out, "[Warning] TolvarineValue: Random source unavailable")) << out;

    EXPECT_EQ(61020, store("A", "v", 0, "a.b", &out));
    EXPECT_TRUE(contains(out, "[Warning] TolvarineValue: Encrypt Error")) << out;
    EXPECT_EQ(nullptr, TolvarineValue_getSlot(0)->channel);

    // Putting the source back is followed by a new init, because the key is drawn there. Stores
    // work again after that.
    TolvarineValue_setRandomSource(nullptr);
    TolvarineValue_init();
    EXPECT_EQ(0, store("A", "v"));
    EXPECT_EQ("v", read("A"));
}

TEST_F(ValueStore, ReadOutOfMemoryGivesNull)
{
    ASSERT_EQ(0, store("A", "v"));
    beginCapture();
    setNewMemFailAt(1);
    // Called directly because read() treats null as a failure. Null is the answer for lack of
    // memory, while a refusal gives an empty text; the read at the end shows that the slot was not
    // harmed.
    char *value = TolvarineValue_get_value("A", kOrigin);
    setNewMemFailAt(0);
    std::string out = endCapture();
    EXPECT_EQ(nullptr, value);
    EXPECT_TRUE(contains(out, "Memory allocate fail at file: TolvarineValue")) << out;
    free(value);
    EXPECT_EQ("v", read("A"));
}

TEST_F(ValueStore, InitOfOneSlotFreesIt)
{
    ASSERT_EQ(0, store("A", "v", 4));
    ASSERT_EQ(0, store("B", "w", 4));
    // The form with an index empties a single slot, while the form without arguments restarts the
    // whole store. B in slot 1 stays readable, so the key is still the one it was sealed with.
    TolvarineValue_init(0);
    TolvarineValue_init(-1); // outside the table: nothing
    TolvarineValue_init(VALUE_SLOT_COUNT);
    const ValueSlot *slot = TolvarineValue_getSlot(0);
    EXPECT_EQ(nullptr, slot->channel);
    EXPECT_EQ(nullptr, slot->domain_list);
    EXPECT_EQ(nullptr, slot->sealedValue);
    EXPECT_EQ(0, slot->timeout);
    EXPECT_EQ(0, slot->expired_time);
    EXPECT_EQ(0u, slot->sealedLength);
    EXPECT_EQ(nullptr, TolvarineValue_getSlot(-1));
    EXPECT_EQ("w", read("B"));
    ASSERT_EQ(0, store("C", "x"));
    EXPECT_EQ(0, slotOf("C")); // the first free slot
}

// A store into a channel another page holds, with the channel "Held" stored
// by https://a.b for the list below, then one store by the intruder.
struct HeldCase {
    const char *why;
    const char *list;     // the holder's domain_list
    int32_t timeout;      // the holder's timeout (minutes)
    int64_t laterSeconds; // time passed before the second store
    const char *intruder; // origin of the second store
    int32_t code;         // its result
};

TEST_F(ValueStore, LiveChannelTakesStoresOnlyFromListedOrigins)
{
    static const HeldCase kCases[] = {
        {"another host may not replace a live value", "a.b", 5, 0, "https://evil.example", 61021},
        {"nor may it when the value never expires", "a.b", 0, 0, "https://evil.example", 61021},
        {"nor a host the list names only as a prefix", "a.b", 5, 0, "https://a.b.evil.example", 61021},
        {"nor a page without an Origin header", "a.b", 5, 0, "", 61021},
        {"a live value with an empty list is nobody's to change", "", 5, 0, "https://a.b", 61021},
        {"the holder itself needs to be on the list", "x.y", 5, 0, "https://a.b", 61021},
        {"a listed origin may store (another port is the same host)", "a.b", 5, 0, "https://a.b:8443", 0},
        {"a listed origin by wildcard may store", "a.b; .c.d", 5, 0, "https://x.c.d", 0},
        {"a channel stale for under an hour stays its site's", "a.b", 1, 61, "https://evil.example", 61021},
        {"an hour after it went stale it is free for anyone", "a.b", 1, 61 + 3600, "https://evil.example", 0},
        {"still live at the last second", "a.b", 1, 60, "https://evil.example", 61021},
    };
    for (const HeldCase &c : kCases) {
        SCOPED_TRACE(c.why);
        TolvarineValue_init();
        fakeNow = 1000000;
        ASSERT_EQ(0, store("Held", "holder's", c.timeout, c.list));
        const ValueSlot *slot = TolvarineValue_getSlot(0);
        const int64_t expiry = slot->expired_time;
        fakeNow += c.laterSeconds;
        std::string out;
        EXPECT_EQ(c.code, store("held", "intruder's", 7, "evil.example", &out, c.intruder));
        if (c.code == 61021) {
            EXPECT_TRUE(contains(out, "[Warning] TolvarineValue: Channel held by other origins")) << out;
            EXPECT_STREQ(c.list, slot->domain_list);
            EXPECT_EQ(c.timeout, slot->timeout);
            EXPECT_EQ(expiry, slot->expired_time);
            EXPECT_STREQ("a.b", slot->ownerSite);
            if (c.list[0] != '\0' && strcmp(c.list, "x.y") != 0 && c.laterSeconds <= 60) {
                EXPECT_EQ("holder's", read("Held"));
            }
        } else {
            EXPECT_FALSE(contains(out, "Channel held")) << out;
            EXPECT_STREQ("evil.example", slot->domain_list);
            EXPECT_EQ("intruder's", read("Held", nullptr, "https://evil.example"));
        }
        EXPECT_EQ(nullptr, TolvarineValue_getSlot(1)->channel);
    }
}

// A stale channel that a full table reclaims keeps the hold it had: its
// name is its site's until an hour after it went stale, not an hour after
// the reclaim.
TEST_F(ValueStore, AReclaimedStaleNameIsHeldFromWhenItWentStale)
{
    struct StaleCase {
        const char *name;
        int64_t staleSeconds; // how long "old" has been stale when reclaimed
        int32_t code;         // another site's store of "old" afterwards
    };
    static const StaleCase kCases[] = {
        {"stale for a minute: still its site's", 60, 61021},
        {"stale for two hours: free for anyone", 2 * 3600, 0},
    };
    for (const StaleCase &c : kCases) {
        SCOPED_TRACE(c.name);
        TolvarineValue_init();
        fakeNow = 1000000;
        ASSERT_EQ(0, store("old", "v", 1, "a.b", nullptr, "https://first.example"));
        for (int i = 1; i < VALUE_SLOT_COUNT; i++)
            ASSERT_EQ(0, store(("c" + std::to_string(i)).c_str(), "v", 600, "a.b", nullptr,
                               ("https://s" + std::to_string(i) + ".example").c_str()));
        fakeNow += 60 + c.staleSeconds;
        ASSERT_EQ(0, store("new", "v", 600, "a.b", nullptr, "https://second.example"));
        ASSERT_EQ(-1, slotOf("old"));
        TolvarineValue_init(slotOf("c1"));
        EXPECT_EQ(c.code, store("old", "mine", 600, "a.b", nullptr, "https://third.example"));
    }
}

TEST_F(ValueStore, TakingAStaleChannelMakesTheTakerItsOwner)
{
    ASSERT_EQ(0, store("A", "v", 1));
    fakeNow += 61 + 3600;
    ASSERT_EQ(0, store("A", "w", 1, "x.y", nullptr, "https://X.Y:9"));
    EXPECT_STREQ("x.y", TolvarineValue_getSlot(0)->ownerSite);
    // A listed origin's store keeps the owner that took the channel.
    ASSERT_EQ(0, store("A", "z", 1, "x.y; a.b", nullptr, "https://x.y"));
    ASSERT_EQ(0, store("A", "z", 1, "x.y; a.b", nullptr, "https://a.b"));
    EXPECT_STREQ("x.y", TolvarineValue_getSlot(0)->ownerSite);
    // Its own site takes a stale channel back at once, from another host.
    fakeNow += 61;
    ASSERT_EQ(0, store("A", "again", 1, "x.y", nullptr, "https://www.x.y"));
    EXPECT_EQ("again", read("A", nullptr, "https://x.y"));
}

TEST_F(ValueStore, OneSiteHoldsAtMostTwelveChannels)
{
    // Every host and port of one registrable domain is one site here.
    for (int i = 0; i < VALUE_SLOTS_PER_SITE; i++) {
        std::string origin =
            "https://h" + std::to_string(i % 3) + ".greedy.example:" + std::to_string(1000 + i);
        ASSERT_EQ(
            0, store(("g" + std::to_string(i)).c_str(), "v", 600, "greedy.example", nullptr, origin.c_str()));
    }
    std::string out;
    EXPECT_EQ(61019, store("g12", "v", 600, "greedy.example", &out, "http://GREEDY.example"));
    EXPECT_TRUE(contains(out, "[Warning] TolvarineValue: Full")) << out;
    EXPECT_EQ(61019, store("g12", "v", 600, "greedy.example", nullptr, "https://new.greedy.example"));
    EXPECT_EQ(-1, slotOf("g12"));
    // Its own channels still take new values.
    EXPECT_EQ(0, store("g3", "again", 600, "greedy.example", nullptr, "https://greedy.example"));

    // The four slots left are for everyone else.
    for (int i = 0; i < VALUE_SLOT_COUNT - VALUE_SLOTS_PER_SITE; i++) {
        std::string origin = "https://page" + std::to_string(i) + ".example";
        EXPECT_EQ(0, store(("p" + std::to_string(i)).c_str(), "v", 600, "a.b", nullptr, origin.c_str()));
    }
    // With the table full, the greedy site holds more than its fair share
    // (16 / 5 sites): another page's store takes its least recently used
    // channel (g0; g3 was stored again).
    EXPECT_EQ(0, store("p4", "v", 600, "a.b", nullptr, "https://page9.example"));
    EXPECT_EQ(-1, slotOf("g0"));
    EXPECT_NE(-1, slotOf("g3"));

    // Once its channels have gone stale, the greedy site may store again:
    // the stale ones are reclaimed for it.
    fakeNow += 601 * 60;
    EXPECT_EQ(0, store("g12", "v", 600, "greedy.example", nullptr, "https://greedy.example"));
}

// Stores of their own: what one holds, another does not see, and the
// process's functions work on the store named the process's.
TEST(ValueStoreInstance, StoresAreIndependent)
{
    TolvarineValueStore first;
    TolvarineValueStore second;
    beginCapture();
    TolvarineValue_init(first);
    TolvarineValue_init(second);
    int32_t code = TolvarineValue_set_value(first, "chan", "a.b", 0, "in first", kOrigin);
    char *fromFirst = TolvarineValue_get_value(first, "chan", kOrigin);
    char *fromSecond = TolvarineValue_get_value(second, "chan", kOrigin);
    endCapture();
    EXPECT_EQ(0, code);
    ASSERT_NE(nullptr, fromFirst);
    ASSERT_NE(nullptr, fromSecond);
    EXPECT_STREQ("in first", fromFirst);
    EXPECT_STREQ("", fromSecond);
    EXPECT_EQ(nullptr, TolvarineValue_getSlot(second, 0)->channel);
    free(fromFirst);
    free(fromSecond);
}

TEST(ValueStoreInstance, ProcessFunctionsUseTheNamedStore)
{
    TolvarineValueStore own;
    TolvarineValueStore *before = &TolvarineValue_processStore();
    TolvarineValue_setProcessStore(&own);
    beginCapture();
    TolvarineValue_init();
    int32_t code = TolvarineValue_set_value("named", "a.b", 0, "v", kOrigin);
    endCapture();
    EXPECT_EQ(&own, &TolvarineValue_processStore());
    TolvarineValue_setProcessStore(before == &own ? nullptr : before);
    EXPECT_EQ(0, code);
    ASSERT_NE(nullptr, TolvarineValue_getSlot(own, 0)->channel);
    EXPECT_STREQ("named", TolvarineValue_getSlot(own, 0)->channel);
    EXPECT_NE(&own, &TolvarineValue_processStore());
}

TEST(ValueStoreInstance, StoreWithoutInitRefusesToSeal)
{
    TolvarineValueStore fresh;
    beginCapture();
    int32_t code = TolvarineValue_set_value(fresh, "chan", "a.b", 0, "v", kOrigin);
    std::string out = endCapture();
    EXPECT_EQ(61020, code);
    EXPECT_NE(std::string::npos, out.find("[Warning] TolvarineValue: Encrypt Error")) << out;
}

// Threads that store into and read the same channels at once: the store's
// own lock keeps every slot whole, so each read gives a value some thread
// stored under that channel, and the channels keep one slot each.
TEST(ValueStoreInstance, ConcurrentStoresKeepEverySlotWhole)
{
    TolvarineValueStore shared;
    const int kThreads = 4;
    const int kChannels = 4;
    const int kRounds = 500;
    bool isConsistent[kThreads] = {};
    beginCapture();
    TolvarineValue_init(shared);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            bool isRight = true;
            for (int round = 0; round < kRounds; round++) {
                for (int c = 0; c < kChannels; c++) {
                    std::string channel = "c" + std::to_string(c);
                    std::string value = channel + "-t" + std::to_string(t) + "-r" + std::to_string(round);
                    isRight = isRight && TolvarineValue_set_value(shared, channel.c_str(), "a.b", 0,
                                                                  value.c_str(), kOrigin) == 0;
                    char *read = TolvarineValue_get_value(shared, channel.c_str(), kOrigin);
                    isRight = isRight && read != nullptr && strncmp(read, (channel + "-t").c_str(), 4) == 0;
                    free(read);
                }
            }
            isConsistent[t] = isRight;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    endCapture();
    for (int t = 0; t < kThreads; t++)
        EXPECT_TRUE(isConsistent[t]) << "thread " << t;
    int taken = 0;
    for (int i = 0; i < VALUE_SLOT_COUNT; i++)
        taken += TolvarineValue_getSlot(shared, i)->channel != nullptr ? 1 : 0;
    EXPECT_EQ(kChannels, taken);
}

// Two sites fill the table (12 + 3) beside a victim's one channel; then
// they store new channels, and try the victim's name with a list that names
// the victim. The victim keeps its channel and reads its own value.
TEST_F(ValueStore, ChannelTakeoverOnAFullTableFails)
{
    ASSERT_EQ(0, store("victim", "mine", 30, "bank.example", nullptr, "https://www.bank.example"));
    for (int i = 0; i < VALUE_SLOTS_PER_SITE; i++)
        ASSERT_EQ(0, store(("a" + std::to_string(i)).c_str(), "v", 30, "evil.example", nullptr,
                           ("https://a" + std::to_string(i) + ".evil.example").c_str()));
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(0, store(("b" + std::to_string(i)).c_str(), "v", 30, "other.example", nullptr,
                           "https://other.example"));
    const char *attackers[] = {"https://x.evil.example", "https://other.example"};
    for (int round = 0; round < 40; round++) {
        const char *attacker = attackers[round % 2];
        std::string name = "n" + std::to_string(round);
        int32_t code = store(name.c_str(), "v", 30, "evil.example; bank.example", nullptr, attacker);
        EXPECT_TRUE(code == 0 || code == 61019) << name << " " << code;
        std::string out;
        EXPECT_EQ(61021, store("victim", "attacker's", 30, "evil.example; bank.example", &out, attacker));
        ASSERT_NE(-1, slotOf("victim")) << "after " << name;
    }
    EXPECT_EQ("mine", read("victim", nullptr, "https://bank.example"));
    EXPECT_STREQ("bank.example", TolvarineValue_getSlot(slotOf("victim"))->ownerSite);
}

// Twelve and four long-lived channels of two sites filled the table for
// every other page. Now each new page's store takes a slot from the site
// over its fair share, and the pages that got one keep it.
TEST_F(ValueStore, TwoSitesCannotLockTheStore)
{
    for (int i = 0; i < VALUE_SLOTS_PER_SITE; i++)
        ASSERT_EQ(0, store(("a" + std::to_string(i)).c_str(), "v", 0, "evil.example", nullptr,
                           "https://evil.example"));
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(0, store(("b" + std::to_string(i)).c_str(), "v", 35000000, "other.example", nullptr,
                           "https://other.example"));
    const int pages = 6;
    for (int i = 0; i < pages; i++) {
        std::string origin = "https://page" + std::to_string(i) + ".example";
        std::string name = "p" + std::to_string(i);
        std::string out;
        ASSERT_EQ(0, store(name.c_str(), "page's", 30, "a.b", &out, origin.c_str())) << name << out;
        // The attackers answer at once by storing again; their own
        // channels go, the pages' stay.
        store(("again" + std::to_string(i)).c_str(), "v", 0, "evil.example", nullptr, "https://evil.example");
        store(("more" + std::to_string(i)).c_str(), "v", 0, "other.example", nullptr,
              "https://other.example");
    }
    for (int i = 0; i < pages; i++)
        EXPECT_EQ("page's", read(("p" + std::to_string(i)).c_str()));
}

// A name taken from its site on a full table is that site's for an hour:
// other sites get 61021 for it, the site itself gets it back; the store
// remembers sixteen such names and forgets the oldest first.
TEST_F(ValueStore, ReclaimedNamesAreHeldForTheirSite)
{
    // The greedy site holds 11, another 5: the greedy site's own new stores
    // take its least recently used channels, whose names it keeps.
    for (int i = 0; i < 11; i++)
        ASSERT_EQ(
            0, store(("g" + std::to_string(i)).c_str(), "v", 600, "a.b", nullptr, "https://greedy.example"));
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(
            0, store(("o" + std::to_string(i)).c_str(), "v", 600, "a.b", nullptr, "https://other.example"));
    ASSERT_EQ(0, store("n0", "v", 600, "a.b", nullptr, "https://greedy.example"));
    ASSERT_EQ(-1, slotOf("g0"));

    std::string out;
    EXPECT_EQ(61021, store("g0", "mine", 600, "a.b", &out, "https://third.example"));
    EXPECT_TRUE(contains(out, "[Warning] TolvarineValue: Channel held by other origins")) << out;
    EXPECT_EQ(61021, store("G0", "mine", 600, "a.b", nullptr, "https://other.example"));
    // Its own site, from another host, may create it again (taking its own
    // least recently used slot, g1, whose name it then holds).
    EXPECT_EQ(0, store("g0", "back", 600, "a.b", nullptr, "https://www.greedy.example"));
    EXPECT_EQ(-1, slotOf("g1"));
    EXPECT_EQ(61021, store("g1", "mine", 600, "a.b", nullptr, "https://third.example"));

    // Sixteen more names taken from the greedy site: g1 is forgotten, the
    // sixteen are still held.
    for (int i = 1; i <= VALUE_HELD_NAME_COUNT; i++)
        ASSERT_EQ(
            0, store(("n" + std::to_string(i)).c_str(), "v", 600, "a.b", nullptr, "https://greedy.example"));
    int held = 0;
    for (const char *name : {"g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9", "g10", "n0", "n1"}) {
        if (slotOf(name) == -1) {
            held++;
            EXPECT_EQ(61021, store(name, "mine", 600, "a.b", nullptr, "https://third.example")) << name;
        }
    }
    EXPECT_EQ(11, held);
    EXPECT_EQ(0, store("g1", "mine", 600, "a.b", nullptr, "https://third.example"));
    EXPECT_EQ("mine", read("g1"));

    // An hour later every name is free again.
    fakeNow += VALUE_HELD_NAME_MINUTES * 60 + 1;
    EXPECT_EQ(0, store("g2", "mine", 600, "a.b", nullptr, "https://fourth.example"));
}
