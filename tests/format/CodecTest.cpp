// Tests of the codecs: Base64 both ways with the stop rule and the repair,
// the unescaping of values, hex decoding and replace-all.
#include "format/Codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/format/StatusCapture.h"
#include "util/Tool.h"

namespace {

// Owns a block returned by a codec.
struct Block {
    char *text;
    explicit Block(char *t) : text(t) {}
    explicit Block(unsigned char *t) : text(reinterpret_cast<char *>(t)) {}
    ~Block() { free(text); }
    // A copy would free the same block twice.
    Block(const Block &) = delete;
    Block &operator=(const Block &) = delete;
};

struct TextCase {
    const char *input;
    const char *expected;
    const char *why;
};

} // namespace

// A group takes 3 bytes as four 6-bit values, with zero bits filling up a short one. "ab" is
// 01100001 01100010, split into 011000, 010110 and 0010 plus 00: 24, 22 and 8, which are Y, W and
// I, followed by one pad.
static const TextCase kEncodes[] = {
    {"", "", "the empty text encodes to the empty text"},
    {"a", "YQ==", "a final single byte takes two pads"},
    {"ab", "YWI=", "a final pair takes one pad"},
    {"abc", "YWJj", "a whole group has no pad"},
    {"Hello, World!", "SGVsbG8sIFdvcmxkIQ==", "several groups"},
    {"\xff\xfe\xfd", "//79", "high bytes use + and / of the alphabet"},
    {"\xfb\xff", "+/8=", "both special characters"},
};

TEST(Base64Encode, Table)
{
    for (const TextCase &c : kEncodes) {
        SCOPED_TRACE(c.why);
        Block encoded(Base64Encode(c.input));
        ASSERT_NE(nullptr, encoded.text);
        EXPECT_STREQ(c.expected, encoded.text);
    }
}

// The search is for part of the report, so text around it may change. Encoding null is reported,
// while decoding null further down stays silent.
TEST(Base64Encode, NullWarnsAndGivesNull)
{
    std::string out = captureStatus([] { EXPECT_EQ(nullptr, Base64Encode(nullptr)); });
    EXPECT_NE(std::string::npos, out.find("Parameter input is null at Tool"));
}

// The percent repair runs before the stop rule, so %2F counts as an alphabet character while %2f
// stops decoding. Left-over bits are dropped without a check: "YW==" holds 01100001 and 0110, and
// gives "a" although encoding "a" gives "YQ==". A single left-over character has just 6 bits, too
// few for a byte.
static const TextCase kDecodes[] = {
    {"YWJj", "abc", "a whole group"},
    {"YWI=", "ab", "padding stops decoding"},
    {"YWI", "ab", "missing padding is accepted"},
    {"YW==", "a", "two pads"},
    {"YW%3D%3D", "a", "percent-encoded padding is repaired"},
    {"YWJj\nZGVm", "abc", "a line feed stops decoding"},
    {"YWJj ZGVm", "abc", "a blank stops decoding"},
    {"YWJj-_", "abc", "the URL-safe characters are outside the alphabet"},
    {"Y", "", "a final single character gives nothing"},
    {"YWJjZ", "abc", "a trailing single character after a group gives nothing"},
    {"YWI%2f", "ab", "only upper-case repairs: the % stops decoding"},
    {"%2F%2F79", "\xff\xfe\xfd", "%2F is repaired to /"},
    {"%2B%2F8%3D", "\xfb\xff", "%2B and %2F together"},
    {"YWJj\xc3\xa9ZGVm", "abc", "bytes above 127 stop decoding"},
    {"", "", "the empty text"},
    {"%2", "", "a cut-off percent sequence is left alone"},
};

TEST(Base64Decode, Table)
{
    for (const TextCase &c : kDecodes) {
        SCOPED_TRACE(c.why);
        Block decoded(Base64Decode(c.input));
        ASSERT_NE(nullptr, decoded.text);
        EXPECT_STREQ(c.expected, decoded.text);
    }
}

