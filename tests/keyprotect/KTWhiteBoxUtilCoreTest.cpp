// Tests of the white-box table, its derivation and the destruction of secret
// texts (KTWhiteBoxUtilCore, KTWhiteBoxUtilCore_Tool, KTWhiteBoxUtil_Key).
#include "keyprotect/KTWhiteBoxUtilCore.h"
#include "keyprotect/KTWhiteBoxUtilCore_Tool.h"
#include "keyprotect/KTWhiteBoxUtil_Key.h"
#include "tests/keyprotect/KeyTestSupport.h"
#include "keyprotect/KeyTable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>

using keytest::captureStdout;

namespace {

// Tables are handed to deriveTableText and makeWhiteBoxTable as flat arrays of SIDE * SIDE = 81
// cells, of which a derivation reads at most 72.
const int SIDE = 9;

// The 9 x 9 table with every cell set to value.
void fillTable(int16_t *table, int16_t value)
{
    for (int i = 0; i < SIDE * SIDE; i++)
        table[i] = value;
}

// Runs body while no file descriptor can be opened (so /dev/urandom cannot).
template <typename Body>
void withoutNewFiles(Body body)
{
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // back to its saved value without privileges. Descriptors that are already open, such as
    // stdout, keep working while body runs.
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    struct rlimit none = saved;
    none.rlim_cur = 0;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    body();
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
}

} // namespace

// Pins the order of the two random draws. A table can be read back only if making and reading it
// turn the same seed into the same cells, so swapping row and column would break stored tables.
TEST(KTWhiteBoxCoordinate, DrawsTheRowBeforeTheColumn)
{
    Core_TableSize = SIDE;
    srand(4711);
    int row = rand() % SIDE;
    int column = rand() % SIDE;
    // Seeding again restarts the sequence, so the constructor draws the same two numbers that row
    // and column were computed from.
    srand(4711);
    KTWhiteBoxCoordinate at;
    EXPECT_EQ(row, at.getY());
    EXPECT_EQ(column, at.getX());
}

// Coordinates are (x, y), so (1, 0) is cells[0][1] and (0, 1) is cells[1][0]. Reads and writes
// both XOR the value with the mask given as last argument.
TEST(KTWhiteBoxTable, CellsAreReadAndWrittenOnceEach)
{
    int16_t cells[2][2] = {{-1, 0x1234}, {7, 8}};
    int16_t *rows[2] = {cells[0], cells[1]};
    KTWhiteBoxTable table(rows, 2);
    ASSERT_TRUE(table.isReady());
    EXPECT_EQ(2, Core_TableSize);
    // Set after the table is built and still effective, so the limit is looked up at each read and
    // not fixed at construction.
    Core_CharPerTable = 3;

    EXPECT_EQ(65535, table.getTableValue(KTWhiteBoxCoordinate(0, 0), 0)); // -1 read as unsigned
    EXPECT_EQ(-1, table.getTableValue(KTWhiteBoxCoordinate(0, 0), 0));    // read before
    // 0x1234 ^ 0x00FF is 0x12CB. This is the second read that counts; the refused repeat above did
    // not use up one of the three.
    EXPECT_EQ(0x1234 ^ 0x00FF, table.getTableValue(KTWhiteBoxCoordinate(1, 0), 0x00FF));
    EXPECT_EQ(7, table.getTableValue(KTWhiteBoxCoordinate(0, 1), 0));
    EXPECT_EQ(-3, table.getTableValue(KTWhiteBoxCoordinate(1, 1), 0)); // three reads allowed
    // The answer is -1 and not -3 although the three reads are spent, so the range check comes
    // before the limit check.
    EXPECT_EQ(-1, table.getTableValue(KTWhiteBoxCoordinate(2, 0), 0)); // outside the table

    // A write still works after the read limit is reached. 0x0F0F ^ 0x00FF gives 0x0FF0, which
    // lands in the caller's own array because the table works on the rows it was given.
    EXPECT_TRUE(table.setTableValue(KTWhiteBoxCoordinate(1, 1), 0x0F0F, 0x00FF));
    EXPECT_EQ(0x0FF0, cells[1][1]);
    EXPECT_FALSE(table.setTableValue(KTWhiteBoxCoordinate(1, 1), 1, 0)); // written before
    EXPECT_EQ(0x0FF0, cells[1][1]);
}

TEST(KTWhiteBoxTable, DefaultTableHoldsSmallRandomValues)
{
    Core_TableSize = SIDE;
    // Allows 81 reads, one for each cell; a smaller limit would make the later reads return -3.
    Core_CharPerTable = SIDE * SIDE;
    KTWhiteBoxTable table;
    ASSERT_TRUE(table.isReady());
    for (int y = 0; y < SIDE; y++) {
        for (int x = 0; x < SIDE; x++) {
            int32_t value = table.getTableValue(KTWhiteBoxCoordinate(x, y), 0);
            // getTableValue returns the 16 bits as an unsigned number, so the cast restores the
            // sign: 65409 (0xFF81) becomes -127.
            int16_t cell = static_cast<int16_t>(value);
            EXPECT_GE(cell, -127);
            EXPECT_LE(cell, 127);
        }
    }
}

