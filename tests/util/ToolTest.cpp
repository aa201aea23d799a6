#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "UtilTestSupport.h"
#include "tests/support/WipeRecord.h"
#include "util/Tool.h"

using utiltest::captureStdout;
using utiltest::TempFolder;

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

TEST(NewMemSize, RefusesZeroAndTwoGigabytesSilently)
{
    struct SizeCase {
        unsigned long long size;
        bool isNull;
    };
    // The first refused size is 2^31 = 2147483648, so the largest accepted one is 2^31 - 1.
    // Refusal is a null result with no output, unlike a failed allocation, which prints. The two
    // small rows also prove that an accepted block arrives zero-filled.
    static const SizeCase kSizes[] = {
        {0, true},             // nothing to allocate
        {2147483648ULL, true}, // 2^31: over the limit
        {4294967296ULL, true}, // far over it
        {1, false},
        {4096, false},
    };
    for (const SizeCase &c : kSizes) {
        SCOPED_TRACE(c.size);
        void *block = nullptr;
        std::string out = captureStdout([&] { block = newMemSize(c.size); });
        EXPECT_EQ(c.isNull, block == nullptr);
        EXPECT_EQ("", out);
        if (block != nullptr) {
            const unsigned char *bytes = static_cast<const unsigned char *>(block);
            for (unsigned long long i = 0; i < c.size; i++)
                ASSERT_EQ(0, bytes[i]) << "not zero-filled at " << i;
        }
        // Refused rows reach this with a null block, which free accepts.
        free(block);
    }
}

// Completes the size table from the other side of the limit. Making the allocator fail lets the
// test use 2^31 - 1 without really claiming two gigabytes, and the printed error tells this case
// apart from the silent refusal.
TEST(NewMemSize, LargestSizeIsAttempted)
{
    // 2^31 - 1 passes the limit: a failing allocator shows the attempt
    // through the two allocation lines.
    void *block = reinterpret_cast<void *>(1);
    // The argument is the position of the allocation that fails, counted from this call: 1 means
    // the very next one. Passing 0 switches the failure off again.
    setNewMemFailAt(1);
    std::string out = captureStdout([&] { block = newMemSize(2147483647ULL); });
    setNewMemFailAt(0);
    EXPECT_EQ(nullptr, block);
    EXPECT_NE(std::string::npos,
              out.find("[Error] Memory allocate fail at file: \x1b[0m\x1b[31mTool\x1b[0m\n"));
    // The text is matched up to the colour code and no further, since the number behind it moves
    // whenever Tool's source is edited.
    EXPECT_NE(std::string::npos, out.find("[Error] Memory allocate fail at line: \x1b[0m\x1b[31m"));
}

TEST(NewMem, CopiesEmptyAndIgnoresNull)
{
    // An empty text is still a value: it yields an owned one-character block that has to be freed.
    // Null input yields null, so a caller can tell the two apart.
    char *copy = newMem("");
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("", copy);
    free(copy);

    copy = newMem("abc");
    ASSERT_NE(nullptr, copy);
    EXPECT_STREQ("abc", copy);
    free(copy);

    // At this point copy still holds the address freed above, so the null seen below must come
    // from the new call.
    std::string out = captureStdout([&] { copy = newMem(nullptr); });
    EXPECT_EQ(nullptr, copy);
    EXPECT_EQ("", out);
}

TEST(NewMem, AllocationFailurePrintsBothUnitsLines)
{
    // The pointer starts as a non-null dummy, so the null expected below can only have been
    // assigned by the call. Other tests here preset their results to the opposite of the expected
    // value for the same reason.
    char *copy = reinterpret_cast<char *>(1);
    setNewMemFailAt(1);
    std::string out = captureStdout([&] { copy = newMem("abc"); });
    setNewMemFailAt(0);
    EXPECT_EQ(nullptr, copy);
    // newMemSize reports, then newMem adds its own pair.
    EXPECT_EQ(2u, utiltest::countOf(out, "Memory allocate fail at file: "));
    // One failed allocation therefore shows up as two file lines and two line lines. A change to
    // how newMem delegates to newMemSize changes this count.
    EXPECT_EQ(2u, utiltest::countOf(out, "Memory allocate fail at line: "));
}

TEST(FreeWiped, WipesTheWholeLengthPastAnEmbeddedZero)
{
    // "key" NUL "secret": a wipe that stopped at the first zero would leave
    // "secret" behind in the freed block.
    static const char kBytes[] = "key\0secret";
    // sizeof counts the literal's closing zero too: 3 + 1 + 6 + 1 = 11 bytes, so length is 10.
    // strlen would stop at the embedded zero and give 3.
    const size_t length = sizeof kBytes - 1;
    char *block = static_cast<char *>(newMemSize(length + 1));
    ASSERT_NE(nullptr, block);
    memcpy(block, kBytes, length);

    // The record has to exist before the frees, and it is read before it goes out of scope.
    WipeRecord record;
    freeWiped(block, length);
    freeWiped(nullptr, 64);
    std::vector<Wipe> wipes = record.wipes();
    ASSERT_EQ(1u, wipes.size()) << "a null block is no wipe";
    EXPECT_EQ(length, wipes[0].length);
    EXPECT_TRUE(wipes[0].isAllZero);
}