// Decoding happens in the block that received the repaired text: nothing
// of that text may stay behind the result (the block holds strlen(input) + 1
// bytes).
TEST(Base64Decode, NoTextStaysBehindTheResult)
{
    const char input[] = "YWJj!secret%2Bmore";
    Block decoded(Base64Decode(input));
    ASSERT_NE(nullptr, decoded.text);
    EXPECT_STREQ("abc", decoded.text);
    size_t repairedLength = strlen(input) - 2; // "%2B" became "+"
    // The input has 18 characters and the repaired text 16, so indexes 3 to 16 run from the
    // result's terminator to the old one. Index 16 is inside the 19-byte block.
    for (size_t i = 3; i <= repairedLength; i++)
        EXPECT_EQ('\0', decoded.text[i]) << i;
}

// With the length reported, a zero byte can be data: "YQBiYw==" decodes to the bytes 61 00 62 63,
// where strlen would say 1. The length starts at 99 so that an untouched value isn't taken for a
// result.
TEST(Base64DecodeSized, ReportsTheLengthPastAnInnerZero)
{
    struct SizedCase {
        const char *input;
        size_t length;
        const char *why;
    };
    static const SizedCase kSized[] = {
        {"YWJj", 3, "three bytes"},
        {"YQBiYw==", 4, "a, zero, b, c: the zero is no end"},
        {"AAAA", 3, "zeros only"},
        {"YWJj!secret", 3, "decoding stops at the first character outside the alphabet"},
        {"", 0, "the empty text"},
    };
    for (const SizedCase &c : kSized) {
        SCOPED_TRACE(c.why);
        size_t length = 99;
        Block decoded(Base64DecodeSized(c.input, &length));
        ASSERT_NE(nullptr, decoded.text);
        EXPECT_EQ(c.length, length);
        EXPECT_EQ('\0', decoded.text[length]);
    }
    size_t length = 99;
    EXPECT_EQ(nullptr, Base64DecodeSized(nullptr, &length));
    EXPECT_EQ(0u, length);
}

TEST(Base64Decode, NullGivesNullSilently)
{
    std::string out = captureStatus([] { EXPECT_EQ(nullptr, Base64Decode(nullptr)); });
    EXPECT_EQ("", out);
}

TEST(Base64, EveryByteAndLengthRoundTrips)
{
    // Zero is left out because Base64Encode takes a C string and would end there.
    std::string bytes;
    for (int i = 1; i < 256; i++)
        bytes += static_cast<char>(i);
    for (size_t length = 0; length <= bytes.size(); length++) {
        SCOPED_TRACE(length);
        // Tails of the sequence, not heads, so that each length begins with another byte while the
        // three possible final groups take turns.
        std::string input = bytes.substr(bytes.size() - length);
        Block encoded(Base64Encode(input.c_str()));
        ASSERT_NE(nullptr, encoded.text);
        EXPECT_EQ(Base64encode_len(length) - 1, strlen(encoded.text));
        // The decode room covers the bytes and stays within one group of them.
        EXPECT_GE(Base64decode_len(encoded.text) - 1, length);
        EXPECT_LT(Base64decode_len(encoded.text) - 1, length + 3);
        Block decoded(Base64Decode(encoded.text));
        ASSERT_NE(nullptr, decoded.text);
        EXPECT_EQ(input, std::string(decoded.text));
    }
}

