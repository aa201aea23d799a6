// Tests of the parameter map: parsing, lookup, adding, the per-key flags
// (the encrypted one against GnuTLS), serialisation and the masked display.
#include "format/Json.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "format/Codec.h"
#include "tests/support/HeapCount.h"
#include "tests/support/WipeRecord.h"
#include "tests/format/StatusCapture.h"
#include "util/Tool.h"

namespace {

// Owns one map for the length of a scope, so a failed ASSERT that returns early still releases it.
// A null map is allowed, since freeTolvarineJsonMap accepts null. Copying is deleted because two
// holders would free the same record twice. A test that frees the map by hand must set map to null
// before the holder goes out of scope.
struct MapHolder {
    TolvarineJsonMap *map;
    explicit MapHolder(TolvarineJsonMap *m) : map(m) {}
    ~MapHolder() { freeTolvarineJsonMap(map); }
    MapHolder(const MapHolder &) = delete;
    MapHolder &operator=(const MapHolder &) = delete;
};

// An empty map as owners make one: a zero-filled C-heap record.
TolvarineJsonMap *newEmptyMap()
{
    // The zero fill is what makes the record valid: unitCount is 0, jsonText is null and the
    // pointers of unused units are null. Tests that fill units by hand set just the fields they
    // need and rely on the rest being null.
    return static_cast<TolvarineJsonMap *>(calloc(1, sizeof(TolvarineJsonMap)));
}

// A map of one binary unit key holding length bytes of bytes, as an adapter
// may build one.
TolvarineJsonMap *binaryMapOf(const char *key, const char *bytes, size_t length)
{
    // Key and bytes get heap blocks of their own because the map releases them when it is freed.
    // The bytes are copied by length, as they may hold zeros that would end a strdup early. The
    // value field stays null, and that is how a binary unit differs from a text one.
    TolvarineJsonMap *map = newEmptyMap();
    map->units[0].key = strdup(key);
    map->units[0].binaryValue = static_cast<unsigned char *>(malloc(length));
    memcpy(map->units[0].binaryValue, bytes, length);
    map->units[0].binaryLength = length;
    map->unitCount = 1;
    return map;
}

// Takes ownership of a text returned by the map functions and frees it, so the calls can stand
// inside an EXPECT. Null becomes "(null)", because building a std::string from a null pointer is
// undefined. The copy ends at the first zero byte, so binary values have to be compared with
// memcmp instead.
std::string take(char *text)
{
    std::string copy = text != nullptr ? text : "(null)";
    free(text);
    return copy;
}

// Searches the whole map through a probe unit that borrows the key; the cast is there because the
// field is not const, and the probe is never freed. Both bounds are inclusive, so an empty map is
// searched from 0 to -1 and yields "(null)".
std::string lookup(const TolvarineJsonMap *map, const char *key)
{
    TolvarineJsonUnit search{};
    search.key = const_cast<char *>(key);
    return take(BinarySearchTolvarineJsonMap(map, search, 0, map->unitCount - 1));
}

// The units in index order as "key=value" texts.
std::vector<std::string> unitsOf(const TolvarineJsonMap *map)
{
    // Binary units and units without a value both show as "(null)". Each key must be non-null
    // here, since it goes straight into a std::string.
    std::vector<std::string> units;
    for (int i = 0; i < map->unitCount; i++)
        units.push_back(std::string(map->units[i].key) + "=" +
                        (map->units[i].value != nullptr ? map->units[i].value : "(null)"));
    return units;
}

// Builds the map through the add function, so the units end up in sorted order and not in the
// order of the pairs. A later pair whose key differs only in case replaces the earlier one, which
// is why tests that need duplicate keys parse a text instead. jsonText stays null.
TolvarineJsonMap *mapOf(const std::vector<std::pair<const char *, const char *>> &pairs)
{
    TolvarineJsonMap *map = newEmptyMap();
    for (const auto &p : pairs)
        addTolvarineJsonMapUnit(map, p.first, p.second);
    return map;
}

} // namespace

// ---------------------------------------------------------------------------
// Layout: adapters read maps in place.
// ---------------------------------------------------------------------------