// The text form takes no length and finds it from the terminator, here 12 characters. It suits
// plain C strings; data that may contain a zero byte needs freeWiped with an explicit length.
TEST(FreeWiped, TextFormWipesUpToTheTerminator)
{
    WipeRecord record;
    freeWipedText(newMem("share-secret"));
    freeWipedText(nullptr);
    EXPECT_EQ(1u, record.wipes().size());
    EXPECT_TRUE(record.hasZeroedWipeOf(strlen("share-secret")));
}

TEST(SecretString, EveryBlockItHeldIsWiped)
{
    WipeRecord record;
    size_t firstCapacity = 0;
    size_t grownCapacity = 0;
    {
        // The inner scope matters: both strings must be destroyed before the record is checked,
        // because their final blocks are wiped on destruction.
        SecretString text;
        firstCapacity = text.capacity();
        text.append("pin=1234"); // short: still in the block, not the object
        // A standard string may keep short text inside the object itself, where no allocator would
        // get to wipe it. Differing addresses show that even these 8 characters live in an
        // allocated block.
        EXPECT_NE(static_cast<const void *>(&text), static_cast<const void *>(text.data()));
        // Together with the 8 characters already there this makes 208, enough to force a larger
        // block. The old block, still holding the pin, must be wiped at that moment.
        text.append(std::string(200, 's').c_str());
        grownCapacity = text.capacity();
        SecretString copy(text);
        EXPECT_EQ(text, copy);
    }
    ASSERT_GT(grownCapacity, firstCapacity);
    // The block left behind by the growth, then the grown one (and the
    // copy's): each wiped over its whole capacity and its terminator.
    EXPECT_TRUE(record.hasZeroedWipeOf(firstCapacity + 1));
    // The extra 1 is the terminator's place, which capacity() leaves out. The three wipes counted
    // next are the outgrown block, the grown block and the copy's block.
    EXPECT_TRUE(record.hasZeroedWipeOf(grownCapacity + 1));
    EXPECT_EQ(3u, record.wipes().size());
}

TEST(ArrayCopyFree, WipesTheSource)
{
    char buffer[4];
    WipeRecord record;
    // The buffer takes only 3 characters and a zero, yet the wipe must cover all 8 characters of
    // the source. Measuring the wipe by what was copied would leave "-1234" in the freed block.
    ArrayCopyFree(buffer, sizeof buffer, newMem("pin-1234"));
    EXPECT_STREQ("pin", buffer);
    EXPECT_TRUE(record.hasZeroedWipeOf(strlen("pin-1234")));
}

// ---------------------------------------------------------------------------
// Bounded copies
// ---------------------------------------------------------------------------

TEST(ArrayCopy, KeepsSizeMinusOneAndTerminates)
{
    char buffer[4];
    // Filling with 'z' removes any lucky zero, so reading "012" back proves that the copy wrote
    // its own terminator at index 3.
    memset(buffer, 'z', sizeof buffer);
    ArrayCopy(buffer, sizeof buffer, "0123456789");
    EXPECT_STREQ("012", buffer);

    ArrayCopy(buffer, sizeof buffer, nullptr);
    EXPECT_STREQ("012", buffer) << "a null source leaves the buffer as it was";

    ArrayCopy(buffer, sizeof buffer, "a");
    EXPECT_STREQ("a", buffer);
    EXPECT_EQ('\0', buffer[3]);
}

TEST(ArrayCopyFree, CopiesAndReleasesTheSource)
{
    char buffer[8];
    char *source = newMem("secret-text");
    ASSERT_NE(nullptr, source);
    // The call takes ownership of source, so the test does not free it afterwards. With 8 bytes of
    // room, "secret-text" is cut to its first 7 characters.
    ArrayCopyFree(buffer, sizeof buffer, source);
    EXPECT_STREQ("secret-", buffer);
    // A null source is a no-op for the buffer here as well, matching ArrayCopy.
    ArrayCopyFree(buffer, sizeof buffer, nullptr);
    EXPECT_STREQ("secret-", buffer);
}

TEST(StringAppend, AppendsWhatFits)
{
    struct AppendCase {
        const char *start;
        const char *text;
        const char *expected;
    };
    // The size passed is that of the whole buffer, not the room left. In the second row 2
    // characters are present and 7 is the most that fit, so 5 of the 6 new ones are taken. A full
    // buffer or a null text changes nothing.
    static const AppendCase kAppends[] = {
        {"ab", "cd", "abcd"},
        {"ab", "cdefgh", "abcdefg"}, // 8 bytes: 7 characters and the zero
        {"abcdefg", "x", "abcdefg"}, // already full
        {"", "", ""},
        {"ab", nullptr, "ab"},
    };
    for (const AppendCase &c : kAppends) {
        SCOPED_TRACE(c.expected);
        char buffer[8] = {0};
        strcpy(buffer, c.start);
        StringAppend(buffer, sizeof buffer, c.text);
        EXPECT_STREQ(c.expected, buffer);
    }
}