TEST(GetKTWhiteboxResult, TableWithoutZeroGivesFullSeventyTwoCharacters)
{
    // Low byte 0x7F XOR i is never zero for i < 72, wherever the draws fall.
    int16_t table[SIDE * SIDE];
    // With all cells equal, the seed has no influence on the text. The high byte 0x20 must not
    // show up in it, because a character is the low byte XOR its index.
    fillTable(table, 0x207F);
    char *text = deriveTableText(table, 99);
    ASSERT_NE(nullptr, text);
    // The derivation sets this global itself, whatever value an earlier test left in it.
    EXPECT_EQ(72, Core_CharPerTable);
    ASSERT_EQ(72u, strlen(text));
    // Character 0 is 0x7F, and character 71 is 0x7F ^ 0x47 = 0x38, the digit 8.
    for (int i = 0; i < 72; i++)
        EXPECT_EQ(static_cast<char>(0x7F ^ i), text[i]) << "character " << i;
    _B(&text);
}

TEST(GetKTWhiteboxResult, FirstCellWithZeroLowByteGivesEmptyText)
{
    int16_t table[SIDE * SIDE];
    // The low byte 0x00 XOR index 0 is zero, which ends the text at once; the high byte 0x55 does
    // not count.
    fillTable(table, 0x5500);
    char *text = deriveTableText(table, 12345);
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("", text);
    _B(&text);
}