TEST(JsonLayout, RecordsKeepTheirBinaryShape)
{
    // The numbers fit together for 8-byte pointers: 128 units of 32 bytes fill the first 4096
    // bytes, the jsonText pointer takes the next 8, and unitCount at 4104 leads to a record size
    // of 4112. Changing a field or the capacity of 128 moves the offsets that in-place readers
    // depend on.
    EXPECT_EQ(32u, sizeof(TolvarineJsonUnit));
    EXPECT_EQ(4112u, sizeof(TolvarineJsonMap));
    EXPECT_EQ(4096u, offsetof(TolvarineJsonMap, jsonText));
    EXPECT_EQ(4104u, offsetof(TolvarineJsonMap, unitCount));
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

TEST(GetTolvarineJsonMap, ParseTable)
{
    // One input with the units expected after sorting; the last member is the text shown when the
    // row fails.
    struct Case {
        const char *text;
        std::vector<std::string> units; // index order
        const char *why;
    };
    // The rows agree with pairs being taken from the last token backwards, with token 0 never
    // used. The odd array gives eight tokens: the object, a, the array, 1, 2, 3, b, x. From the
    // end the pairs are b and x, 2 and 3, then the array and 1, which leaves a alone. Taking the
    // pairs backwards also puts the last of several equal keys first once a stable sort has run.
    const Case kCases[] = {
        {"{\"a\":\"1\",\"B\":\"2\"}", {"a=1", "B=2"}, "sorted with case ignored"},
        {"{\"a\":{\"b\":\"c\"},\"d\":\"e\"}",
         {"a={\"b\":\"c\"}", "b=c", "d=e"},
         "a nested object is a value and its members are pairs too"},
        {"{\"a\":[\"1\",\"2\",\"3\"],\"b\":\"x\"}",
         {"2=3", "[\"1\",\"2\",\"3\"]=1", "b=x"},
         "an odd array shifts the pairing"},
        {"{\"a\"}", {}, "two tokens, no pair"},
        {"{} x", {}, "two tokens: an empty map"},
        {"a b c", {"b=c"}, "non-strict primitives"},
        {"{\"k\":1,\"n\":null,\"t\":true}", {"k=1", "n=null", "t=true"}, "primitives as text"},
        {"{\"k\":\"x\\\"y\\\\n\"}", {"k=x\"y\\\n"}, "\\\" becomes a quote, \\n after \\\\ a line feed"},
        {"{\"k\\n\":\"v\"}", {"k\\n=v"}, "keys are stored unchanged"},
        {"{\"k\":\"1\",\"K\":\"2\"}", {"K=2", "k=1"}, "duplicates are kept, the last member first"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.why);
        MapHolder parsed(getTolvarineJsonMap(c.text));
        ASSERT_NE(nullptr, parsed.map);
        EXPECT_EQ(c.units, unitsOf(parsed.map));
        // The map keeps a full copy of the input beside the split units, and the unescaping of
        // values must not show in it.
        ASSERT_NE(nullptr, parsed.map->jsonText);
        EXPECT_STREQ(c.text, parsed.map->jsonText);
    }
}

TEST(GetTolvarineJsonMap, RejectedTextsLogOnlyTheirLength)
{
    // Two tokens are the least a text needs: "{}" yields one and is refused, while "{} x" in the
    // table above yields two and gives an empty map.
    const char *const kTexts[] = {
        "{}",                                   // one token
        "abc",                                  // one primitive
        "{\"Tolvarine_share_secret\":\"s3cr3t", // unterminated string
        "{\"pin\":\"1234\"",                    // unterminated object
        "",
    };
    for (const char *text : kTexts) {
        SCOPED_TRACE(text);
        // The parse runs inside the capture so that its log can be inspected. The log may give the
        // size, such as "[3 bytes]" for abc, but no part of the text, because a broken request can
        // still carry a pin or a share secret.
        std::string out = captureStatus([&] { EXPECT_EQ(nullptr, getTolvarineJsonMap(text)); });
        EXPECT_NE(std::string::npos, out.find("[Error] jsmn parse error"));
        EXPECT_NE(std::string::npos,
                  out.find("[Error] Error json: [" + std::to_string(strlen(text)) + " bytes]"));
        EXPECT_EQ(std::string::npos, out.find("s3cr3t"));
        EXPECT_EQ(std::string::npos, out.find("1234"));
    }
    // Null takes another path than a bad text: it is reported as a missing parameter, and there is
    // no length to print.
    std::string out = captureStatus([] { EXPECT_EQ(nullptr, getTolvarineJsonMap(nullptr)); });
    EXPECT_NE(std::string::npos, out.find("Parameter inputJsonStr is null at Json"));
}

// Writes an object with the given number of members; two give {"k000":"v0","k001":"v1"}. The keys
// are padded to three digits so that their text order is also their numeric order, while the
// values are not padded.
static std::string membersText(int count)
{
    std::string text = "{";
    for (int i = 0; i < count; i++) {
        char member[40];
        snprintf(member, sizeof member, "%s\"k%03d\":\"v%d\"", i == 0 ? "" : ",", i, i);
        text += member;
    }
    return text + "}";
}

TEST(GetTolvarineJsonMap, HoldsAt128MembersAndRejects129)
{
    // The temporary string is gone once this statement ends, so the lookups below also show that
    // the map holds copies and not pointers into the input. They probe the first, the last and a
    // middle key, where an error in the search bounds would show.
    MapHolder full(getTolvarineJsonMap(membersText(128).c_str()));
    ASSERT_NE(nullptr, full.map);
    EXPECT_EQ(128, full.map->unitCount);
    EXPECT_EQ("v0", lookup(full.map, "K000"));
    EXPECT_EQ("v127", lookup(full.map, "k127"));
    EXPECT_EQ("v64", lookup(full.map, "k064"));

    // One member too many refuses the whole text; the map is not cut down to the first 128.
    std::string out =
        captureStatus([] { EXPECT_EQ(nullptr, getTolvarineJsonMap(membersText(129).c_str())); });
    EXPECT_NE(std::string::npos, out.find("jsmn parse error"));
}

// Small and large maps are sorted alike: keys in order with case ignored,
// members of equal keys with the last one first.
TEST(GetTolvarineJsonMap, SortsAnySizeKeepingEqualKeysInOrder)
{
    // With the three dup members added, the maps hold 9, 34, 43 and 128 units, the last being a
    // full map.
    for (int members : {6, 31, 40, 125}) {
        SCOPED_TRACE(members);
        std::string text = "{";
        // The members are written in falling order, so the sort has real work to do. Odd numbers
        // get K and even ones k: a comparison that minded case would put all the K keys ahead of
        // the k keys and fail the check below.
        for (int i = members - 1; i >= 0; i--) {
            char member[32];
            snprintf(member, sizeof member, "\"%c%03d\": \"v%d\", ", i % 2 ? 'K' : 'k', i, i);
            text += member;
        }
        // The three spellings compare equal and sort before every k key, so they must fill indexes
        // 0 to 2. Their order there, last member first, is what a sort that is not stable could
        // break.
        text += "\"dup\": \"1\", \"DUP\": \"2\", \"Dup\": \"3\"}";
        MapHolder map(getTolvarineJsonMap(text.c_str()));
        ASSERT_NE(nullptr, map.map);
        ASSERT_EQ(members + 3, map.map->unitCount);
        std::vector<std::string> units = unitsOf(map.map);
        EXPECT_EQ((std::vector<std::string>{"Dup=3", "DUP=2", "dup=1"}),
                  std::vector<std::string>(units.begin(), units.begin() + 3));
        // Starts at 4 so that the first pair compared is units 3 and 4. The three units before
        // them have equal keys and would fail a strict less-than.
        for (int i = 4; i < map.map->unitCount; i++)
            EXPECT_LT(compareTolvarineJsonUnit(&map.map->units[i - 1], &map.map->units[i]), 0) << i;
    }
}

TEST(GetTolvarineJsonMap, OutOfMemoryFreesWhatItBuilt)
{
    const char *text = "{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\"}";
    std::vector<long> leaked;
    std::string out = captureStatus([&] {
        // The first failure warms up what printing allocates once (stdio
        // buffers, time zone data), so the heap is measured around parses only.
        setNewMemFailAt(1);
        // Its result is checked, but its heap blocks are not counted.
        EXPECT_EQ(nullptr, getTolvarineJsonMap(text));
        // map, 3 keys, 3 values, jsonText: 8 allocations; each one fails once.
        for (unsigned n = 1; n <= 8; n++) {
            // Read anew in each round, so blocks kept by earlier rounds, such as the growth of the
            // leaked vector, do not count against this one.
            long before = liveHeapBlocks();
            setNewMemFailAt(n);
            EXPECT_EQ(nullptr, getTolvarineJsonMap(text)) << n;
            // Disarmed before anything else runs, or a later allocation might be the one refused.
            // The difference on the next line is worked out before push_back can grow the vector,
            // so the vector's own block stays out of it.
            setNewMemFailAt(0);
            leaked.push_back(liveHeapBlocks() - before);
        }
    });
    // Compared outside the capture. Eight zeros mean that no failure point, from the record itself
    // to the final jsonText, left a block behind.
    EXPECT_EQ(std::vector<long>(8, 0), leaked);
    EXPECT_NE(std::string::npos, out.find("Memory allocate fail at file: Json"));
    // Refusing the ninth block must change nothing, which proves that the parse makes no more than
    // the eight allocations tried above. If the parser gains an allocation, this number and the
    // loop bound have to move together.
    setNewMemFailAt(9);
    MapHolder parsed(getTolvarineJsonMap(text));
    setNewMemFailAt(0);
    EXPECT_NE(nullptr, parsed.map);
}

// ---------------------------------------------------------------------------
// Lookup and adding
// ---------------------------------------------------------------------------

TEST(BinarySearchTolvarineJsonMap, FindsWithCaseIgnored)
{
    // Sorted, the units are a, B and SessionId at indexes 0 to 2; the range checks below depend on
    // these positions.
    MapHolder parsed(getTolvarineJsonMap("{\"a\":\"1\",\"B\":\"2\",\"SessionId\":\"S\"}"));
    ASSERT_NE(nullptr, parsed.map);
    EXPECT_EQ("2", lookup(parsed.map, "b"));
    EXPECT_EQ("1", lookup(parsed.map, "A"));
    EXPECT_EQ("S", lookup(parsed.map, "SESSIONID"));
    EXPECT_EQ("(null)", lookup(parsed.map, "c"));
    // A key that is only the start of a stored one is no match; the comparison runs to the end of
    // both.
    EXPECT_EQ("(null)", lookup(parsed.map, "Session"));

    TolvarineJsonUnit search{};
    search.key = const_cast<char *>("b");
    // The range 0 to 0 covers the unit a alone, and b stands at index 1, so the search must
    // respect the given upper bound and not look at the whole map.
    EXPECT_EQ(nullptr, BinarySearchTolvarineJsonMap(parsed.map, search, 0, 0)); // out of range
    EXPECT_EQ(nullptr, BinarySearchTolvarineJsonMap(parsed.map, search, 2, 1)); // high < low
    MapHolder empty(newEmptyMap());
    EXPECT_EQ("(null)", lookup(empty.map, "a"));
}

TEST(BinarySearchTolvarineJsonMap, LastDuplicateMemberWins)
{
    // After sorting, the units are k=3, K=2, k=1, x, y, z. A plain binary search over 0 to 5 that
    // probes index 2 would hit k=1 and stop there. The lookup has to settle on the first of the
    // equal keys, which is the last member of the text.
    MapHolder parsed(
        getTolvarineJsonMap("{\"x\":\"0\",\"k\":\"1\",\"y\":\"0\",\"K\":\"2\",\"z\":\"0\",\"k\":\"3\"}"));
    ASSERT_NE(nullptr, parsed.map);
    EXPECT_EQ("3", lookup(parsed.map, "k"));
}

TEST(BinarySearchTolvarineJsonMap, CopiesABinaryValue)
{
    // The middle byte is zero, so a copy made as text would lose the last byte. The function
    // returns only a pointer, so the caller must already know the length, here 3.
    MapHolder map(binaryMapOf("blob", "\x01\x00\x02", 3));
    TolvarineJsonUnit search{};
    search.key = const_cast<char *>("BLOB");
    char *copy = BinarySearchTolvarineJsonMap(map.map, search, 0, 0);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(0, memcmp("\x01\x00\x02", copy, 3));
    free(copy);
}

TEST(AddTolvarineJsonMapUnit, ReplacesKeepingCaseAndKeepsOrder)
{
    MapHolder map(mapOf({{"result", "1"}, {"b", "x"}, {"A", "y"}}));
    EXPECT_EQ((std::vector<std::string>{"A=y", "b=x", "result=1"}), unitsOf(map.map));
    // The key matches the stored one with case ignored, so the value is replaced in place and the
    // spelling "result" stays. The next call brings a new key, which has to land between b and
    // result.
    addTolvarineJsonMapUnit(map.map, "Result", "0");
    addTolvarineJsonMapUnit(map.map, "count", -42);
    EXPECT_EQ((std::vector<std::string>{"A=y", "b=x", "count=-42", "result=0"}), unitsOf(map.map));
    // Adding units does not build or refresh a text; jsonText belongs to parsed maps.
    EXPECT_EQ(nullptr, map.map->jsonText);
}

// Whatever the order of the adds, the map ends sorted as a stable sort
// would leave it; equal keys of a parsed text keep their order.
TEST(AddTolvarineJsonMapUnit, NewUnitsTakeTheirSortedPlace)
{
    // The adds hit the end, the front and the middle of the growing map: B goes before d, e at the
    // end, a at the front, and C between B and d.
    MapHolder added(mapOf({{"d", "4"}, {"B", "2"}, {"e", "5"}, {"a", "1"}, {"C", "3"}}));
    EXPECT_EQ((std::vector<std::string>{"a=1", "B=2", "C=3", "d=4", "e=5"}), unitsOf(added.map));

    // Parsing leaves second before first. Adding a shifts both and adding m goes in right after
    // them, and neither may swap the two.
    MapHolder parsed(getTolvarineJsonMap("{\"k\": \"first\", \"k\": \"second\", \"z\": \"1\"}"));
    ASSERT_NE(nullptr, parsed.map);
    addTolvarineJsonMapUnit(parsed.map, "a", "0");
    addTolvarineJsonMapUnit(parsed.map, "m", "0");
    EXPECT_EQ((std::vector<std::string>{"a=0", "k=second", "k=first", "m=0", "z=1"}), unitsOf(parsed.map));
}

// A map put together out of order (as a caller might fill the record) is
// sorted whole by the next add.
TEST(AddTolvarineJsonMapUnit, UnsortedMapIsSortedByTheNextAdd)
{
    // Filled by hand in the order y, b, x, which breaks the sorted order that the lookup and the
    // insertion of a single unit rely on. Keys and values are strdup copies because the map frees
    // them.
    MapHolder map(newEmptyMap());
    const char *const keys[] = {"y", "b", "x"};
    for (int i = 0; i < 3; i++) {
        map.map->units[i].key = strdup(keys[i]);
        map.map->units[i].value = strdup("v");
    }
    map.map->unitCount = 3;
    addTolvarineJsonMapUnit(map.map, "c", "w");
    EXPECT_EQ((std::vector<std::string>{"b=v", "c=w", "x=v", "y=v"}), unitsOf(map.map));
}

TEST(AddTolvarineJsonMapUnit, IntegersAreWrittenInDecimal)
{
    MapHolder map(newEmptyMap());
    // The extremes test the room for the digits: INT_MIN needs 11 characters plus the terminator,
    // one more than INT_MAX.
    addTolvarineJsonMapUnit(map.map, "max", INT_MAX);
    addTolvarineJsonMapUnit(map.map, "min", INT_MIN);
    addTolvarineJsonMapUnit(map.map, "zero", 0);
    addTolvarineJsonMapUnit(map.map, "code", 61904);
    EXPECT_EQ((std::vector<std::string>{"code=61904", "max=2147483647", "min=-2147483648", "zero=0"}),
              unitsOf(map.map));
}

TEST(AddTolvarineJsonMapUnit, FullMapIgnoresANewKey)
{
    // The key buffer is reused for each add, so the map must copy the keys; storing the pointer
    // would leave 128 units with the same name.
    MapHolder map(newEmptyMap());
    for (int i = 0; i < 128; i++) {
        char key[16];
        snprintf(key, sizeof key, "k%03d", i);
        addTolvarineJsonMapUnit(map.map, key, i);
    }
    EXPECT_EQ(128, map.map->unitCount);
    // There is no slot for a 129th unit, and the add leaves the map as it was, with no result to
    // tell the caller. Replacing a value needs no slot, so the full map still accepts K127 below.
    addTolvarineJsonMapUnit(map.map, "extra", "x");
    EXPECT_EQ(128, map.map->unitCount);
    EXPECT_EQ("(null)", lookup(map.map, "extra"));
    addTolvarineJsonMapUnit(map.map, "K127", "changed"); // an existing key still changes
    EXPECT_EQ("changed", lookup(map.map, "k127"));
}

TEST(AddTolvarineJsonMapUnit, NullArgumentsWarnAndChangeNothing)
{
    // The map and the key are required, but a null value is not among these cases: the display
    // table further down adds one and sees it listed as empty.
    MapHolder map(newEmptyMap());
    std::string out = captureStatus([&] {
        addTolvarineJsonMapUnit(nullptr, "a", "b");
        addTolvarineJsonMapUnit(map.map, nullptr, "b");
    });
    EXPECT_NE(std::string::npos, out.find("Parameter inputTolvarineJson is null at Json"));
    EXPECT_NE(std::string::npos, out.find("Parameter Key is null at Json"));
    EXPECT_EQ(0, map.map->unitCount);
}

TEST(CompareTolvarineJsonUnit, FoldsAsciiCase)
{
    // The order is compared exactly, so the function must return -1, 0 or 1 and not the difference
    // of two characters. When one key is the start of the other, as with "ab" and "a", the longer
    // one is the greater.
    struct Case {
        const char *left;
        const char *right;
        int order;
    };
    static const Case kCases[] = {
        {"abc", "ABC", 0}, {"a", "b", -1}, {"B", "a", 1},
        {"ab", "a", 1},    {"_", "a", -1}, // '_' sorts before lower-case letters
        {"_", "A", -1},                    // and so before upper-case ones too: they are folded first
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.left) + " vs " + c.right);
        TolvarineJsonUnit a{}, b{};
        a.key = const_cast<char *>(c.left);
        b.key = const_cast<char *>(c.right);
        EXPECT_EQ(c.order, compareTolvarineJsonUnit(&a, &b));
    }
}