// With no zero within its 4 bytes the buffer has no usable end to append at. The last byte becomes
// the terminator, which leaves "qqq", and the "x" finds no room.
TEST(StringAppend, UnterminatedBufferIsCut)
{
    char buffer[4];
    memset(buffer, 'q', sizeof buffer);
    StringAppend(buffer, sizeof buffer, "x");
    EXPECT_STREQ("qqq", buffer);
}

// ---------------------------------------------------------------------------
// Texts and numbers
// ---------------------------------------------------------------------------

struct NumberCase {
    const char *text;
    // Strict mode accepts digits with an optional leading '-'. Lenient mode also takes a leading
    // blank or '+', and stops quietly at the first character that is no digit.
    bool strict;
    // Zero is also what a failed conversion returns, so the value alone cannot tell "0" from
    // "abc"; the code has to be read as well.
    long long value;
    // In these rows 0 means success, 61003 a text that cannot be converted and 61004 a null text.
    int code;
};
static const NumberCase kNumbers[] = {
    {"42", false, 42, 0},
    {"12abc", false, 12, 0}, // the rest of the text is ignored
    {" 42", false, 42, 0},   // leading blank skipped
    {"+7", false, 7, 0},     // one sign accepted
    {"-9223372036854775808", false, INT64_MIN, 0},
    {"9223372036854775807", false, INT64_MAX, 0},
    {"9223372036854775808", false, 0, 61003}, // 2^63 overflows
    {"", false, 0, 61003},
    {"abc", false, 0, 61003},
    {"-", false, 0, 61003},
    {nullptr, false, 0, 61004},
    {"-12", true, -12, 0},
    {"0", true, 0, 0},
    {"+12", true, 0, 61003},  // '+' is no digit
    {" 12", true, 0, 61003},  // nor is a blank
    {"1-2", true, 0, 61003},  // '-' only at index 0
    {"--12", true, 0, 61003}, // doubled sign
    {"12a", true, 0, 61003},
    {"-", true, 0, 61003}, // passes the digit test, fails the conversion
    {"", true, 0, 61003},  // likewise
    {nullptr, true, 0, 61004},
};

TEST(CharToLong, Table)
{
    for (const NumberCase &c : kNumbers) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + (c.strict ? " strict" : ""));
        // A stale error must never survive a good conversion.
        charToLong(nullptr);
        // The null conversion just before left 61004 behind. A row expecting code 0 therefore
        // passes only if a good conversion clears the status, not merely if it avoids setting one.
        EXPECT_EQ(c.value, charToLong(c.text, c.strict));
        EXPECT_EQ(c.code, LastErrorCode);
        EXPECT_EQ(c.code != 0, isCharToLongError());
    }
}

TEST(CharToLong, EachThreadReadsItsOwnConversion)
{
    // Requests of different sessions convert at the same time: another
    // thread's good conversion must not hide this one's error.
    EXPECT_EQ(0, charToLong("abc", true));
    std::thread other([] {
        EXPECT_EQ(5, charToLong("5", true));
        EXPECT_FALSE(isCharToLongError());
    });
    // Joining first guarantees that the other thread's good conversion has already happened when
    // this thread looks at its own status.
    other.join();
    EXPECT_TRUE(isCharToLongError());
}

TEST(CharToLong, StatusBelongsToTheConvertingThread)
{
    int32_t otherStart = -1;
    int32_t otherAfter = -1;

    EXPECT_EQ(0, charToLong("abc"));
    ASSERT_EQ(61003, LastErrorCode);
    // Another thread starts clean, and its good conversion leaves this
    // thread's failure standing.
    std::thread other([&] {
        // Read before this thread converts anything, so it shows the initial status. The failing
        // and then good conversions that follow end at 0 here and must not touch the 61003 of the
        // first thread.
        otherStart = LastErrorCode;
        charToLong(nullptr);
        charToLong("12");
        otherAfter = LastErrorCode;
    });
    // The join also makes the two captured variables safe to read, since the other thread writes
    // them without a lock.
    other.join();
    EXPECT_EQ(0, otherStart);
    EXPECT_EQ(0, otherAfter);
    EXPECT_EQ(61003, LastErrorCode);
    EXPECT_TRUE(isCharToLongError());
}

TEST(CharToLong, SingleArgumentIsNotStrict)
{
    EXPECT_EQ(12, charToLong("12abc"));
    EXPECT_FALSE(isCharToLongError());
}

TEST(CheckNoValue, NullAndEmpty)
{
    EXPECT_TRUE(checkNoValue(nullptr));
    EXPECT_TRUE(checkNoValue(""));
    // A blank counts as a value; nothing is trimmed before the check.
    EXPECT_FALSE(checkNoValue(" "));
}