TEST(Base64, LowLevelHalvesReportTheirCounts)
{
    char encoded[16];
    char decoded[16];

    // The results follow (n + 2) / 3 * 4 + 1 in whole numbers, the 1 being the terminator: 4 bytes
    // make two groups, so 9.
    EXPECT_EQ(1u, Base64encode_len(0));
    EXPECT_EQ(5u, Base64encode_len(1));
    EXPECT_EQ(5u, Base64encode_len(3));
    EXPECT_EQ(9u, Base64encode_len(4));
    // Lengths beyond 32 bits are computed without wrapping.
    EXPECT_EQ(4000000001u, Base64encode_len(3000000000u));
    // The encoder's count includes the terminator (4 + 1), the decoder's below does not (2 for
    // "ab").
    EXPECT_EQ(5u, _Base64encode(encoded, "ab", 2));
    EXPECT_STREQ("YWI=", encoded);
    EXPECT_EQ(4u, Base64decode_len("YWI=")); // 3 alphabet characters
    // Counting stops at the first character outside the alphabet, here at once, which leaves room
    // for the terminator alone.
    EXPECT_EQ(1u, Base64decode_len("=YWI"));
    // Filled with x so that the zero byte compared below must come from the decoder.
    memset(decoded, 'x', sizeof decoded);
    EXPECT_EQ(2u, _Base64decode(decoded, "YWI="));
    EXPECT_EQ(0, memcmp("ab", decoded, 3)); // with its zero byte
    EXPECT_EQ(0u, _Base64decode(decoded, "Y"));
    EXPECT_EQ('\0', decoded[0]);
}

TEST(Base64, AllocationFailureGivesNullAndReports)
{
    std::string out = captureStatus([] {
        setNewMemFailAt(1);
        EXPECT_EQ(nullptr, Base64Encode("abc"));
        setNewMemFailAt(1);
        EXPECT_EQ(nullptr, Base64Decode("YWJj")); // its one block
        setNewMemFailAt(0);
    });
    EXPECT_NE(std::string::npos, out.find("Memory allocate fail at file: Tool"));
}

// Scanning goes left to right, and a backslash that starts no known escape is copied alone. In x,
// backslash, backslash, n, y the first backslash is copied, then the second joins the n as a line
// feed; pairing the two backslashes would give another result.
static const TextCase kFixes[] = {
    {"a\\tb\\\"", "a\tb\"", "tab and quote"},
    {"\\r\\n\\t", "\r\n\t", "the three control escapes"},
    {"<\\u000f\\u000e\\u001b>", "<\x0f\x0e\x1b>", "the three \\u escapes"},
    {"\\u001B", "\\u001B", "upper-case hex stays"},
    {"\\u0041", "\\u0041", "other \\u escapes stay"},
    {"\\b\\f\\/", "\\b\\f\\/", "other escapes stay"},
    {"x\\\\ny", "x\\\ny", "an escaped backslash is not resolved: its n becomes a line feed"},
    {"\\\\\"", "\\\"", "backslash, backslash, quote keeps one backslash"},
    {"end\\", "end\\", "a lone backslash at the end"},
    {"\\u000", "\\u000", "a cut-off \\u sequence"},
    {"", "", "the empty text"},
    {"\\R\\N", "\\R\\N", "letters are case-sensitive"},
};

TEST(Base64DecodeFix, Table)
{
    for (const TextCase &c : kFixes) {
        SCOPED_TRACE(c.why);
        Block fixed(Base64DecodeFix(c.input));
        ASSERT_NE(nullptr, fixed.text);
        EXPECT_STREQ(c.expected, fixed.text);
    }
}

TEST(Base64DecodeFix, LengthFormReadsOnlyItsStretch)
{
    // The four characters are a, backslash, t, b. The escape after them must stay unread, so the
    // given length ends the text and not the terminator.
    Block fixed(Base64DecodeFixLength("a\\tb\\n", 4));
    ASSERT_NE(nullptr, fixed.text);
    EXPECT_STREQ("a\tb", fixed.text);
    Block cut(Base64DecodeFixLength("a\\tb", 2)); // the escape is cut in half
    ASSERT_NE(nullptr, cut.text);
    EXPECT_STREQ("a\\", cut.text);
}

TEST(Base64DecodeFix, NullWarns)
{
    std::string out = captureStatus([] { EXPECT_EQ(nullptr, Base64DecodeFix(nullptr)); });
    EXPECT_NE(std::string::npos, out.find("Parameter inputData is null at Tool"));
}