// ---------------------------------------------------------------------------
// Flags and typed getters
// ---------------------------------------------------------------------------

TEST(FixParameter, FlagTable)
{
    // One set of flag units and the value they apply to; the parameter itself is always named p.
    struct Case {
        std::vector<std::pair<const char *, const char *>> flags;
        const char *value;
        const char *expected;
        const char *why;
    };
    // At most one transformation applies, tried in the order plain flag, slash flag, Base64 flag.
    // That is why "YW*j" with both the first and the last flag on becomes "YW\j" and is not
    // decoded. Once a flag has applied, the quote step turns \" into a quote: "eFwieQ==" decodes
    // to x\"y and ends as x"y. With no flag on, that step is skipped as well.
    const Case kCases[] = {
        {{{"p_TolvarineFlag", "true"}}, "a*b", "a\\b", "* becomes a backslash"},
        {{{"p_TolvarineFlag", "false"}}, "a*b", "a*b", "a flag set to false is off"},
        {{{"p_TolvarineFlag", "yes"}}, "a*b", "a*b", "only true turns a flag on"},
        {{{"P_TOLVARINEFLAG", "TRUE"}}, "a*b", "a\\b", "flag keys and values ignore case"},
        {{{"p_TolvarineSlashFlag", "true"}}, "a==TolvarineSlash==b", "a\\b", "slash substitute"},
        {{{"p_TolvarineBase64Flag", "TRUE"}}, "YWJj", "abc", "Base64 value"},
        {{{"p_TolvarineBase64Flag", "true"}}, "eFwieQ==", "x\"y", "quote step after decoding"},
        {{{"p_TolvarineFlag", "true"}}, "a\\\"b*", "a\"b\\", "quote step after substituting"},
        {{}, "a\\\"b", "a\\\"b", "no flag: no quote step"},
        {{{"p_TolvarineFlag", "true"}, {"p_TolvarineBase64Flag", "true"}},
         "YW*j",
         "YW\\j",
         "only the first flag that is on applies"},
        {{{"p_TolvarineSlashFlag", "true"}, {"p_TolvarineBase64Flag", "true"}},
         "YWJj",
         "YWJj",
         "the slash flag wins even when nothing matches"},
        {{{"q_TolvarineFlag", "true"}}, "a*b", "a*b", "another key's flag"},
        {{{"pq_TolvarineFlag", "true"}}, "a*b", "a*b", "the flag of a key that starts with p"},
        {{{"p_Tolvarine", "true"}, {"p_TolvarineFlagX", "true"}},
         "a*b",
         "a*b",
         "keys that start like a flag but are none"},
        {{{"p_Tolvarine", "true"}, {"p_TolvarineFlag", "true"}},
         "a*b",
         "a\\b",
         "a flag among keys that start like one"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.why);
        MapHolder map(mapOf(c.flags));
        addTolvarineJsonMapUnit(map.map, "p", c.value);
        // The same expectation is put to three readers: the fix on a raw value, the getter that
        // returns a new block, and the copy into a caller's buffer. They have to agree, so a
        // change to how flags are read must reach all of them.
        EXPECT_EQ(c.expected, take(fixParameter(map.map, "p", c.value)));
        EXPECT_EQ(c.expected, take(getTolvarineJsonCharType(map.map, "P")));
        // The buffer starts with a text that no row expects, so a copy that wrote nothing would be
        // noticed.
        char buffer[64] = "untouched";
        copyTolvarineJsonText(map.map, "P", buffer, sizeof buffer);
        EXPECT_STREQ(c.expected, buffer);
    }
}