TEST(StartsEndsWith, Table)
{
    struct AffixCase {
        const char *affix;
        const char *text;
        bool starts;
        bool ends;
    };
    // The affix comes first and the text second, in the table as in the calls. A null or empty
    // affix matches, while an affix longer than the text fails without a partial comparison
    // counting: "abcd" does not start "abc".
    static const AffixCase kAffixes[] = {
        {nullptr, "abc", true, true}, // no affix matches everything
        {"", "abc", true, true},       {"abc", "abc", true, true},
        {"abcd", "abc", false, false}, // longer than the text
        {"ab", "abc", true, false},    {"bc", "abc", false, true},
        {"abc", "bc", false, false},   {"A", "abc", false, false}, // case counts
    };
    for (const AffixCase &c : kAffixes) {
        SCOPED_TRACE(std::string(c.affix ? c.affix : "(null)") + " / " + c.text);
        EXPECT_EQ(c.starts, startsWith(c.affix, c.text));
        EXPECT_EQ(c.ends, endsWith(c.affix, c.text));
    }
}

TEST(StartsWith, NullTextWarns)
{
    bool result = true;
    std::string out = captureStdout([&] { result = startsWith("a", nullptr); });
    EXPECT_FALSE(result);
    EXPECT_NE(std::string::npos,
              out.find("[Warning] \x1b[0m\x1b[33mParameter inputMainString is null at Tool "));
    // The two functions agree on the result for a null text but not on the output, so swapping one
    // for the other changes what is printed.
    out = captureStdout([&] { result = endsWith("a", nullptr); });
    EXPECT_FALSE(result);
    EXPECT_EQ("", out) << "endsWith stays silent";
}

TEST(GetRangeValue, Table)
{
    struct RangeCase {
        int start;
        int end;
        const char *expected; // null: no text
    };
    // The start is included and the end is not: 1..4 takes indexes 1, 2 and 3, giving "bcd". Equal
    // bounds give an allocated empty text, while an end before the start gives null.
    static const RangeCase kRanges[] = {
        {1, 4, "bcd"},
        {2, 2, ""},
        {2, 1, nullptr},
        {0, 6, "abcdef"},
    };
    for (const RangeCase &c : kRanges) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        char *range = getRangeValue("abcdef", c.start, c.end);
        if (c.expected == nullptr) {
            EXPECT_EQ(nullptr, range);
        } else {
            ASSERT_NE(nullptr, range);
            EXPECT_STREQ(c.expected, range);
        }
        free(range);
    }
}

TEST(UpToLow, LowersAsciiCapitalsOnly)
{
    // The characters '@', '[', '`' and '{' sit directly beside the letter ranges in ASCII and
    // catch a bound that is off by one. The bytes above 0x7F must pass through unchanged, so UTF-8
    // sequences stay intact. The result is a new block that the caller frees.
    char *lowered = UpToLow("ABC xyz 09 [@`{ \xC3\x84\xE9Z");
    ASSERT_NE(nullptr, lowered);
    EXPECT_STREQ("abc xyz 09 [@`{ \xC3\x84\xE9z", lowered);
    free(lowered);

    std::string out = captureStdout([&] { lowered = UpToLow(nullptr); });
    EXPECT_EQ(nullptr, lowered);
    EXPECT_NE(std::string::npos, out.find("Parameter input is null at Tool "));
}

// ---------------------------------------------------------------------------
// Splitting
// ---------------------------------------------------------------------------

TEST(GetSubStringList, Fields)
{
    struct SplitCase {
        const char *text;
        const char *delimiter;
        std::vector<std::string> fields;
    };
    // Adjacent, leading and trailing delimiters produce empty fields instead of being merged. An
    // empty or null text or delimiter gives a list with no fields, which is still a non-null list
    // to be released.
    static const SplitCase kSplits[] = {
        {"1.2.3", ".", {"1", "2", "3"}},
        {"a,,b", ",", {"a", "", "b"}}, // two delimiters in a row
        {"1,2,", ",", {"1", "2", ""}}, // a trailing delimiter adds a field
        {",", ",", {"", ""}},
        {",a", ",", {"", "a"}},
        {"aaa", "aa", {"", "a", ""}}, // no overlap, left to right
        {"abc", ",", {"abc"}},
        {"a<>b<>", "<>", {"a", "b", ""}},
        {"", ",", {}},
        {"abc", "", {}},
        {nullptr, ",", {}},
        {"abc", nullptr, {}},
    };
    for (const SplitCase &c : kSplits) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(null)") + " at " +
                     (c.delimiter ? c.delimiter : "(null)"));
        char **list = getSubStringList(c.text, c.delimiter);
        ASSERT_NE(nullptr, list);
        std::vector<std::string> fields;
        // The list carries no count; a null entry marks its end. An empty field is a pointer to ""
        // and so does not stop the walk.
        for (char **entry = list; *entry != nullptr; entry++)
            fields.push_back(*entry);
        EXPECT_EQ(c.fields, fields);
        freeSubStringList(list);
    }
}

