/*
 * Checks the slot queue, the path table with its two lookups, and the file name cleaner by calling
 * them directly, with no session open and no adapter loaded. The queue functions take no handle
 * and so share one state, which is why the queue tests begin by initialising it. Lookups are
 * judged by their return value, their output buffers and the warning lines captured from the
 * console. Row positions and counts appear as plain numbers, so a change to the table must be
 * carried into these cases.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "session/TolvarineFileName.h"
#include "session/TolvarinePathTable.h"
#include "session/TolvarineQueue.h"
#include "session/TolvarineSession.h"

// Stamps go to 7, 2, 31 in that order, so 7 comes first; stamping 2 again while it is queued moves
// it behind 31. An empty queue answers -1.
TEST(TolvarineQueue, OldestIsEarliestStampedUntilRemoved)
{
    TolvarineQueue_initQueue();
    EXPECT_EQ(-1, TolvarineQueue_getQueue());
    EXPECT_EQ(1, TolvarineQueue_setQueue(7));
    EXPECT_EQ(1, TolvarineQueue_setQueue(2));
    EXPECT_EQ(1, TolvarineQueue_setQueue(31));
    EXPECT_EQ(7, TolvarineQueue_getQueue()); // stamped first, though not lowest
    TolvarineQueue_removeQueue(7);
    EXPECT_EQ(2, TolvarineQueue_getQueue());
    EXPECT_EQ(1, TolvarineQueue_setQueue(2)); // a new stamp makes it the newest
    EXPECT_EQ(31, TolvarineQueue_getQueue());
    TolvarineQueue_removeQueue(31);
    TolvarineQueue_removeQueue(2);
    EXPECT_EQ(-1, TolvarineQueue_getQueue());
}

// Valid indexes run from 0 to 31, so -1 and 32 are the two edges. Removal returns nothing, hence
// the last check that the queue is still empty.
TEST(TolvarineQueue, IndexOutsideTableChangesNothing)
{
    TolvarineQueue_initQueue();
    for (int index : {-1, 32, 1000}) {
        EXPECT_EQ(0, TolvarineQueue_setQueue(index));
        TolvarineQueue_removeQueue(index);
    }
    EXPECT_EQ(-1, TolvarineQueue_getQueue());
}

TEST(PathTable, HoldsTheDeployedRowsInOrder)
{
    const TolvarinePathRow *rows = TolvarineQueue_getPathTable();
    EXPECT_STREQ("B9A2A7E26A8B8ECD659F271C9E2C88BC", rows[0].pathId);
    EXPECT_STREQ("KTSampleAdapter", rows[0].comName);
    EXPECT_STREQ("14E60165306CFE50400986198004F29C", rows[21].pathId);
    EXPECT_STREQ("KTTestAdapter", rows[21].comName);
    EXPECT_STREQ("EDAD8E5F2FDE233758B0DEE5AFCF57FD", rows[22].pathId);
    EXPECT_STREQ("KTTestTextAdapter", rows[22].comName);
    EXPECT_STREQ("Partner", rows[27].libDir);
    EXPECT_STREQ("KTPrintAdapter", rows[27].comName);
    int folderKT = 0;
    for (int i = 0; i < TOLVARINE_PATH_TABLE_ROWS; i++) {
        EXPECT_EQ(32u, strlen(rows[i].pathId));
        folderKT += strcmp(rows[i].libDir, "KT") == 0;
        // Ids are compared without regard to case because the search ignores it: two rows
        // differing only in case would both match one request.
        for (int j = 0; j < i; j++)
            EXPECT_STRCASENE(rows[i].pathId, rows[j].pathId);
    }
    EXPECT_EQ(23, folderKT);
}

// The two names are the expected buffer contents after the call, so a miss expects the preset text
// "keep".
struct SearchCase {
    const char *pathId;
    int found;
    const char *libDir;
    const char *comName;
};

static const SearchCase kSearches[] = {
    {"B9A2A7E26A8B8ECD659F271C9E2C88BC", 1, "KT", "KTSampleAdapter"},
    {"b9a2a7e26a8b8ecd659f271c9e2c88bc", 1, "KT", "KTSampleAdapter"}, // case ignored
    {"BECDCC644A3E4C20C9DB1088F1F2950A", 1, "Partner", "KTPrintAdapter"},
    {"B9A2A7E26A8B8ECD659F271C9E2C88B", 0, "keep", "keep"}, // whole text only
    {"B9A2A7E26A8B8ECD659F271C9E2C88BCX", 0, "keep", "keep"},
    {"", 0, "keep", "keep"},
};

TEST(PathTable, SearchFillsBuffersOnlyOnMatch)
{
    for (const SearchCase &c : kSearches) {
        SCOPED_TRACE(c.pathId);
        char libDir[64] = "keep";
        char comName[64] = "keep";
        EXPECT_EQ(c.found, TolvarineSession_searchPathTable(c.pathId, libDir, comName));
        EXPECT_STREQ(c.libDir, libDir);
        EXPECT_STREQ(c.comName, comName);
    }
}

static void searchWithNull(void *)
{
    char buffer[64] = "keep";
    // The id is one that the table holds, so the 0 comes from the null buffer and not from a miss.
    EXPECT_EQ(0, TolvarineSession_searchPathTable("B9A2A7E26A8B8ECD659F271C9E2C88BC", nullptr, buffer));
    EXPECT_STREQ("keep", buffer);
}

TEST(PathTable, SearchWithNullBufferWarns)
{
    std::string output = captureOutput(searchWithNull, nullptr);
    EXPECT_NE(std::string::npos, output.find("Parameter LibDir is null at TolvarineQueue"));
}

// A match in row i follows i failed rows, so kttestadapter in row 21 expects 21 failures; a miss
// tries all 28 rows.
struct PairCase {
    const char *libDir;
    const char *comName;
    int found;
    int failTriples; // rows tried before the answer
};

static const PairCase kPairs[] = {
    {"KT", "KTSampleAdapter", 1, 0},      {"kt", "kttestadapter", 1, 21}, // case ignored
    {"Partner", "KTPrintAdapter", 1, 27},                                 // the second row of that name
    {"KT", "KTSampleAdapter.so", 0, 28}, // the file name is not the component
    {"Common", "KTSampleAdapter", 0, 28},
};

struct PairRun {
    const PairCase *pair;
    int result;
};

TEST(PathTable, IsInPathTablePrintsOneTriplePerRowTried)
{
    for (const PairCase &c : kPairs) {
        SCOPED_TRACE(std::string(c.libDir) + "/" + c.comName);
        // The result starts at -1, so a callback that never ran fails against both 0 and 1.
        PairRun run = {&c, -1};
        std::string output = captureOutput(
            [](void *context) {
                PairRun *run = static_cast<PairRun *>(context);
                run->result = TolvarineSession_isInPathTable(run->pair->libDir, run->pair->comName);
            },
            &run);
        Reply lines;
        lines.output = output;
        EXPECT_EQ(c.found, run.result);
        EXPECT_EQ(c.failTriples, lines.countLines("[Warning] Path table compare: Fail"));
        EXPECT_EQ(c.found, lines.countLines("[Warning] Path table compare: Success"));
        // The matching row prints its names too: 21 failures and one success give 22 lines of each
        // kind.
        EXPECT_EQ(c.failTriples + c.found, lines.countLines("[Warning] Lib: "));
        EXPECT_EQ(c.failTriples + c.found, lines.countLines("[Warning] Component: "));
    }
}

// The rule that empties ".." applies to what is left after characters are dropped: "../" becomes
// ".." and then nothing, while "../KTTestAdapter" keeps its dots.
struct SanitizeCase {
    const char *input;
    const char *output;
};

static const SanitizeCase kNames[] = {
    {"KTTestAdapter", "KTTestAdapter"},
    {"../KTTestAdapter", "..KTTestAdapter"}, // the parts run together
    {"..", ""},
    {".", "."},
    {"...", "..."},
    {"..x", "..x"},
    {"../", ""}, // what is left is ".."
    {"C:\\Windows\\x", "CWindowsx"},
    {"a;b&c$d", "abcd"},
    {"<>:\"/\\|?*;&$", ""},
    {"a b.c-d_e", "a b.c-d_e"},     // blanks, dots and others stay
    {"caf\xc3\xa9", "caf\xc3\xa9"}, // bytes above 0x7f stay
};

TEST(SanitizeFileName, DropsPathCharactersAndClosesUp)
{
    for (const SanitizeCase &c : kNames) {
        SCOPED_TRACE(c.input);
        char buffer[64];
        // Filling with Z first makes the later check for zero bytes mean something, as a fresh
        // buffer might hold zeros by chance.
        memset(buffer, 'Z', sizeof(buffer));
        strcpy(buffer, c.input);
        sanitize_file_name(buffer, sizeof(buffer));
        EXPECT_STREQ(c.output, buffer);
        for (size_t i = strlen(c.output); i < sizeof(buffer); i++)
            ASSERT_EQ('\0', buffer[i]) << "the rest of the buffer is zero-filled";
    }
}

TEST(SanitizeFileName, NameWithoutTerminatorStaysWithinSize)
{
    // All 8 bytes in the given size are letters, so the terminator has to replace the h. The ninth
    // byte lies outside that size and must keep its X.
    char buffer[9] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'X'};
    sanitize_file_name(buffer, 8);
    EXPECT_STREQ("abcdefg", buffer);
    EXPECT_EQ('X', buffer[8]);
}