TEST(FixParameter, DecodedValueIsWipedPastAnInnerZero)
{
    // "pin" NUL "123456": the getter's text ends at the zero, and the
    // decoded block it came from is wiped whole, "123456" too.
    MapHolder map(mapOf({{"p_TolvarineBase64Flag", "true"}, {"p", "cGluADEyMzQ1Ng=="}}));
    // Created before the call so that the wipe made inside the getter is recorded.
    WipeRecord record;
    EXPECT_EQ("pin", take(getTolvarineJsonCharType(map.map, "p")));
    // 3 + 1 + 6 gives 10 bytes. A wipe measured with strlen would cover just the 3 bytes of "pin"
    // and leave the digits in freed memory.
    EXPECT_TRUE(record.hasZeroedWipeOf(strlen("pin") + 1 + strlen("123456")));
}

TEST(GetTolvarineJsonCharType, BinaryValueCopyIsWipedByItsLength)
{
    // Five bytes with a zero in second place: read as text this is "k", so a wipe by text length
    // would miss "sec".
    MapHolder map(binaryMapOf("blob", "k\0sec", 5));
    {
        // This record ends with the inner block, so the wipe of the getter's copy cannot satisfy
        // the later check, which is about the map's own bytes.
        WipeRecord record;
        EXPECT_EQ("k", take(getTolvarineJsonCharType(map.map, "blob")));
        EXPECT_TRUE(record.hasZeroedWipeOf(5)) << "the getter's copy";
    }
    WipeRecord record;
    // Freed here by hand, since the wipe must happen while the record is watching. The holder's
    // pointer is then cleared to keep its destructor from freeing the map again.
    freeTolvarineJsonMap(map.map);
    map.map = nullptr;
    EXPECT_TRUE(record.hasZeroedWipeOf(5)) << "the map wipes its binary value by its length";
}