TEST(GetSubStringList, FailedFieldGivesNullAndLeaksNothing)
{
    char **list = reinterpret_cast<char **>(1);
    // A null list means failure, in contrast to the empty list for input without fields. Fields
    // already made are not handed back in part.
    setNewMemFailAt(3); // the array, the first field, then the second field fails
    std::string out = captureStdout([&] { list = getSubStringList("a,b,c", ","); });
    setNewMemFailAt(0);
    EXPECT_EQ(nullptr, list);
    EXPECT_NE(std::string::npos, out.find("Memory allocate fail at file: "));
}

// ---------------------------------------------------------------------------
// Files
// ---------------------------------------------------------------------------

TEST(ReadFile, LongLineComesWhole)
{
    TempFolder folder;
    // The file is read in pieces of up to 511 characters. This line has 1001 with its newline, so
    // it arrives as 511 and 490, and the marks at indexes 510 and 511 reveal a character lost or
    // doubled at the seam.
    std::string line(1000, 'x');
    line[0] = 'A';
    line[510] = 'B'; // last character of the first piece
    line[511] = 'C'; // first of the second
    line += "\n";
    ASSERT_TRUE(utiltest::writeFileText(folder.file("long.txt"), line + "second\n"));
    char *text = readFile(folder.file("long.txt").c_str(), "r");
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(line + "second\n", std::string(text));
    free(text);
}

TEST(ReadFile, EmptyMissingAndBadArguments)
{
    TempFolder folder;
    ASSERT_TRUE(utiltest::writeFileText(folder.file("empty.txt"), ""));
    struct ReadCase {
        std::string path;
        const char *mode;
        // A std::string cannot hold null, so this flag makes the call pass nullptr in place of
        // path.
        bool isNullPath;
        const char *line; // expected warning, "" for none
    };
    // All rows return null, the empty file included; only the printed warning separates an empty
    // file from a failed read. An empty file stays silent.
    const ReadCase kReads[] = {
        {folder.file("empty.txt"), "r", false, ""},
        {folder.file("missing.txt"), "r", false,
         "[Warning] Read file pointer is null\x1b[0m\x1b[33m\x1b[0m\n"},
        {"", "r", true, "[Warning] inputPath is null\x1b[0m"},
        {folder.file("empty.txt"), "", false, "[Warning] inputMode is empty\x1b[0m"},
        {folder.file("empty.txt"), nullptr, false, "[Warning] inputMode is empty\x1b[0m"},
    };
    for (const ReadCase &c : kReads) {
        SCOPED_TRACE(c.line);
        char *text = reinterpret_cast<char *>(1);
        std::string out =
            captureStdout([&] { text = readFile(c.isNullPath ? nullptr : c.path.c_str(), c.mode); });
        EXPECT_EQ(nullptr, text);
        if (c.line[0] == '\0')
            EXPECT_EQ("", out);
        else
            EXPECT_NE(std::string::npos, out.find(c.line)) << out;
    }
}

TEST(ReadFile, AllocationFailureClosesTheFile)
{
    TempFolder folder;
    ASSERT_TRUE(utiltest::writeFileText(folder.file("two.txt"), std::string(600, 'y')));
    // POSIX hands out the lowest free descriptor. The number seen here must come back once
    // readFile has returned, unless the call kept its file open.
    int probe = open("/dev/null", O_RDONLY);
    close(probe);
    // The 600 characters arrive as 511 and 89. The first allocation succeeds, so the failure
    // strikes while the file is open and a partial text exists.
    setNewMemFailAt(2); // the second piece cannot grow the text
    char *text = reinterpret_cast<char *>(1);
    captureStdout([&] { text = readFile(folder.file("two.txt").c_str(), "r"); });
    setNewMemFailAt(0);
    EXPECT_EQ(nullptr, text);
    int next = open("/dev/null", O_RDONLY);
    EXPECT_EQ(probe, next) << "a descriptor stayed open";
    close(next);
}

TEST(IsFileExist, FilesAndFolders)
{
    TempFolder folder;
    ASSERT_TRUE(utiltest::writeFileText(folder.file("a"), "x"));
    EXPECT_TRUE(isFileExist(folder.file("a").c_str()));
    // A folder counts as existing too, so a true result does not promise something that can be
    // read as a file.
    EXPECT_TRUE(isFileExist(folder.path().c_str()));
    EXPECT_FALSE(isFileExist(folder.file("b").c_str()));
    bool result = true;
    std::string out = captureStdout([&] { result = isFileExist(nullptr); });
    EXPECT_FALSE(result);
    EXPECT_NE(std::string::npos, out.find("Parameter inputFileName is null at Tool "));
}

// A tree as the service installs it: top/KT/lib.so, folders 0755, the
// library 0644, each case then spoiling one thing. Cases that give a file
// away need root, and run in the tree of this test alone.
struct TrustedBelowCase {
    const char *name;
    bool needsRoot;
    // Spoils the tree under top; outside is a folder beside it.
    std::function<bool(const std::string &top, const std::string &outside)> arrange;
    const char *path;  // relative to top
    const char *where; // "" on success, else relative to top ("." is top)
    const char *why;   // null on success
};