TEST(CharToByte, Table)
{
    struct Case {
        signed char c;
        unsigned char value;
    };
    // Characters that are no hex digit give 0, the same as '0', so callers can't tell them apart.
    // '/' and ':' are the neighbours of the digits. 0xC1 is negative as a signed char and equals
    // 'A' with the top bit set, so masking that bit would wrongly give 10.
    static const Case kCases[] = {
        {'0', 0}, {'9', 9}, {'A', 10}, {'F', 15}, {'a', 10}, {'f', 15},
        {'G', 0}, {'g', 0}, {' ', 0},  {'/', 0},  {':', 0},  {static_cast<signed char>(0xC1), 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.c));
        EXPECT_EQ(c.value, CharToByte(c.c));
    }
}

TEST(HexDecode, Table)
{
    struct Case {
        const char *hex;
        std::string bytes;
        const char *why;
    };
    const Case kCases[] = {
        {"0aFF", std::string("\x0a\xff", 2), "both cases"},
        {"abc", std::string("\xab", 1), "a final odd digit is ignored"},
        {"zz", std::string("\0", 1), "non-hex digits count as 0"},
        {"", std::string(), "the empty text"},
        {"00112233", std::string("\x00\x11\x22\x33", 4), "zero bytes inside"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.why);
        Block bytes(HexDecode(c.hex));
        ASSERT_NE(nullptr, bytes.text);
        // HexDecode reports no length, so the caller works it out: 3 digits give 3 / 2 = 1 byte,
        // and the terminator sits right after.
        EXPECT_EQ(c.bytes, std::string(bytes.text, strlen(c.hex) / 2));
        EXPECT_EQ('\0', bytes.text[strlen(c.hex) / 2]);
    }
}

TEST(HexDecode, NullWarns)
{
    std::string out = captureStatus([] { EXPECT_EQ(nullptr, HexDecode(nullptr)); });
    EXPECT_NE(std::string::npos, out.find("Parameter input is null at Tool"));
}

TEST(Replace, Table)
{
    struct Case {
        const char *text;
        const char *pattern;
        const char *substitute;
        const char *expected;
        const char *why;
    };
    // After a match the scan goes on behind it: in "aaa" the match at index 0 is replaced and a
    // single a remains, giving "ba". An empty pattern would match everywhere, so it counts as no
    // match.
    static const Case kCases[] = {
        {"aaa", "aa", "b", "ba", "matches do not overlap"},
        {"aaa", "aa", "", "a", "an empty substitute removes"},
        {"aaa", "aa", nullptr, "a", "a null substitute counts as empty"},
        {"a.b.c", ".", "--", "a--b--c", "a longer substitute grows the text"},
        {"abc", "", "x", "abc", "an empty pattern gives a copy"},
        {"abc", nullptr, "x", "abc", "a null pattern gives a copy"},
        {"abc", "abcd", "x", "abc", "a pattern longer than the text"},
        {"", "a", "b", "", "the empty text"},
        {"x==TolvarineSlash==y", "==TolvarineSlash==", "\\", "x\\y", "a long pattern"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.why);
        // Block frees the result, so replace has to return a new block even when nothing matched,
        // not the text it was given.
        Block result(replace(c.text, c.pattern, c.substitute));
        ASSERT_NE(nullptr, result.text);
        EXPECT_STREQ(c.expected, result.text);
    }
    EXPECT_EQ(nullptr, replace(nullptr, "a", "b"));
}

TEST(Replace, ResultBeyondTheBlockLimitIsRefused)
{
    // 1,000,000 matches growing by 2,999 bytes each need about 3 GB: the size
    // is refused before it could wrap or be allocated.
    std::string text(1000000, 'a');
    // One million times 3,000 is 3,000,000,000 bytes, above the signed 32-bit limit of
    // 2,147,483,647. The refusal is reported with the same message as a failed allocation.
    std::string substitute(3000, 'b');
    std::string out =
        captureStatus([&] { EXPECT_EQ(nullptr, replace(text.c_str(), "a", substitute.c_str())); });
    EXPECT_NE(std::string::npos, out.find("Memory allocate fail at file: Tool"));
}