TEST(CopyTolvarineJsonText, CutsNeedsNoBlockAndKeepsTheBufferForAMissingKey)
{
    MapHolder map(mapOf({{"k", "abcdef"}}));
    // Room for three characters and the terminator, so "abcdef" has to be cut to "abc". The
    // starting text "xy" shows whether a missing key leaves the buffer alone; a caller can
    // therefore put a default there first.
    char buffer[4] = "xy";

    copyTolvarineJsonText(map.map, "missing", buffer, sizeof buffer);
    EXPECT_STREQ("xy", buffer);
    // With the next block refused, only a copy made where the value stands
    // can succeed.
    setNewMemFailAt(1);
    copyTolvarineJsonText(map.map, "K", buffer, sizeof buffer);
    setNewMemFailAt(0);
    EXPECT_STREQ("abc", buffer);
    // With a null map the call warns, and the text from the copy before must survive.
    std::string out = captureStatus([&] { copyTolvarineJsonText(nullptr, "k", buffer, sizeof buffer); });
    EXPECT_NE(std::string::npos, out.find("inputTolvarineJson"));
    EXPECT_STREQ("abc", buffer);
}

TEST(FixParameter, NullArgumentsWarn)
{
    MapHolder map(newEmptyMap());
    std::string out = captureStatus([&] {
        // Each argument is checked on its own and named in its own warning, and the result is null
        // in all three cases.
        EXPECT_EQ(nullptr, fixParameter(nullptr, "k", "v"));
        EXPECT_EQ(nullptr, fixParameter(map.map, nullptr, "v"));
        EXPECT_EQ(nullptr, fixParameter(map.map, "k", nullptr));
    });
    EXPECT_NE(std::string::npos, out.find("Parameter inputTolvarineJson is null at Json"));
    EXPECT_NE(std::string::npos, out.find("Parameter inputKey is null at Json"));
    EXPECT_NE(std::string::npos, out.find("Parameter inputValue is null at Json"));
}

TEST(TypedGetters, Table)
{
    // One stored text with what the bool, int and long getters make of it. The word true in any
    // case counts as 1 for the number getters. Other texts are read as far as they look like a
    // number, so "42abc" gives 42 and "yes" gives 0.
    struct Case {
        const char *value;
        bool isTrue;
        int intValue;
        int64_t longValue;
    };
    // The int getter clamps instead of cutting off high bits: 3000000000 becomes 2147483647, while
    // the long getter returns it in full. The smallest int is written as -2147483647 - 1 because
    // 2147483648 does not fit an int before the minus sign is applied.
    static const Case kCases[] = {
        {"TRUE", true, 1, 1},
        {"True", true, 1, 1},
        {"false", false, 0, 0},
        {"yes", false, 0, 0},
        {"42abc", false, 42, 42},
        {"  -7", false, -7, -7},
        {"null", false, 0, 0},
        {"3000000000", false, 2147483647, 3000000000LL}, // int is clamped
        {"-3000000000", false, -2147483647 - 1, -3000000000LL},
        {"99999999999999999999", false, 2147483647, INT64_MAX}, // strtoll clamps, no UB
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.value);
        MapHolder map(mapOf({{"k", c.value}}));
        EXPECT_EQ(c.isTrue, getTolvarineJsonBoolType(map.map, "K"));
        EXPECT_EQ(c.intValue, getTolvarineJsonIntType(map.map, "k"));
        EXPECT_EQ(c.longValue, getTolvarineJsonLongType(map.map, "k"));
        EXPECT_EQ(c.value, take(getTolvarineJsonCharType(map.map, "k")));
    }
}

TEST(TypedGetters, ParsedPrimitivesAndMissingKeys)
{
    MapHolder parsed(getTolvarineJsonMap("{\"k\":1,\"n\":null,\"f\":\"p_TolvarineFlag\"}"));
    ASSERT_NE(nullptr, parsed.map);
    // A missing key, a JSON null and a stored 0 all read as 0, so the number getters cannot tell
    // them apart. The text getter can, as it returns null for a missing key.
    EXPECT_EQ(1, getTolvarineJsonIntType(parsed.map, "k"));
    EXPECT_EQ(0, getTolvarineJsonIntType(parsed.map, "n"));
    EXPECT_EQ(0, getTolvarineJsonIntType(parsed.map, "missing"));
    EXPECT_EQ(0, getTolvarineJsonLongType(parsed.map, "missing"));
    EXPECT_FALSE(getTolvarineJsonBoolType(parsed.map, "missing"));
    EXPECT_EQ(nullptr, getTolvarineJsonCharType(parsed.map, "missing"));

    std::string out = captureStatus([&] {
        EXPECT_EQ(0, getTolvarineJsonIntType(nullptr, "k"));
        EXPECT_EQ(nullptr, getTolvarineJsonCharType(parsed.map, nullptr));
    });
    EXPECT_NE(std::string::npos, out.find("Parameter inputTolvarineJson is null at Json"));
    EXPECT_NE(std::string::npos, out.find("Parameter inputKey is null at Json"));
}

// ---------------------------------------------------------------------------
// The encrypted flag, end to end: the page's ciphertext is made with GnuTLS.
// ---------------------------------------------------------------------------