TEST(OpenTrustedBelow, RefusesWhatAnotherUserCouldChange)
{
    const TrustedBelowCase kCases[] = {
        {"the library as installed", false, [](auto &, auto &) { return true; }, "KT/lib.so", "", nullptr},
        {"a link to a library in the tree", false,
         [](const std::string &t, const std::string &) {
             return symlink("lib.so", (t + "/KT/link.so").c_str()) == 0;
         },
         "KT/link.so", "", nullptr},
        {"a library of another uid", true,
         [](const std::string &t, const std::string &) {
             return chown((t + "/KT/lib.so").c_str(), 65534, 65534) == 0;
         },
         "KT/lib.so", "KT/lib.so", "belongs to another user"},
        {"a root-owned 0666 library", false,
         [](const std::string &t, const std::string &) {
             return chmod((t + "/KT/lib.so").c_str(), 0666) == 0;
         },
         "KT/lib.so", "KT/lib.so", "is writable by group or others"},
        {"a link into /tmp", false,
         [](const std::string &t, const std::string &o) {
             return utiltest::writeFileText(o + "/evil.so", "x") &&
                    symlink((o + "/evil.so").c_str(), (t + "/KT/evil.so").c_str()) == 0;
         },
         "KT/evil.so", "KT/evil.so", "leads outside through a symbolic link"},
        {"a folder on the way that links into /tmp", false,
         [](const std::string &t, const std::string &o) {
             return mkdir((o + "/KT").c_str(), 0755) == 0 && utiltest::writeFileText(o + "/KT/lib.so", "x") &&
                    symlink((o + "/KT").c_str(), (t + "/Evil").c_str()) == 0;
         },
         "Evil/lib.so", "Evil/lib.so", "leads outside through a symbolic link"},
        {"a folder on the way writable by others", false,
         [](const std::string &t, const std::string &) { return chmod((t + "/KT").c_str(), 01777) == 0; },
         "KT/lib.so", "KT", "is writable by group or others"},
        {"a folder on the way of another uid", true,
         [](const std::string &t, const std::string &) {
             return chown((t + "/KT").c_str(), 65534, 65534) == 0;
         },
         "KT/lib.so", "KT", "belongs to another user"},
        {"the top folder writable by group", false,
         [](const std::string &t, const std::string &) { return chmod(t.c_str(), 0775) == 0; }, "KT/lib.so",
         ".", "is writable by group or others"},
        {"a path that climbs out", false,
         [](const std::string &, const std::string &o) {
             return utiltest::writeFileText(o + "/evil.so", "x");
         },
         "../outside/evil.so", "../outside/evil.so", "lies outside"},
        {"the top folder itself", false, [](auto &, auto &) { return true; }, ".", ".", "lies outside"},
        {"a folder where a file belongs", false, [](auto &, auto &) { return true; }, "KT", "KT",
         "is not a regular file"},
        {"nothing there", false, [](auto &, auto &) { return true; }, "KT/none.so", "KT/none.so",
         "does not exist"},
    };
    for (const TrustedBelowCase &c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue;
        TempFolder folder;
        std::string top = folder.file("top");
        std::string outside = folder.file("outside");
        ASSERT_EQ(0, chmod(folder.path().c_str(), 0755));
        ASSERT_EQ(0, mkdir(top.c_str(), 0755));
        ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
        ASSERT_EQ(0, mkdir((top + "/KT").c_str(), 0755));
        ASSERT_TRUE(utiltest::writeFileText(top + "/KT/lib.so", "library"));
        ASSERT_EQ(0, chmod((top + "/KT/lib.so").c_str(), 0644));
        ASSERT_TRUE(c.arrange(top, outside));

        char where[1024] = "unset";
        const char *why = "unset";
        int fd = openTrustedBelow(top.c_str(), c.path, false, where, sizeof(where), &why);
        if (c.why == nullptr) {
            EXPECT_GE(fd, 0) << where << " " << (why != nullptr ? why : "");
            EXPECT_EQ(nullptr, why);
            EXPECT_STREQ("", where);
            char text[16] = {0};
            EXPECT_EQ(7, read(fd, text, sizeof(text))) << "the library itself is open";
            close(fd);
            continue;
        }
        EXPECT_EQ(-1, fd);
        ASSERT_NE(nullptr, why);
        EXPECT_STREQ(c.why, why);
        // The path named is the one that failed, as given or as resolved.
        std::string expected = std::string(c.where) == "." ? top : top + "/" + c.where;
        char *real = realpath(expected.c_str(), nullptr);
        char *realNamed = realpath(where, nullptr);
        std::string named = where;
        EXPECT_TRUE(named == expected ||
                    (real != nullptr && realNamed != nullptr && strcmp(realNamed, real) == 0))
            << named << " vs " << expected;
        free(real);
        free(realNamed);
        if (fd >= 0)
            close(fd);
    }
}