struct TableCase {
    const char *text;
    const char *reason;
};
// The lengths sit on the edges. With 71 characters the last of the 72 reads yields the terminating
// zero; with 72 no read is left for it, so the derivation has to end the string itself.
static const TableCase kTexts[] = {
    {"", "terminating cell only"},
    {"abc", "short text"},
    {"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", "a key text of 64 digits"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRS",
     "71: last one with a terminator"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRST", "72: fills the table"},
};

TEST(GetKTWhiteboxResult, MadeTablesYieldTheirText)
{
    for (const TableCase &c : kTexts) {
        SCOPED_TRACE(c.reason);
        // The same seed must go into making and reading. The last one lies above INT32_MAX, so a
        // seed with its top bit set is covered too.
        for (uint32_t seed : {0u, 1u, 0xDEADBEEFu}) {
            int16_t table[SIDE * SIDE];
            ASSERT_TRUE(makeWhiteBoxTable(c.text, seed, table));
            char *text = deriveTableText(table, seed);
            ASSERT_NE(nullptr, text);
            EXPECT_STREQ(c.text, text);
            _B(&text);
        }
    }
}

// A wrong seed is not reported as an error: the derivation still returns a text, just not the key.
TEST(GetKTWhiteboxResult, AnotherSeedReadsOtherCells)
{
    const char *key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    int16_t table[SIDE * SIDE];
    ASSERT_TRUE(makeWhiteBoxTable(key, 77, table));
    char *text = deriveTableText(table, 78);
    ASSERT_NE(nullptr, text);
    EXPECT_STRNE(key, text);
    _B(&text);
}

TEST(MakeWhiteBoxTable, RefusesTextsLongerThanTheTableYields)
{
    int16_t table[SIDE * SIDE];
    // One character more than the 72 that a table can yield.
    std::string text(73, 'a');
    EXPECT_FALSE(makeWhiteBoxTable(text.c_str(), 1, table));
    EXPECT_FALSE(makeWhiteBoxTable(nullptr, 1, table));
}

TEST(GetKTWhiteboxResult, NullRowsGiveNullWithWarning)
{
    std::string out = captureStdout([] { EXPECT_EQ(nullptr, getKTWhiteboxResult(nullptr, 9, 1)); });
    EXPECT_NE(std::string::npos, out.find("[Warning] Parameter rows is null at KTWhiteBoxUtilCore "));
}

TEST(GetKTWhiteboxResult, ResultPointerBorrowsTheTextUntilItIsDestroyed)
{
    int16_t table[SIDE * SIDE];
    fillTable(table, 0x207F);
    char *text = deriveTableText(table, 5);
    ASSERT_NE(nullptr, text);
    // ResultPointer is the same address and not a copy, so it must not be used once _B has run on
    // the text.
    EXPECT_EQ(text, ResultPointer);
    _B(&text);
    EXPECT_EQ(nullptr, ResultPointer);
}

TEST(DeriveTableText, EveryAllocationFailureGivesNull)
{
    int16_t table[SIDE * SIDE];
    fillTable(table, 0x207F);
    bool isDerived = false;
    // Fails the first allocation, then the second and so on, until nth exceeds the number the
    // derivation makes and it succeeds. The bound of 100 ends the loop if that never happens.
    for (uint64_t nth = 1; nth < 100 && !isDerived; nth++) {
        SCOPED_TRACE(nth);
        char *text = nullptr;
        std::string out = captureStdout([&] {
            WU_setNewMemFailAt(nth);
            text = deriveTableText(table, 3);
            // Switches the forced failure off again, so that later allocations are not hit by it.
            WU_setNewMemFailAt(0);
        });
        if (text != nullptr) {
            EXPECT_EQ(72u, strlen(text));
            _B(&text);
            isDerived = true;
        } else {
            EXPECT_NE(std::string::npos, out.find("Memory allocate fail\n"));
            EXPECT_NE(std::string::npos, out.find("[Safe Line] Safe at "));
        }
    }
    EXPECT_TRUE(isDerived);
}

TEST(DeriveTableText, FailedRowPrintsAllocationFail)
{
    int16_t table[SIDE * SIDE];
    fillTable(table, 0x207F);
    char *text = nullptr;
    std::string out = captureStdout([&] {
        WU_setNewMemFailAt(3); // the second row
        text = deriveTableText(table, 3);
        WU_setNewMemFailAt(0);
    });
    EXPECT_EQ(nullptr, text);
    // Differs from the "Memory allocate fail" that WU_newMemSize prints, so it shows that the
    // failed row is reported as well.
    EXPECT_NE(std::string::npos, out.find("Memory allocation fail\n"));
    EXPECT_NE(std::string::npos, out.find("[Safe Line] Safe at "));
    EXPECT_NE(std::string::npos, out.find(" lines in KTWhiteBoxUtilCore_Tool\n"));
}

TEST(KTWhiteBoxResultFinal, OverwritesTheTextAndEmptiesThePointer)
{
    char buffer[] = "0123456789abcdef0123456789abcdef";
    // The copy is needed because the call overwrites buffer in place. Random bytes matching all 32
    // characters would make the test fail, but the chance is negligible.
    const std::string before = buffer;
    char *text = buffer;
    KTWhiteBoxResultFinal(&text);
    EXPECT_EQ(nullptr, text);
    EXPECT_NE(0, memcmp(before.data(), buffer, before.size()));
}

TEST(KTWhiteBoxResultFinal, WithoutRandomSourceTheTextIsZeroed)
{
    char buffer[] = "secret key text";
    char *text = buffer;
    unsigned char probe[4] = {1, 2, 3, 4};
    bool isOpened = true;
    withoutNewFiles([&] {
        // Proves that the random source really is out of reach under the limit, so the wipe that
        // follows has to take its fallback.
        isOpened = WU_getSecureRandom(probe, sizeof probe);
        KTWhiteBoxResultFinal(&text);
    });
    EXPECT_FALSE(isOpened);
    const unsigned char untouched[4] = {1, 2, 3, 4};
    EXPECT_EQ(0, memcmp(untouched, probe, sizeof probe)); // buffer left as it was
    EXPECT_EQ(nullptr, text);
    // sizeof covers all 16 bytes, the terminator included.
    for (size_t i = 0; i < sizeof buffer; i++)
        EXPECT_EQ(0, buffer[i]) << "byte " << i;
}

TEST(KTWhiteBoxResultFinal, NullAddressAndEmptyPointerWarn)
{
    std::string out = captureStdout([] { KTWhiteBoxResultFinal(nullptr); });
    EXPECT_NE(std::string::npos, out.find("[Warning] Parameter inputPointer is null at KTWhiteBoxUtilCore "));

    char *empty = nullptr;
    // _B reports an empty pointer with the same warning text as KTWhiteBoxResultFinal.
    out = captureStdout([&] { _B(&empty); });
    EXPECT_NE(std::string::npos,
              out.find("[Warning] Parameter *inputPointer is null at KTWhiteBoxUtilCore "));
    EXPECT_EQ(nullptr, empty);
}

TEST(WU_newMemSize, RefusesZeroAndBlocksFromTwoGigabytes)
{
    void *block = nullptr;
    std::string out = captureStdout([&] { block = WU_newMemSize(0); });
    EXPECT_EQ(nullptr, block);
    // 2147483648 is 2^31, the smallest size refused for being too large. Both outputs are gathered
    // in out, so the count of two means one message per refusal.
    out += captureStdout([&] { block = WU_newMemSize(2147483648ull); });
    EXPECT_EQ(nullptr, block);
    EXPECT_EQ(2u, keytest::countOf(out, "Memory allocate fail\n"));

    unsigned char *small = static_cast<unsigned char *>(WU_newMemSize(16));
    ASSERT_NE(nullptr, small);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(0, small[i]);
    free(small);
}

TEST(WU_getSecureRandom, FillsTheBuffer)
{
    unsigned char bytes[64];
    memset(bytes, 0, sizeof bytes);
    ASSERT_TRUE(WU_getSecureRandom(bytes, sizeof bytes));
    // Of 64 random bytes 64/256 = 0.25 are zero on average, so eight or more practically means
    // that part of the buffer was not filled.
    int zeros = 0;
    for (unsigned char b : bytes)
        zeros += b == 0;
    EXPECT_LT(zeros, 8);
    EXPECT_FALSE(WU_getSecureRandom(nullptr, 4));
}