namespace {

std::vector<unsigned char> parameterIV()
{
    // Turns the first 32 hex digits into 16 bytes, two digits a step: byte 3 comes from the digits
    // at 6 and 7. The width in %2x stops each read after two digits, and the target must be an
    // unsigned int, which is what that conversion writes.
    const char *hex = TOLVARINE_PARAMETER_IV;
    std::vector<unsigned char> iv;
    for (int i = 0; i < 16; i++) {
        unsigned int byte = 0;
        sscanf(hex + 2 * i, "%2x", &byte);
        iv.push_back(static_cast<unsigned char>(byte));
    }
    return iv;
}

// What a page sends: AES-256-CBC with PKCS #7 padding, as hex.
std::string pageEncrypt(const std::string &plainText, const std::string &keyText)
{
    std::vector<unsigned char> data(plainText.begin(), plainText.end());
    // The padding is 1 to 16 bytes, each holding the count: 4 bytes of text get 12 bytes of value
    // 12, and 16 bytes get a whole extra block of value 16. It is added by hand because this
    // cipher call takes whole blocks only.
    size_t pad = 16 - data.size() % 16;
    data.insert(data.end(), pad, static_cast<unsigned char>(pad));
    // Only the first 32 bytes of the key text form the AES-256 key. A shorter text would be read
    // past its end, so callers must pass at least that many.
    std::vector<unsigned char> key(keyText.begin(), keyText.begin() + 32);
    // Key and IV are kept in vectors for as long as the cipher handle is set up, since the two
    // datum records only point at the bytes.
    std::vector<unsigned char> iv = parameterIV();
    gnutls_datum_t keyDatum = {key.data(), 32};
    gnutls_datum_t ivDatum = {iv.data(), 16};
    gnutls_cipher_hd_t handle = nullptr;
    std::string hex;

    if (gnutls_cipher_init(&handle, GNUTLS_CIPHER_AES_256_CBC, &keyDatum, &ivDatum) < 0)
        return "";
    // Encrypts in place, so data holds the ciphertext afterwards. The handle is released before
    // the result is checked, which covers the failing path too. A failure comes back as an empty
    // string, which valid output never is, as even an empty text gets a padding block.
    int rc = gnutls_cipher_encrypt(handle, data.data(), data.size());
    gnutls_cipher_deinit(handle);
    if (rc < 0)
        return "";
    for (unsigned char b : data) {
        char two[3];
        snprintf(two, sizeof two, "%02X", b);
        hex += two;
    }
    return hex;
}

// The first 32 characters, up to and including the question mark, supply the key. The tail makes
// sure that a longer secret is accepted and its rest ignored.
const char kShareSecret[] = "0123456789abcdefghijABCDEFGHIJ!?-this part is not key";

} // namespace

TEST(EncryptedParameter, PageCiphertextIsReadInClear)
{
    struct Case {
        std::string plainText;
        const char *expected;
        const char *why;
    };
    // "1234" fills one block together with its padding and becomes 32 hex digits; "sixteen
    // bytes!!!" is exactly 16 bytes and becomes 64. Both edges of the padding rule have to be
    // undone on reading.
    const Case kCases[] = {
        {"1234", "1234", "short value, one block"},
        {"sixteen bytes!!!", "sixteen bytes!!!", "a whole block gets a padding block"},
        {"TolvarineAESCBCsealed", "sealed", "the envelope marker is removed"},
        {"say \\\"hi\\\"", "say \"hi\"", "the quote step runs after decryption"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.why);
        std::string hex = pageEncrypt(c.plainText, kShareSecret);
        ASSERT_FALSE(hex.empty());
        // The flag and the share secret are spelt in other cases than the code's own names, so
        // finding them depends on lookups that ignore case.
        MapHolder map(mapOf({{"pin", hex.c_str()},
                             {"PIN_TolvarineEncryptFlag", "true"},
                             {"tolvarine_SHARE_secret", kShareSecret}}));
        std::string value;
        // The getter runs inside the capture, as reading an encrypted value also prints; its
        // result is carried out through value.
        std::string out = captureStatus([&] { value = take(getTolvarineJsonCharType(map.map, "pin")); });
        EXPECT_EQ(c.expected, value);
        EXPECT_NE(std::string::npos, out.find("find key: Tolvarine_share_secret"));
        // The map is shown first, with the secret and the pin masked.
        EXPECT_EQ(std::string::npos, out.find(kShareSecret));
        // The mask is as long as the stored hex text and not as the clear one: 32 stars for
        // "1234".
        EXPECT_NE(std::string::npos, out.find("[Normal] pin: " + std::string(hex.size(), '*')));
    }
}

TEST(EncryptedParameter, EncryptedStoreNameStillMasksTheValue)
{
    // The dispatcher opens an encrypted FunctionName; the display reads it
    // the same way, without printing the map a second time.
    std::string hex = pageEncrypt("setTolvarineValue", kShareSecret);
    ASSERT_FALSE(hex.empty());
    MapHolder map(mapOf({{"FunctionName", hex.c_str()},
                         {"FunctionName_TolvarineEncryptFlag", "true"},
                         {"Tolvarine_share_secret", kShareSecret},
                         {"value", "sealed value"}}));
    std::string out = captureStatus([&] { showTolvarineJsonMap(map.map); });
    // "sealed value" has 12 characters and so 12 stars. The mask appears only if the display has
    // decrypted the function name first, as the stored name is hex.
    EXPECT_NE(std::string::npos, out.find("[Normal] value: ************"));
    EXPECT_EQ(std::string::npos, out.find("sealed value"));
    // This line belongs to the logging read of the share secret. If it appeared here, the display
    // would be going through the reader that itself prints the map.
    EXPECT_EQ(std::string::npos, out.find("find key: "));
    EXPECT_EQ(6, std::count(out.begin(), out.end(), '\n')); // start, 4 units, end
}

TEST(EncryptedParameter, UnusableSecretPassesTheHexText)
{
    std::string hex = pageEncrypt("1234", kShareSecret);
    // The changed character is the first one and so lies within the 32 bytes that form the key; a
    // change in the tail would have no effect.
    std::string wrongKey(kShareSecret);
    wrongKey[0] = 'X';
    struct Case {
        const char *secret; // null: none sent
        const char *why;
    };
    const Case kCases[] = {
        {nullptr, "no share secret"},
        {"0123456789abcdefghijABCDEFGHIJ!", "31 bytes cannot supply the key"},
        {wrongKey.c_str(), "a wrong key does not decrypt"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.why);
        MapHolder map(mapOf({{"p", hex.c_str()}, {"p_TolvarineEncryptFlag", "true"}}));
        // A null secret leaves the unit out altogether, which is a different case from a secret
        // that is present but too short.
        if (c.secret != nullptr)
            addTolvarineJsonMapUnit(map.map, "Tolvarine_share_secret", c.secret);
        std::string value;
        std::string out = captureStatus([&] { value = take(getTolvarineJsonCharType(map.map, "p")); });
        // In all three cases the caller gets the stored hex text back, not null and not
        // half-decrypted bytes. The log line checked next is the same one that a refused block
        // produces, so on its own it does not tell which of the two happened.
        EXPECT_EQ(hex, value);
        EXPECT_NE(std::string::npos, out.find("Memory allocate fail at file: Json"));
    }
}