TEST(OpenTrustedBelow, AFolderPassesAsAFolderAndNullsAreRefused)
{
    TempFolder folder;
    ASSERT_EQ(0, chmod(folder.path().c_str(), 0755));
    ASSERT_EQ(0, mkdir(folder.file("d").c_str(), 0755));
    const char *why = "unset";
    int fd = openTrustedBelow(folder.path().c_str(), "d", true, nullptr, 0, &why);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(nullptr, why);
    close(fd);
    EXPECT_EQ(-1, openTrustedBelow(nullptr, "d", true, nullptr, 0, &why));
    EXPECT_EQ(-1, openTrustedBelow(folder.path().c_str(), nullptr, true, nullptr, 0, &why));
    EXPECT_EQ(-1, openTrustedBelow(folder.path().c_str(), "d", true, nullptr, 0, nullptr));
}

TEST(CopyFile, PrintsItsLinesEvenWhenTheSourceIsMissing)
{
    TempFolder folder;
    std::string source = folder.file("missing.so");
    std::string destination = folder.file("copy.so");
    bool result = true;
    // The source line and the end line both appear on failure, in that order, so the end line says
    // nothing about success; the return value does. A missing source must also not leave an empty
    // destination behind.
    std::string out =
        captureStdout([&] { result = Tolvarine_CopyFile(source.c_str(), destination.c_str()); });
    EXPECT_FALSE(result);
    size_t first = out.find("[Normal] Copyfile source: \x1b[0m\x1b[32m" + source + "\x1b[0m\n");
    size_t second = out.find("[Normal] Copyfile end: \x1b[0m\x1b[32m" + destination + "\x1b[0m\n");
    ASSERT_NE(std::string::npos, first);
    ASSERT_NE(std::string::npos, second);
    EXPECT_LT(first, second);
    EXPECT_FALSE(isFileExist(destination.c_str()));
}

TEST(CopyFile, ReplacesAnExistingFileAndKeepsTheMode)
{
    TempFolder folder;
    // The pattern i * 7 runs through all 256 byte values, zeros included, so a copy that treated
    // the data as text would differ.
    std::string content(70000, '\0'); // binary, longer than one copy buffer
    for (size_t i = 0; i < content.size(); i++)
        content[i] = (char)(i * 7);
    ASSERT_TRUE(utiltest::writeFileText(folder.file("lib.so"), content, 0750));
    // The old destination is 30000 bytes longer than the source. Without truncation its tail would
    // remain after the copied bytes and the contents would not match.
    ASSERT_TRUE(utiltest::writeFileText(folder.file("copy.so"), std::string(100000, 'o'), 0600));
    bool result = false;
    captureStdout(
        [&] { result = Tolvarine_CopyFile(folder.file("lib.so").c_str(), folder.file("copy.so").c_str()); });
    EXPECT_TRUE(result);
    EXPECT_EQ(content, utiltest::readFileText(folder.file("copy.so")));

    // umask can only be read by setting it, so it is set to 0 and put back at once. The mask is
    // needed because it also limits the mode of a newly created file: 0750 under a mask of 077
    // becomes 0700.
    mode_t mask = umask(0);
    umask(mask);
    remove(folder.file("new.so").c_str());
    captureStdout(
        [&] { result = Tolvarine_CopyFile(folder.file("lib.so").c_str(), folder.file("new.so").c_str()); });
    EXPECT_TRUE(result);
    struct stat info;
    ASSERT_EQ(0, stat(folder.file("new.so").c_str(), &info));
    EXPECT_EQ(0750 & ~mask, info.st_mode & 0777);
}

TEST(CopyFile, RefusesALinkAtTheDestination)
{
    TempFolder folder;
    ASSERT_TRUE(utiltest::writeFileText(folder.file("lib.so"), "code"));
    ASSERT_TRUE(utiltest::writeFileText(folder.file("victim"), "keep"));
    // If the copy followed the link, "code" would land in victim. The refusal has to show both in
    // the result and in the untouched target.
    ASSERT_EQ(0, symlink(folder.file("victim").c_str(), folder.file("copy.so").c_str()));
    bool result = true;
    captureStdout(
        [&] { result = Tolvarine_CopyFile(folder.file("lib.so").c_str(), folder.file("copy.so").c_str()); });
    EXPECT_FALSE(result);
    EXPECT_EQ("keep", utiltest::readFileText(folder.file("victim")));
}

TEST(DeleteFile, RemovesOnlyItsFile)
{
    TempFolder folder;
    ASSERT_TRUE(utiltest::writeFileText(folder.file("a"), "x"));
    ASSERT_TRUE(utiltest::writeFileText(folder.file("b"), "y"));
    EXPECT_TRUE(deleteFile(folder.file("a").c_str()));
    EXPECT_FALSE(isFileExist(folder.file("a").c_str()));
    EXPECT_TRUE(isFileExist(folder.file("b").c_str()));
    // Deleting a file that is not there is reported as false, so a caller cleaning up twice must
    // expect it.
    EXPECT_FALSE(deleteFile(folder.file("a").c_str())) << "already gone";
    bool result = true;
    std::string out = captureStdout([&] { result = deleteFile(nullptr); });
    EXPECT_FALSE(result);
    EXPECT_NE(std::string::npos, out.find("Parameter inputFilePath is null at Tool "));
}