// ---------------------------------------------------------------------------
// Serialisation
// ---------------------------------------------------------------------------

TEST(GetTolvarineMapString, BothModes)
{
    // The units come out in sorted order whatever the order of the adds. With true the values are
    // written in Base64, "x" as eA== and "0" as MA==, while the keys stay readable in both modes.
    MapHolder map(mapOf({{"result", "0"}, {"a", "x"}}));
    EXPECT_EQ("{\"a\": \"eA==\", \"result\": \"MA==\"}", take(getTolvarineMapString(map.map, true)));
    EXPECT_EQ("{\"a\": \"x\", \"result\": \"0\"}", take(getTolvarineMapString(map.map, false)));

    MapHolder empty(newEmptyMap());
    EXPECT_EQ("{}", take(getTolvarineMapString(empty.map, true)));
    EXPECT_EQ("{}", take(getTolvarineMapString(empty.map, false)));

    // An empty value is still a member with an empty string; only units with a binary value are
    // left out.
    MapHolder single(mapOf({{"v", ""}}));
    EXPECT_EQ("{\"v\": \"\"}", take(getTolvarineMapString(single.map, true)));

    std::string out = captureStatus([] { EXPECT_EQ(nullptr, getTolvarineMapString(nullptr, true)); });
    EXPECT_NE(std::string::npos, out.find("Parameter inputTolvarineJson is null at Json"));
}

TEST(GetTolvarineMapString, BinaryUnitsAreSkipped)
{
    MapHolder map(newEmptyMap());
    map.map->units[0].key = strdup("blob");
    map.map->units[0].binaryValue = static_cast<unsigned char *>(malloc(1));
    map.map->units[0].binaryValue[0] = 'b';
    map.map->units[0].binaryLength = 1;
    map.map->unitCount = 1;
    // The skipped unit blob sorts before c, so c is the second unit but the first one written. The
    // separator must therefore depend on what has been written and not on the index, or the text
    // would begin with a comma.
    EXPECT_EQ("{}", take(getTolvarineMapString(map.map, true)));
    addTolvarineJsonMapUnit(map.map, "c", "d");
    EXPECT_EQ("{\"c\": \"d\"}", take(getTolvarineMapString(map.map, false)));
}

TEST(GetTolvarineMapString, PlainModeEscapes)
{
    MapHolder map(mapOf({{"k\"ey", "a\\b\"c\n\t\x01"}}));
    EXPECT_EQ("{\"k\\\"ey\": \"a\\\\b\\\"c\\n\\t\\u0001\"}", take(getTolvarineMapString(map.map, false)));
}

TEST(GetTolvarineMapString, QuoteInOriginCannotForgeAKey)
{
    // Written unescaped, the quote in this value would close the string early and the rest would
    // parse as a FunctionName member. Escaped, the text parses back to the two original units, and
    // the lookup returns the value with its quotes restored.
    MapHolder map(mapOf({{"Origin", "https://x\", \"FunctionName\": \"evil"}, {"result", "0"}}));
    std::string text = take(getTolvarineMapString(map.map, false));
    MapHolder parsed(getTolvarineJsonMap(text.c_str()));
    ASSERT_NE(nullptr, parsed.map);
    EXPECT_EQ(2, parsed.map->unitCount);
    EXPECT_EQ("(null)", lookup(parsed.map, "FunctionName"));
    EXPECT_EQ("https://x\", \"FunctionName\": \"evil", lookup(parsed.map, "Origin"));
}

TEST(GetTolvarineMapString, Base64ModeRoundTripsThroughTheParser)
{
    // The value holds a line feed, quotes and a backslash, yet its Base64 form has no character
    // that needs escaping, so the parser's unescaping cannot alter it. The parser leaves the
    // values encoded; each is decoded here after the lookup.
    MapHolder map(mapOf({{"result", "61001"}, {"text", "line\nwith \"quotes\" and \\"}}));
    std::string text = take(getTolvarineMapString(map.map, true));
    MapHolder parsed(getTolvarineJsonMap(text.c_str()));
    ASSERT_NE(nullptr, parsed.map);
    EXPECT_EQ("61001", take(Base64Decode(lookup(parsed.map, "result").c_str())));
    EXPECT_EQ("line\nwith \"quotes\" and \\", take(Base64Decode(lookup(parsed.map, "text").c_str())));
}

// ---------------------------------------------------------------------------
// Display
// ---------------------------------------------------------------------------

TEST(ShowTolvarineJsonMap, MasksTable)
{
    // The units of one map, one line that must be shown and one text that must not. The hidden
    // text is searched for in the whole output, so it must not occur in a key or another value of
    // the same row.
    struct Case {
        std::vector<std::pair<const char *, const char *>> units;
        const char *shown;  // expected "label: value" text
        const char *hidden; // text that must not appear, or null
        const char *why;
    };
    // clang-format off
    const Case kCases[] = {
        {{{"password", "hunter2"}}, "password: *******", "hunter2", "pass"},
        {{{"userPin", "1234"}}, "userPin: ****", "1234", "pin, any case"},
        {{{"newPW", "abc"}}, "newPW: ***", "abc", "pw"},
        {{{"Tolvarine_share_secret", "s3cr3t"}}, "Tolvarine_share_secret: ******", "s3cr3t",
         "the share secret"},
        {{{"TOLVARINE_SHARE_SECRET", "s3cr3t"}}, "TOLVARINE_SHARE_SECRET: ******", "s3cr3t",
         "the share secret in any case"},
        {{{"x_TolvarineHide", "true"}}, "x_TolvarineHide: true", nullptr, "flag keys in clear"},
        {{{"Tolvarine_pin", "77"}}, "Tolvarine_pin: 77", nullptr, "the tolvarine rule comes first"},
        {{{"p", "visible"}}, "p: visible", nullptr, "an ordinary key"},
        {{{"keyPa", "open"}}, "keyPa: open", nullptr, "a name that ends in part of a needle"},
        {{{"aTolvarinE", "t"}}, "aTolvarinE: t", nullptr, "the tolvarine rule, any case, not the secret"},
        {{{"p", "hide me"}, {"p_TolvarineHide", "TRUE"}}, "p: *******", "hide me", "the hide flag"},
        {{{"p", "shown"}, {"p_TolvarineHide", "no"}}, "p: shown", nullptr, "a hide flag that is off"},
        {{{"p", "shown"}, {"q_TolvarineHide", "true"}}, "p: shown", nullptr, "another key's hide flag"},
        {{{"p", "secret"}, {"P_TOLVARINEHIDE", "true"}}, "p: ******", "secret", "a hide flag in any case"},
        {{{"p", ""}, {"p_TolvarineHide", "true"}}, "p: \n", nullptr, "an empty masked value"},
        {{{"FunctionName", "SETTOLVARINEVALUE"}, {"Value", "sealed"}}, "Value: ******", "sealed",
         "the store's value"},
        {{{"FunctionName", "getTolvarineValue"}, {"value", "plain"}}, "value: plain", nullptr,
         "other functions show value"},
        {{{"FunctionName", "c2V0VG9sdmFyaW5lVmFsdWU="},
          {"FunctionName_TolvarineBase64Flag", "true"},
          {"value", "sealed"}},
         "value: ******", "sealed", "the store named in Base64, as the dispatcher reads it"},
        {{{"FunctionName", "set*TolvarineValue"}, {"FunctionName_TolvarineFlag", "true"}, {"value", "plain"}},
         "value: plain", nullptr, "a flagged name that reads as another function"},
        {{{"k", nullptr}}, "k: [empty]", nullptr, "no value"},
    };
    // clang-format on
    for (const Case &c : kCases) {
        // The rows fix the order of the rules. A key containing tolvarine is shown unless it is
        // the share secret, so Tolvarine_pin stays readable although it contains pin. Next come
        // keys containing pass, pin or pw, then a hide flag, then the value that goes with the
        // store function. A mask has one star per character, so hunter2 gives seven and an empty
        // value gives none.
        SCOPED_TRACE(c.why);
        MapHolder map(mapOf(c.units));
        std::string out = captureStatus([&] { showTolvarineJsonMap(map.map); });
        EXPECT_NE(std::string::npos, out.find("[Normal] = DISPLAY PARAMETER ===== start ====="));
        EXPECT_NE(std::string::npos, out.find(std::string("[Normal] ") + c.shown));
        if (c.hidden != nullptr) {
            EXPECT_EQ(std::string::npos, out.find(c.hidden));
        }
        EXPECT_NE(std::string::npos, out.find("[Normal] = DISPLAY PARAMETER ===== end ====="));
    }
}