// Having nothing to close counts as success, so a caller may release a handle that was never
// loaded and get only the warning.
TEST(CP_FreeLibrary, NullHandleWarnsAndSucceeds)
{
    bool result = false;
    std::string out = captureStdout([&] { result = CP_FreeLibrary(nullptr); });
    EXPECT_TRUE(result);
    EXPECT_NE(std::string::npos, out.find("[Warning] FreeLibrary: \x1b[0m\x1b[33mNULL\x1b[0m\n"));
}

TEST(CP_FreeLibrary, ClosesALoadedLibrary)
{
    // dlopen counts references, so closing this handle gives back just the reference taken here,
    // even if the process already uses the library.
    void *handle = dlopen("libm.so.6", RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle);
    EXPECT_TRUE(CP_FreeLibrary(handle));
}

// ---------------------------------------------------------------------------
// Random bytes and identifiers
// ---------------------------------------------------------------------------

TEST(GetSecureRandom, FillsTheBuffer)
{
    unsigned char bytes[64] = {0};
    EXPECT_TRUE(getSecureRandom(bytes, sizeof bytes));
    // An untouched buffer would count 64 zeros, while random bytes average 64 / 256 = 0.25. The
    // limit of 8 leaves ample room for chance.
    int zeros = 0;
    for (unsigned char b : bytes)
        zeros += b == 0;
    EXPECT_LT(zeros, 8) << "64 random bytes are almost never mostly zero";
    // A count of zero or below asks for nothing and succeeds, and the buffer may then even be
    // null.
    EXPECT_TRUE(getSecureRandom(bytes, 0));
    EXPECT_TRUE(getSecureRandom(nullptr, -1));
}

TEST(GenUUID, FormIsEightAlphanumericsAndSid)
{
    // The characters are random, so many rounds are needed to give a rare out-of-range pick a
    // chance to show. The length of 12 is 8 picks plus the 4 characters of "_SID".
    for (int round = 0; round < 200; round++) {
        char *id = genUUID();
        ASSERT_NE(nullptr, id);
        ASSERT_EQ(12u, strlen(id));
        for (int i = 0; i < 8; i++)
            ASSERT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'A' && id[i] <= 'Z')) << id;
        EXPECT_STREQ("_SID", id + 8);
        free(id);
    }
}

TEST(GetSecureRandom, ShortSourceIsNoRandomness)
{
    TempFolder folder;
    std::string source = folder.file("three-bytes");
    ASSERT_TRUE(utiltest::writeFileText(source, "abc"));
    unsigned char bytes[8];
    // The 0xEE filling shows who wrote the zeros: after 3 bytes are read, the other 5 must have
    // been cleared by the call and not left as they were.
    memset(bytes, 0xEE, sizeof bytes);
    setRandomSourcePath(source.c_str());
    bool result = getSecureRandom(bytes, sizeof bytes);
    setRandomSourcePath(nullptr);
    EXPECT_FALSE(result) << "five bytes were never read";
    const unsigned char expected[8] = {'a', 'b', 'c', 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(expected, bytes, sizeof bytes));
}

TEST(GetSecureRandom, MissingSourceLeavesTheBuffer)
{
    TempFolder folder;
    std::string source = folder.file("none");
    // A source that cannot be opened leaves the buffer alone, unlike a short one, which clears the
    // unread rest. Callers have to go by the return value in both cases.
    unsigned char bytes[4] = {1, 2, 3, 4};
    setRandomSourcePath(source.c_str());
    bool result = getSecureRandom(bytes, sizeof bytes);
    // Even a count that asks for nothing fails when the source is missing.
    bool isEmptyReadTaken = getSecureRandom(bytes, 0);
    // Taken while the source is still missing. The identifier is then not null but the fixed text
    // of eight '0' characters, the pick for index 0, followed by the suffix.
    char *id = genUUID();
    setRandomSourcePath(nullptr);
    EXPECT_FALSE(result);
    EXPECT_FALSE(isEmptyReadTaken);
    const unsigned char expected[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, memcmp(expected, bytes, sizeof bytes));
    ASSERT_NE(nullptr, id);
    EXPECT_STREQ("00000000_SID", id);
    free(id);
}

TEST(GenUUID, BytesCountAsSignedChars)
{
    // 0-127 pick b mod 36; 128-255 pick (b + 12) mod 36.
    TempFolder folder;
    std::string source = folder.file("bytes");
    // The alphabet is '0' to '9' and then 'A' to 'Z', indexes 0 to 35. Byte 127 gives 127 mod 36 =
    // 19, 'J'; byte 128 gives 140 mod 36 = 32, 'W'; byte 255 gives 267 mod 36 = 15, 'F'; byte 244
    // gives 256 mod 36 = 4, '4'.
    const char bytes[8] = {0, 35, 36, 127, (char)128, (char)200, (char)255, (char)244};
    ASSERT_TRUE(utiltest::writeFileText(source, std::string(bytes, sizeof bytes)));
    setRandomSourcePath(source.c_str());
    char *id = genUUID();
    setRandomSourcePath(nullptr);
    ASSERT_NE(nullptr, id);
    EXPECT_STREQ("0Z0JWWF4_SID", id);
    free(id);
}