TEST(ShowTolvarineJsonMap, BinaryUnitAndNullMap)
{
    MapHolder map(newEmptyMap());
    map.map->units[0].key = strdup("blob");
    map.map->units[0].binaryValue = static_cast<unsigned char *>(malloc(1));
    map.map->units[0].binaryValue[0] = 'S';
    map.map->units[0].binaryLength = 1;
    map.map->unitCount = 1;
    // A binary value has no terminator that printing could rely on, so a fixed word stands in for
    // it.
    std::string out = captureStatus([&] { showTolvarineJsonMap(map.map); });
    EXPECT_NE(std::string::npos, out.find("blob: [binary_value]"));

    out = captureStatus([] { showTolvarineJsonMap(nullptr); });
    EXPECT_NE(std::string::npos, out.find("===== start ====="));
    EXPECT_NE(std::string::npos, out.find("===== end ====="));
    // Two line ends mean the start and end lines alone: a null map is listed as if empty, without
    // a warning.
    EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n'));
}

TEST(ShowTolvarineJsonMap, UnitWithoutAKeyIsListed)
{
    // Lookups, sorting and serialisation take a unit without a key; the
    // display's hide-flag lookup must as well.
    MapHolder map(mapOf({{"p", "shown"}}));
    // The key at index 1 is still null from the zero fill. Once unitCount covers the unit, the
    // lookup of p's hide flag has to compare against that null key. The unit itself is listed with
    // an empty label.
    map.map->units[1].value = strdup("keyless");
    map.map->unitCount = 2;
    std::string out = captureStatus([&] { showTolvarineJsonMap(map.map); });
    EXPECT_NE(std::string::npos, out.find("[Normal] : keyless"));
    EXPECT_NE(std::string::npos, out.find("[Normal] p: shown"));
    EXPECT_NE(std::string::npos, out.find("===== end ====="));
}

TEST(ShowTolvarineJsonMap, EncryptedHideFlagDoesNotLoop)
{
    // The hide flag is read raw, so a hide flag that carries an encrypt flag
    // neither recurses through the display nor hides the value.
    MapHolder map(mapOf({{"p", "clear"},
                         {"p_TolvarineHide", "74727565"},
                         {"p_TolvarineHide_TolvarineEncryptFlag", "true"},
                         {"Tolvarine_share_secret", kShareSecret}}));
    std::string out = captureStatus([&] { showTolvarineJsonMap(map.map); });
    // The stored text of the hide flag is compared as it stands. It is not the word true, so the
    // flag counts as off and p stays readable.
    EXPECT_NE(std::string::npos, out.find("[Normal] p: clear"));
    EXPECT_EQ(6, std::count(out.begin(), out.end(), '\n')); // start, 4 units, end
}

TEST(ShowTolvarineJsonMap, OutOfMemoryEndsTheListingWithTheEndLine)
{
    // Short labels are built on the stack; a long key's label needs a block.
    const std::string longKey(200, 'a');
    MapHolder map(mapOf({{longKey.c_str(), "1"}, {"b", "2"}}));
    std::string out = captureStatus([&] {
        setNewMemFailAt(1); // the first, long label
        showTolvarineJsonMap(map.map);
        // Disarmed inside the capture, so the refusal cannot carry over into the code that runs
        // after the display.
        setNewMemFailAt(0);
    });
    EXPECT_NE(std::string::npos, out.find("Memory allocate fail at file: Json"));
    // The listing stops at the failed label instead of skipping it, so b is not printed, but the
    // end line still closes the output.
    EXPECT_EQ(std::string::npos, out.find("b: 2"));
    EXPECT_NE(std::string::npos, out.find("===== end ====="));
}

TEST(FreeTolvarineJsonMap, ReleasesEverythingItOwns)
{
    // Freeing null must do nothing, as holders of a null map rely on it.
    freeTolvarineJsonMap(nullptr);
    // A negative count means that blocks cannot be counted in this build. The map is then freed by
    // hand before the skip, since this test uses no MapHolder: the release has to happen between
    // the two counts.
    long before = liveHeapBlocks();
    TolvarineJsonMap *map = getTolvarineJsonMap("{\"a\":\"1\",\"b\":{\"c\":\"d\"}}");
    ASSERT_NE(nullptr, map);
    if (before < 0) {
        freeTolvarineJsonMap(map);
        GTEST_SKIP() << "the sanitizer's leak checker counts blocks in this build";
    }
    // The nested object is the value of b and its member c is a unit too, so there are three
    // units: 1 + 3 + 3 + 1 gives the 8 blocks.
    EXPECT_EQ(before + 8, liveHeapBlocks()); // record, 3 keys, 3 values, jsonText
    freeTolvarineJsonMap(map);
    EXPECT_EQ(before, liveHeapBlocks());
}
