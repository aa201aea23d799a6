/*
 * Tests the reader of adapter registration files at three levels: one line through parseRow, one
 * open file through readRows, and a whole folder through readFolder and load. The folder tests
 * write drop-in files into a temporary folder, capture what the reader prints, and then ask the
 * lookup functions which rows they find. Registered rows are held in a table that outlives a
 * single test, so the fixture clears it before and after each one. Loops that read the folder
 * repeatedly clear it in each round too, because a row left from the round before would count as a
 * clash.
 */
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "session/TolvarinePathRegistry.h"
#include "session/TolvarinePathTable.h"
#include "session/TolvarineSession.h"

// A path id of its own for row n.
static std::string idOf(unsigned n)
{
    // The fixed part has 6 characters and the number is padded to 26 hex digits, which makes the
    // 32 digits a path id needs; with the terminator that is 33 bytes of the 40. Row 1 gives
    // C0FFEE followed by 25 zeros and a 1. The X prints upper case, which the parser insists on.
    char text[40];
    snprintf(text, sizeof(text), "C0FFEE%026X", n);
    return text;
}

// Builds one line as a drop-in file holds it, with single blanks between the fields and a line
// feed at the end. Rows can therefore be joined with + and each one adds exactly one to the line
// number that the reader's messages name.
static std::string row(unsigned n, const std::string &libDir, const std::string &comName)
{
    return idOf(n) + " " + libDir + " " + comName + "\n";
}

// What a function printed, colours removed, with the line counter of Reply.
static Reply printed(const std::function<void()> &body)
{
    Reply reply;
    // The capture function takes a plain function pointer and a context, so a lambda that captures
    // cannot be passed directly. The body's address travels as the context and a captureless
    // lambda calls it. The const is cast away just to fit the void pointer; the body is not
    // changed.
    reply.output =
        captureOutput([](void *context) { (*static_cast<const std::function<void()> *>(context))(); },
                      const_cast<std::function<void()> *>(&body));
    return reply;
}

// ---------------------------------------------------------------------------
// One row
// ---------------------------------------------------------------------------

struct RowCase {
    // This text goes into SCOPED_TRACE, so a failure inside the loop names the rule rather than an
    // index in the table.
    const char *why; // the rule the row shows
    // A std::string and not a C string, because two rows hold a zero byte and the parser gets the
    // length separately.
    std::string line;
    int result;
    const char *pathId; // the row's fields when result is a row
    const char *libDir;
    const char *comName;
    const char *reason; // a fragment of the reason when malformed
};

// Each malformed row breaks a single rule, so the fragment of the reason shows which check refused
// it. The limits are tested on both sides: a folder name of 63 characters passes and one of 64
// does not, and KTLongestNamesOfAdapter with 23 characters passes while the same name with one
// more f, 24, does not. For the rows with a zero byte the length 52 is given by hand: 32 for the
// id, 1 blank, 5 for the folder field with its zero byte, 1 blank and 13 for the component.
static const RowCase kRows[] = {
    {"spaces between fields", "C0FFEE00000000000000000000000001 Mine KTMineAdapter\n", TOLVARINE_REGISTRY_ROW,
     "C0FFEE00000000000000000000000001", "Mine", "KTMineAdapter", ""},
    {"tabs as in the built-in table", "C0FFEE00000000000000000000000001\tMine\tKTMineAdapter",
     TOLVARINE_REGISTRY_ROW, "C0FFEE00000000000000000000000001", "Mine", "KTMineAdapter", ""},
    {"blanks around, CR LF, a comment after",
     "  C0FFEE00000000000000000000000001 \t Mine  KTMineAdapter # mine\r\n", TOLVARINE_REGISTRY_ROW,
     "C0FFEE00000000000000000000000001", "Mine", "KTMineAdapter", ""},
    {"longest names", "C0FFEE00000000000000000000000001 " + std::string(63, 'L') + " KTLongestNamesOfAdapter",
     TOLVARINE_REGISTRY_ROW, "C0FFEE00000000000000000000000001",
     "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL", "KTLongestNamesOfAdapter", ""},
    {"the bare ending is a name", "C0FFEE00000000000000000000000001 a_1 Adapter", TOLVARINE_REGISTRY_ROW,
     "C0FFEE00000000000000000000000001", "a_1", "Adapter", ""},
    {"empty line", "\n", TOLVARINE_REGISTRY_NO_ROW, nullptr, nullptr, nullptr, ""},
    {"blanks only", " \t \r\n", TOLVARINE_REGISTRY_NO_ROW, nullptr, nullptr, nullptr, ""},
    {"comment line", "# C0FFEE00000000000000000000000001 Mine KTMineAdapter", TOLVARINE_REGISTRY_NO_ROW,
     nullptr, nullptr, nullptr, ""},
    {"two fields", "C0FFEE00000000000000000000000001 KTMineAdapter", TOLVARINE_REGISTRY_MALFORMED, nullptr,
     nullptr, nullptr, "needs three fields"},
    {"four fields", "C0FFEE00000000000000000000000001 Mine KTMineAdapter extra", TOLVARINE_REGISTRY_MALFORMED,
     nullptr, nullptr, nullptr, "needs three fields"},
    {"lower-case path id", "c0ffee00000000000000000000000001 Mine KTMineAdapter",
     TOLVARINE_REGISTRY_MALFORMED, nullptr, nullptr, nullptr, "PathID is not 32 hex digits"},
    {"31 digits", "C0FFEE0000000000000000000000001 Mine KTMineAdapter", TOLVARINE_REGISTRY_MALFORMED, nullptr,
     nullptr, nullptr, "PathID"},
    {"33 digits", "C0FFEE000000000000000000000000001 Mine KTMineAdapter", TOLVARINE_REGISTRY_MALFORMED,
     nullptr, nullptr, nullptr, "PathID"},
    {"not hex", "G0FFEE00000000000000000000000001 Mine KTMineAdapter", TOLVARINE_REGISTRY_MALFORMED, nullptr,
     nullptr, nullptr, "PathID"},
    {"folder that climbs", "C0FFEE00000000000000000000000001 .. KTMineAdapter", TOLVARINE_REGISTRY_MALFORMED,
     nullptr, nullptr, nullptr, "LibDir"},
    {"folder with a slash", "C0FFEE00000000000000000000000001 KT/x KTMineAdapter",
     TOLVARINE_REGISTRY_MALFORMED, nullptr, nullptr, nullptr, "LibDir"},
    {"folder with a dash", "C0FFEE00000000000000000000000001 my-dir KTMineAdapter",
     TOLVARINE_REGISTRY_MALFORMED, nullptr, nullptr, nullptr, "LibDir"},
    {"folder of 64 characters", "C0FFEE00000000000000000000000001 " + std::string(64, 'L') + " KTMineAdapter",
     TOLVARINE_REGISTRY_MALFORMED, nullptr, nullptr, nullptr, "LibDir"},
    {"component without the ending", "C0FFEE00000000000000000000000001 Mine KTMine",
     TOLVARINE_REGISTRY_MALFORMED, nullptr, nullptr, nullptr, "ComName"},
    {"ending in other case", "C0FFEE00000000000000000000000001 Mine KTMineadapter",
     TOLVARINE_REGISTRY_MALFORMED, nullptr, nullptr, nullptr, "ComName"},
    {"component with the file ending", "C0FFEE00000000000000000000000001 Mine KTMineAdapter.so",
     TOLVARINE_REGISTRY_MALFORMED, nullptr, nullptr, nullptr, "ComName"},
    {"component of 24 characters", "C0FFEE00000000000000000000000001 Mine KTLongestNamesOffAdapter",
     TOLVARINE_REGISTRY_MALFORMED, nullptr, nullptr, nullptr, "ComName"},
    {"zero byte inside a field", std::string("C0FFEE00000000000000000000000001 Mi\0ne KTMineAdapter", 52),
     TOLVARINE_REGISTRY_MALFORMED, nullptr, nullptr, nullptr, "LibDir"},
    {"zero byte cutting the line short",
     std::string("C0FFEE00000000000000000000000001 Mine\0 KTMineAdapter", 52), TOLVARINE_REGISTRY_MALFORMED,
     nullptr, nullptr, nullptr, "LibDir"},
};

// Runs every row of the table through the parser and checks the contract for all three results: a
// row fills the entry and sets no reason, a line without a row changes nothing and sets no reason,
// and a malformed line changes nothing but gives a reason.
TEST(PathRegistryRow, Table)
{
    for (const RowCase &c : kRows) {
        SCOPED_TRACE(c.why);
        TolvarinePathEntry entry;
        // Filling the entry with a known letter makes an unwanted write visible. If the parser
        // stored the path id before it had checked the other fields, a malformed row would no
        // longer show Z at the start.
        memset(&entry, 'Z', sizeof(entry));
        // A starting value that is not null lets the checks below prove that the parser itself
        // resets the reason to null when there is nothing to complain about.
        const char *why = "unset";
        int result = TolvarinePathRegistry_parseRow(c.line.data(), c.line.size(), &entry, &why);
        // ASSERT and not EXPECT: with the wrong result the checks below would compare fields the
        // parser never filled, and the noise would hide the cause.
        ASSERT_EQ(c.result, result) << (why ? why : "");
        if (c.result == TOLVARINE_REGISTRY_ROW) {
            EXPECT_EQ(nullptr, why);
            EXPECT_STREQ(c.pathId, entry.pathId);
            EXPECT_STREQ(c.libDir, entry.libDir);
            EXPECT_STREQ(c.comName, entry.comName);
        } else {
            EXPECT_EQ('Z', entry.pathId[0]) << "the entry is left as it was";
        }
        if (c.result == TOLVARINE_REGISTRY_MALFORMED) {
            // The null check has to stop the test here, since strstr in the next check would read
            // through the pointer.
            ASSERT_NE(nullptr, why);
            EXPECT_NE(nullptr, strstr(why, c.reason)) << why;
        } else if (c.result == TOLVARINE_REGISTRY_NO_ROW) {
            EXPECT_EQ(nullptr, why);
        }
    }
}

TEST(PathRegistryRow, NullLineOrEntryIsMalformed)
{
    TolvarinePathEntry entry;
    const char *why = nullptr;
    // A null line is malformed even with length 0, where an empty line that is not null would
    // count as no row. The second call passes null for the reason as well, so a caller that does
    // not want the reason may leave it out.
    EXPECT_EQ(TOLVARINE_REGISTRY_MALFORMED, TolvarinePathRegistry_parseRow(nullptr, 0, &entry, &why));
    EXPECT_NE(nullptr, why);
    EXPECT_EQ(TOLVARINE_REGISTRY_MALFORMED, TolvarinePathRegistry_parseRow("x", 1, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// The folder
// ---------------------------------------------------------------------------

class PathRegistryTest : public ::testing::Test {
protected:
    // Builds root/adapters.d afresh for each test. The modes are set with chmod after mkdir
    // because the umask can take bits away from the mode given to mkdir, and several tests depend
    // on the folder having exactly 0755.
    void SetUp() override
    {
        TolvarineQueue_clearRegisteredRows();
        root = makeTempDir();
        ASSERT_FALSE(root.empty());
        // Another user must reach the folder (the test that runs as one).
        ASSERT_EQ(0, chmod(root.c_str(), 0755));
        folder = root + "/adapters.d";
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        ASSERT_EQ(0, chmod(folder.c_str(), 0755));
    }
    void TearDown() override
    {
        TolvarineQueue_clearRegisteredRows();
        removeTree(root);
    }

    // A drop-in file of mode 0644 (whatever the umask) in the folder.
    std::string dropIn(const std::string &name, const std::string &text, mode_t mode = 0644)
    {
        // The name is taken as it stands, without adding an ending, so that tests can write names
        // the reader should pass over. The returned path is the one the reader prints in its
        // messages, which lets a test build the expected line from it.
        std::string path = folder + "/" + name;
        writeText(path, text);
        chmod(path.c_str(), mode);
        return path;
    }

    // Reads the fixture's folder once, with the output captured. The count comes back through the
    // pointer because the return value is the printed text; tests start it at -1, a value that
    // cannot be mistaken for a count of registered rows.
    Reply read(int *added)
    {
        return printed([&] { *added = TolvarinePathRegistry_readFolder(folder.c_str()); });
    }

    // The root stands for the executable's folder in the tests of load; the reader finds the
    // drop-ins in the folder below it. Everything a test writes goes under the root, so removing
    // that tree is all the clean-up TearDown needs.
    std::string root;
    std::string folder;
};

TEST_F(PathRegistryTest, RegisteredRowsAreFoundByPathIdAndByPair)
{
    std::string path = dropIn("mine.conf", "# the maker's adapters\n\n" + row(1, "Mine", "KTMineAdapter") +
                                               row(2, "Mine", "KTOtherAdapter"));
    int added = -1;
    Reply reply = read(&added);

    EXPECT_EQ(2, added);
    EXPECT_EQ(1, reply.countLines("[Normal] Adapter registrations: " + folder + "\n"));
    EXPECT_EQ(1, reply.countLines("[Normal] Registered adapter: " + idOf(1) + " Mine/KTMineAdapter from " +
                                  path + ":3\n"));
    EXPECT_EQ(1, reply.countLines("[Normal] Registered adapter: " + idOf(2) + " Mine/KTOtherAdapter from " +
                                  path + ":4\n"));
    EXPECT_EQ(1, reply.countLines("[Normal] Registered adapters: 2\n"));
    EXPECT_EQ(0, reply.countLines("[Warning]")) << reply.output;

    // By path id, letter case ignored, as the built-in rows.
    std::string lower = idOf(2);
    for (char &c : lower)
        c = (char)tolower((unsigned char)c);
    // Both buffers start with a text of their own, so that a hit which failed to write one of them
    // would show up as keep.
    char libDir[64] = "keep";
    char comName[64] = "keep";
    EXPECT_EQ(1, TolvarineSession_searchPathTable(lower.c_str(), libDir, comName));
    EXPECT_STREQ("Mine", libDir);
    EXPECT_STREQ("KTOtherAdapter", comName);
    EXPECT_EQ(0, TolvarineSession_searchPathTable(idOf(3).c_str(), libDir, comName));
    EXPECT_STREQ("KTOtherAdapter", comName) << "a miss leaves the buffers";

    // By folder and component: the built-in rows are tried as ever, then the
    // registered row answers with one triple of its own.
    int inTable = -1;
    // The names are asked for in lower case while the answer prints Mine and KTMineAdapter, so the
    // comparison ignores case and the lines show the spelling of the row. Each built-in row fails
    // once before the registered row succeeds, hence as many Fail lines as there are built-in
    // rows.
    Reply pair = printed([&] { inTable = TolvarineSession_isInPathTable("mine", "ktmineadapter"); });
    EXPECT_EQ(1, inTable);
    EXPECT_EQ(TOLVARINE_PATH_TABLE_ROWS, pair.countLines("[Warning] Path table compare: Fail"));
    EXPECT_EQ(1, pair.countLines("[Warning] Path table compare: Success"));
    EXPECT_EQ(1, pair.countLines("[Warning] Lib: Mine\n"));
    EXPECT_EQ(1, pair.countLines("[Warning] Component: KTMineAdapter\n"));
    // On a miss the registered rows print nothing. Each built-in row prints three warning lines, a
    // result, a folder and a component, so the total stays at three times the built-in rows
    // although two registered rows were compared as well.
    Reply miss = printed([&] { inTable = TolvarineSession_isInPathTable("Mine", "KTThirdAdapter"); });
    EXPECT_EQ(0, inTable);
    EXPECT_EQ(TOLVARINE_PATH_TABLE_ROWS, miss.countLines("[Warning] Path table compare: Fail"));
    EXPECT_EQ(3 * TOLVARINE_PATH_TABLE_ROWS, miss.countLines("[Warning]"));

    // The built-in rows stay first and unchanged; registered rows follow.
    ASSERT_EQ(TOLVARINE_PATH_TABLE_ROWS + 2, TolvarineQueue_getPathRowCount());
    EXPECT_STREQ("KTSampleAdapter", TolvarineQueue_getPathRow(0)->comName);
    EXPECT_STREQ("KTPrintAdapter", TolvarineQueue_getPathRow(TOLVARINE_PATH_TABLE_ROWS - 1)->comName);
    EXPECT_EQ(idOf(1), TolvarineQueue_getPathRow(TOLVARINE_PATH_TABLE_ROWS)->pathId);
    EXPECT_EQ(idOf(2), TolvarineQueue_getPathRow(TOLVARINE_PATH_TABLE_ROWS + 1)->pathId);
    EXPECT_EQ(nullptr, TolvarineQueue_getPathRow(TOLVARINE_PATH_TABLE_ROWS + 2));
    EXPECT_EQ(nullptr, TolvarineQueue_getPathRow(-1));
}

TEST_F(PathRegistryTest, MalformedRowIsSkippedNamingFileAndLine)
{
    std::string path = dropIn("mine.conf", row(1, "Mine", "KTMineAdapter") + "C0FFEE Mine KTBadAdapter\n" +
                                               row(3, "Mine", "KTThirdAdapter"));
    int added = -1;
    Reply reply = read(&added);

    EXPECT_EQ(2, added);
    EXPECT_EQ(1, reply.countLines("[Warning] Adapter registration row: Skipped, " + path +
                                  ":2: PathID is not 32 hex digits 0-9 A-F\n"))
        << reply.output;
    EXPECT_EQ(1, reply.countLines("[Warning]"));
    EXPECT_EQ(1, reply.countLines(" Mine/KTThirdAdapter from " + path + ":3\n")) << "reading goes on";
}

TEST_F(PathRegistryTest, RowThatClashesWithAnEarlierRowIsSkipped)
{
    // Written in the opposite order of their names: the files are read in
    // byte order of their names, so 10-first.conf's rows are the earlier ones.
    std::string second = dropIn("20-second.conf",
                                row(1, "Other", "KTOtherAdapter") +   // same path id
                                    row(2, "MINE", "ktmineAdapter") + // same pair
                                    "B9A2A7E26A8B8ECD659F271C9E2C88BC Other KTThirdAdapter\n" + // built-in id
                                    row(3, "kt", "KTSampleAdapter") +      // built-in pair
                                    row(4, "Partner", "KTFourthAdapter") + // new: registered
                                    row(4, "Partner", "KTFifthAdapter"));  // same file, same id
    std::string first = dropIn("10-first.conf", row(1, "Mine", "KTMineAdapter"));
    int added = -1;
    Reply reply = read(&added);

    EXPECT_EQ(2, added);
    // The five warnings share this beginning. Each is checked with the file, its line and the row
    // that holds the id or the pair, because that is what someone needs to find both rows.
    const char *kSkipped = "[Warning] Adapter registration row: Skipped, ";
    EXPECT_EQ(1, reply.countLines(kSkipped + second + ":1: PathID " + idOf(1) +
                                  " is already the row of Mine/KTMineAdapter\n"))
        << reply.output;
    EXPECT_EQ(1, reply.countLines(kSkipped + second + ":2: MINE/ktmineAdapter is already the row of PathID " +
                                  idOf(1) + "\n"));
    EXPECT_EQ(1, reply.countLines(kSkipped + second +
                                  ":3: PathID B9A2A7E26A8B8ECD659F271C9E2C88BC is already the row of "
                                  "KT/KTSampleAdapter\n"));
    EXPECT_EQ(1, reply.countLines(kSkipped + second +
                                  ":4: kt/KTSampleAdapter is already the row of PathID "
                                  "B9A2A7E26A8B8ECD659F271C9E2C88BC\n"));
    EXPECT_EQ(1, reply.countLines(kSkipped + second + ":6: PathID " + idOf(4) +
                                  " is already the row of Partner/KTFourthAdapter\n"));
    EXPECT_EQ(5, reply.countLines("[Warning]"));
    // The first file was written last, so this line shows that the order of names decided and not
    // the order of writing.
    EXPECT_EQ(
        1, reply.countLines("Registered adapter: " + idOf(1) + " Mine/KTMineAdapter from " + first + ":1"));

    // The messages alone would not prove which row is in use. These lookups ask the table itself
    // for the two ids that were claimed twice.
    char libDir[64] = "";
    char comName[64] = "";
    EXPECT_EQ(1, TolvarineSession_searchPathTable("B9A2A7E26A8B8ECD659F271C9E2C88BC", libDir, comName));
    EXPECT_STREQ("KTSampleAdapter", comName) << "a built-in row is never displaced";
    EXPECT_EQ(1, TolvarineSession_searchPathTable(idOf(1).c_str(), libDir, comName));
    EXPECT_STREQ("KTMineAdapter", comName);
}

// A name counts when it ends in .conf in lower case, does not begin with a dot and has something
// before the ending. Each of these names breaks that, and every file holds the same good row, so a
// file read by mistake would raise the count above 0.
TEST_F(PathRegistryTest, OnlyConfFilesAreRead)
{
    for (const char *name : {"README", "mine.conf.disabled", ".hidden.conf", "conf", ".conf", "mine.CONF"})
        dropIn(name, row(1, "Mine", "KTMineAdapter"));
    int added = -1;
    Reply reply = read(&added);

    EXPECT_EQ(0, added);
    EXPECT_EQ(0, reply.countLines("[Warning]")) << reply.output;
    EXPECT_EQ(1, reply.countLines("[Normal] Registered adapters: 0\n"));
}

// Describes one way to spoil bad.conf beside a good file. The arranging function returns false
// when it could not set the case up, which the loop treats differently for root and for other
// users.
struct UnsafeFileCase {
    const char *why;
    std::function<bool(const std::string &folder, const std::string &root)> arrange; // makes bad.conf
    const char *reason;
};

// Each case makes bad.conf unacceptable for a single reason and puts a good file next to it. The
// reader must refuse the first with exactly one warning and still register the row of the second,
// so the count is 1 in every round.
TEST_F(PathRegistryTest, UnsafeFileIsSkippedWithOneWarning)
{
    const std::string badRow = row(9, "Bad", "KTBadAdapter");
    // Writes a well-formed row under the given mode. The content is good on purpose: if the reader
    // took the file after all, row 9 would be registered and the lookup at the end of the round
    // would find it.
    auto writeBad = [badRow](const std::string &path, mode_t mode) {
        writeText(path, badRow);
        return chmod(path.c_str(), mode) == 0;
    };
    const UnsafeFileCase kFiles[] = {
        {"a link to a good file",
         [&](const std::string &f, const std::string &r) {
             // The target lies outside the drop-in folder with the ordinary mode 0644, so nothing
             // but the link itself can be the ground for refusing it.
             return writeBad(r + "/elsewhere.conf", 0644) &&
                    symlink((r + "/elsewhere.conf").c_str(), (f + "/bad.conf").c_str()) == 0;
         },
         "is a symbolic link"},
        {"writable by group",
         [&](const std::string &f, const std::string &) { return writeBad(f + "/bad.conf", 0664); },
         "is writable by group or others"},
        {"writable by others",
         [&](const std::string &f, const std::string &) { return writeBad(f + "/bad.conf", 0646); },
         "is writable by group or others"},
        {"a folder",
         [&](const std::string &f, const std::string &) {
             return mkdir((f + "/bad.conf").c_str(), 0755) == 0;
         },
         "is not a regular file"},
        {"a fifo, which must not hang the start",
         [&](const std::string &f, const std::string &) {
             // Opening a fifo for reading normally waits for a writer, and none ever comes here. A
             // reader that opened the file in the ordinary way would stop at this case and the
             // test would not end.
             return mkfifo((f + "/bad.conf").c_str(), 0644) == 0;
         },
         "is not a regular file"},
        {"larger than the limit",
         [&](const std::string &f, const std::string &) {
             // truncate makes the file longer than it was written, up to one byte past the limit,
             // without writing a megabyte of text. Owner and mode stay right, which leaves the
             // size as the only reason.
             return writeBad(f + "/bad.conf", 0644) &&
                    truncate((f + "/bad.conf").c_str(), TOLVARINE_REGISTRY_FILE_MAX + 1) == 0;
         },
         "is larger than 1048576 bytes"},
        {"another user's",
         [&](const std::string &f, const std::string &) {
             // Giving a file to another user takes root. For anyone else the first test is false
             // and the function reports that the case could not be arranged.
             return geteuid() == 0 && writeBad(f + "/bad.conf", 0644) &&
                    chown((f + "/bad.conf").c_str(), 65534, 65534) == 0;
         },
         "belongs to another user"},
    };
    for (const UnsafeFileCase &c : kFiles) {
        SCOPED_TRACE(c.why);
        // The good row would clash with itself if the round before had left it registered, and the
        // count would be 0. The folder is made again for a similar reason: bad.conf can be a
        // folder, a fifo or a link from the last round.
        TolvarineQueue_clearRegisteredRows();
        removeTree(folder);
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        ASSERT_EQ(0, chmod(folder.c_str(), 0755));
        std::string good = dropIn("good.conf", row(1, "Mine", "KTMineAdapter"));
        if (!c.arrange(folder, root)) {
            // For root every case can be arranged, so a false return is a failure of the test. Any
            // other user passes over the case.
            ASSERT_NE(0u, geteuid()) << "could not arrange the case";
            continue; // only root can give a file away
        }
        int added = -1;
        Reply reply = read(&added);

        EXPECT_EQ(1, added) << reply.output;
        EXPECT_EQ(1, reply.countLines("[Warning]")) << reply.output;
        EXPECT_EQ(1, reply.countLines("[Warning] Adapter registration file: Ignored, " + folder +
                                      "/bad.conf " + c.reason + "\n"))
            << reply.output;
        char libDir[64] = "";
        char comName[64] = "";
        // Looks for the bad row directly, in case the reader warned about the file and registered
        // its row anyway.
        EXPECT_EQ(0, TolvarineSession_searchPathTable(idOf(9).c_str(), libDir, comName));
    }
}

// The same idea for the folder as a whole. Here a single fault must keep out everything inside,
// and an empty reason stands for the case that is no fault at all: a folder that does not exist.
struct UnsafeFolderCase {
    const char *why;
    std::function<bool(const std::string &folder, const std::string &root)> arrange;
    const char *reason; // "" for no warning at all
};

// A good file lies in the folder each time, so a count of 0 can come only from the folder being
// turned down. A missing folder is quiet, as having no drop-ins is normal; every other case gives
// one warning that names the folder.
TEST_F(PathRegistryTest, UnsafeFolderRegistersNothing)
{
    const UnsafeFolderCase kFolders[] = {
        {"missing", [](const std::string &f, const std::string &) { return removeTree(f), !isPath(f); }, ""},
        {"a link to a good folder",
         [](const std::string &f, const std::string &r) {
             // The folder moves aside with its good file and a link takes its place. The content
             // can still be reached through the same path, so the link alone is what the reader
             // objects to.
             return rename(f.c_str(), (r + "/real.d").c_str()) == 0 &&
                    symlink((r + "/real.d").c_str(), f.c_str()) == 0;
         },
         "is a symbolic link"},
        {"a file",
         [](const std::string &f, const std::string &) {
             std::string good = f + "/good.conf";
             // rmdir works on empty folders only, so the good file goes first. The plain file then
             // written at the folder's path gets mode 0644, which keeps the writable check from
             // being the one that answers.
             return unlink(good.c_str()) == 0 && rmdir(f.c_str()) == 0 &&
                    (writeText(f, "x"), chmod(f.c_str(), 0644) == 0);
         },
         "is not a directory"},
        {"writable by group",
         [](const std::string &f, const std::string &) { return chmod(f.c_str(), 0775) == 0; },
         "is writable by group or others"},
        {"writable by others, even with the sticky bit",
         [](const std::string &f, const std::string &) { return chmod(f.c_str(), 01757) == 0; },
         "is writable by group or others"},
        {"another user's",
         [](const std::string &f, const std::string &) {
             return geteuid() == 0 && chown(f.c_str(), 65534, 65534) == 0;
         },
         "belongs to another user"},
    };
    for (const UnsafeFolderCase &c : kFolders) {
        SCOPED_TRACE(c.why);
        TolvarineQueue_clearRegisteredRows();
        // The link case leaves real.d behind with a file in it, and rename onto a folder that is
        // not empty fails. It is removed before the folder is built again.
        removeTree(root + "/real.d");
        removeTree(folder);
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        ASSERT_EQ(0, chmod(folder.c_str(), 0755));
        dropIn("good.conf", row(1, "Mine", "KTMineAdapter"));
        if (!c.arrange(folder, root)) {
            ASSERT_NE(0u, geteuid()) << "could not arrange the case";
            continue;
        }
        int added = -1;
        Reply reply = read(&added);

        EXPECT_EQ(0, added);
        // The row count confirms the returned 0: the table holds just its built-in rows, even
        // where the reader warned.
        EXPECT_EQ(TOLVARINE_PATH_TABLE_ROWS, TolvarineQueue_getPathRowCount());
        if (c.reason[0] == '\0') {
            EXPECT_EQ(0, reply.countLines("[Warning]")) << reply.output;
        } else {
            EXPECT_EQ(1, reply.countLines("[Warning]")) << reply.output;
            EXPECT_EQ(1, reply.countLines("[Warning] Adapter registrations: Ignored, " + folder + " " +
                                          c.reason + "\n"))
                << reply.output;
        }
        // The closing line with the total comes in every case, refused or missing folder included.
        EXPECT_EQ(1, reply.countLines("[Normal] Registered adapters: 0\n"));
    }
}

// As the service of a desktop user runs: the folder and files of that user
// and of root are trusted, a file of a third user is not.
TEST_F(PathRegistryTest, ServiceOfAnotherUserTrustsItsOwnAndRootsFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the reader as another user";
    // Two ids that differ from root and from each other. The first plays the user the service runs
    // as, the second a stranger. The folder and a-own.conf belong to the service user, b-root.conf
    // keeps root as its owner because the test runs as root, and c-third.conf goes to the
    // stranger.
    const uid_t kServiceUser = 65534;
    const uid_t kThirdUser = 4242;
    ASSERT_EQ(0, chown(folder.c_str(), kServiceUser, kServiceUser));
    std::string own = dropIn("a-own.conf", row(1, "Mine", "KTMineAdapter"));
    ASSERT_EQ(0, chown(own.c_str(), kServiceUser, kServiceUser));
    dropIn("b-root.conf", row(2, "Mine", "KTRootAdapter"));
    std::string third = dropIn("c-third.conf", row(3, "Mine", "KTThirdAdapter"));
    ASSERT_EQ(0, chown(third.c_str(), kThirdUser, kThirdUser));

    std::string outputPath = root + "/child-output";
    // The parent opens the file before the fork, since the child could not create one in root's
    // folder once it has given up its rights. An open descriptor stays usable after the change of
    // user.
    int outputFd = open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(outputFd, 0);
    // Text still waiting in the stream's buffer would be copied into the child by the fork and
    // could be written a second time, into the child's output.
    fflush(stdout);
    // Only a second process can do this: after setresuid has replaced all three user ids there is
    // no way back to root, and the test process still needs root to remove the files.
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outputFd, STDOUT_FILENO);
        // The order matters. Dropping the groups and changing the group id both need root, so the
        // user id goes last. Status 100 tells a failure here apart from a count of rows.
        if (setgroups(0, nullptr) != 0 || setresgid(kServiceUser, kServiceUser, kServiceUser) != 0 ||
            setresuid(kServiceUser, kServiceUser, kServiceUser) != 0)
            _exit(100);
        int added = TolvarinePathRegistry_readFolder(folder.c_str());
        // _exit leaves without running the exit handlers and destructors copied from the test
        // program. The number of rows travels as the exit status, which carries 8 bits; the 2
        // expected here fits easily.
        _exit(added);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    close(outputFd);
    Reply reply;
    reply.output = stripColours(readText(outputPath));

    ASSERT_TRUE(WIFEXITED(status));
    // Two rows: the service user's own and root's. The count alone would not say which two, so the
    // lines below check each file by name.
    EXPECT_EQ(2, WEXITSTATUS(status)) << reply.output;
    EXPECT_EQ(1, reply.countLines(" Mine/KTMineAdapter from " + own + ":1")) << reply.output;
    EXPECT_EQ(1, reply.countLines(" Mine/KTRootAdapter from "));
    EXPECT_EQ(1, reply.countLines("[Warning] Adapter registration file: Ignored, " + third +
                                  " belongs to another user\n"))
        << reply.output;
    EXPECT_EQ(1, reply.countLines("[Warning]"));
}

TEST_F(PathRegistryTest, RowsPastTheMaximumAreSkippedWithOneWarning)
{
    const int kRowsWritten = TOLVARINE_PATH_REGISTERED_MAX + 6;
    std::string text;
    // The number goes into both the id and the component, which keeps every row free of clashes.
    // The longest name, KTMany1030Adapter, has 17 characters and stays under the limit of 23 for a
    // component.
    for (int i = 1; i <= kRowsWritten; i++)
        text += row((unsigned)i, "Many", "KTMany" + std::to_string(i) + "Adapter");
    std::string path = dropIn("many.conf", text);
    int added = -1;
    Reply reply = read(&added);

    EXPECT_EQ(TOLVARINE_PATH_REGISTERED_MAX, added);
    EXPECT_EQ(TOLVARINE_PATH_REGISTERED_MAX, reply.countLines("[Normal] Registered adapter: "));
    EXPECT_EQ(1, reply.countLines("[Warning]"));
    // One line sums up all the rows past the limit and gives the place of the first, instead of a
    // warning for each. On failure only the last 2000 characters are shown, as more than a
    // thousand lines come before them.
    EXPECT_EQ(1,
              reply.countLines("[Warning] Adapter registration row: Skipped, 6 rows past the maximum of 1024 "
                               "registered rows, the first at " +
                               path + ":1025\n"))
        << reply.output.substr(reply.output.size() > 2000 ? reply.output.size() - 2000 : 0);
    EXPECT_EQ(TOLVARINE_PATH_TABLE_ROWS + TOLVARINE_PATH_REGISTERED_MAX, TolvarineQueue_getPathRowCount());

    // Every registered row is found, the last as the first.
    char libDir[64] = "";
    char comName[64] = "";
    EXPECT_EQ(1, TolvarineSession_searchPathTable(idOf(1).c_str(), libDir, comName));
    EXPECT_EQ(1,
              TolvarineSession_searchPathTable(idOf(TOLVARINE_PATH_REGISTERED_MAX).c_str(), libDir, comName));
    EXPECT_STREQ("KTMany1024Adapter", comName);
    EXPECT_EQ(0, TolvarineSession_searchPathTable(idOf(TOLVARINE_PATH_REGISTERED_MAX + 1).c_str(), libDir,
                                                  comName));
    Reply pair = printed([] { EXPECT_EQ(1, TolvarineSession_isInPathTable("many", "KTMany512Adapter")); });
    // A miss on each built-in row and the hit on row 512 print three lines apiece. The 511
    // registered rows compared before the hit print nothing, otherwise the total would grow with
    // the size of the drop-ins.
    EXPECT_EQ(3 * TOLVARINE_PATH_TABLE_ROWS + 3, pair.countLines("[Warning]"))
        << "one triple beyond the built-ins";
}

// load receives the executable's folder and appends adapters.d itself, unlike readFolder, which
// takes the drop-in folder directly. The printed path shows which folder was read.
TEST_F(PathRegistryTest, LoadReadsTheFolderBesideTheExecutable)
{
    dropIn("mine.conf", row(1, "Mine", "KTMineAdapter"));
    int added = -1;
    Reply reply = printed([&] { added = TolvarinePathRegistry_load(root.c_str()); });

    EXPECT_EQ(1, added);
    EXPECT_EQ(1, reply.countLines("[Normal] Adapter registrations: " + root + "/adapters.d\n"))
        << reply.output;
}

// The drop-ins follow the adapter libraries' rule: the executable's folder
// counts too, and a folder linked from within it is followed, one linked
// from elsewhere is not.
TEST_F(PathRegistryTest, LoadTrustsTheWayDownFromTheExecutablesFolder)
{
    // A case with a null reason expects the row to be registered without a warning; otherwise
    // where names the folder the warning must blame. A dot stands for the root itself, because the
    // path the reader prints for it has nothing appended.
    struct Case {
        const char *name;
        std::function<bool(const std::string &root, const std::string &folder)> arrange;
        std::string where; // relative to root; "" when the rows are read
        const char *why;
    };
    // A second temporary folder plays the place outside the executable's folder. The fixture knows
    // nothing of it, so the test removes it by hand at the end.
    std::string elsewhere = makeTempDir();
    ASSERT_FALSE(elsewhere.empty());
    const Case kCases[] = {
        {"the executable's folder writable by others",
         [](const std::string &r, const std::string &) { return chmod(r.c_str(), 0757) == 0; }, ".",
         "is writable by group or others"},
        {"a link to a folder in the executable's folder",
         [](const std::string &r, const std::string &f) {
             // The link is relative and resolves beside itself, so the way down never leaves the
             // executable's folder. readFolder refuses any link at the folder's own path; load
             // accepts this one.
             return rename(f.c_str(), (r + "/real.d").c_str()) == 0 && symlink("real.d", f.c_str()) == 0;
         },
         "", nullptr},
        {"a link to a folder elsewhere",
         [&elsewhere](const std::string &, const std::string &f) {
             return rename(f.c_str(), (elsewhere + "/real.d").c_str()) == 0 &&
                    symlink((elsewhere + "/real.d").c_str(), f.c_str()) == 0;
         },
         "adapters.d", "leads outside through a symbolic link"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        TolvarineQueue_clearRegisteredRows();
        removeTree(root + "/real.d");
        removeTree(elsewhere + "/real.d");
        // After a link case the folder's path is a link and unlink takes it away. After the other
        // case it is a real folder, on which unlink fails without harm and removeTree does the
        // work. Both targets were removed just before, so the renames find their destination free.
        unlink(folder.c_str());
        removeTree(folder);
        ASSERT_EQ(0, chmod(root.c_str(), 0755));
        ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
        ASSERT_EQ(0, chmod(folder.c_str(), 0755));
        dropIn("mine.conf", row(1, "Mine", "KTMineAdapter"));
        ASSERT_TRUE(c.arrange(root, folder));
        int added = -1;
        Reply reply = printed([&] { added = TolvarinePathRegistry_load(root.c_str()); });
        // The first case leaves the root writable by others. The mode is put back at once, so that
        // no later round and no clean-up runs with it.
        chmod(root.c_str(), 0755);

        if (c.why == nullptr) {
            EXPECT_EQ(1, added) << reply.output;
            EXPECT_EQ(0, reply.countLines("[Warning]")) << reply.output;
            continue;
        }
        EXPECT_EQ(0, added);
        std::string where = c.where == std::string(".") ? root : root + "/" + c.where;
        EXPECT_EQ(1,
                  reply.countLines("[Warning] Adapter registrations: Ignored, " + where + " " + c.why + "\n"))
            << reply.output;
    }
    removeTree(root + "/real.d");
    removeTree(elsewhere);
}

TEST_F(PathRegistryTest, NullFolderWarnsAndRegistersNothing)
{
    // Both entry points check their own argument and name it in the message, folder for the one
    // and executePath for the other. Nothing is registered and the count is 0, not an error value.
    int added = -1;
    Reply reply = printed([&] { added = TolvarinePathRegistry_readFolder(nullptr); });
    EXPECT_EQ(0, added);
    EXPECT_EQ(1, reply.countLines("Parameter folder is null at TolvarinePathRegistry"));
    reply = printed([&] { added = TolvarinePathRegistry_load(nullptr); });
    EXPECT_EQ(0, added);
    EXPECT_EQ(1, reply.countLines("Parameter executePath is null at TolvarinePathRegistry"));
}

// ---------------------------------------------------------------------------
// The rows of one open file, as other readers (the check tool) take them
// ---------------------------------------------------------------------------

// What a visitor saw: "<line>:<pathId or why>" in order.
static void noteVisit(void *context, int lineNumber, int parsed, const TolvarinePathEntry *entry,
                      const char *why)
{
    // The context is the string the test collects into; each call appends one item and a
    // semicolon, so a single comparison covers the order, the line numbers and the content of all
    // calls.
    std::string &seen = *static_cast<std::string *>(context);
    seen += std::to_string(lineNumber) + ":";
    // The arguments have to agree with the result: a row comes with an entry and no reason, a
    // malformed line with a reason and no entry. Any other mix is written as a question mark and
    // makes the comparison fail.
    if (parsed == TOLVARINE_REGISTRY_ROW && entry != nullptr && why == nullptr)
        seen += std::string(entry->pathId) + "/" + entry->libDir + "/" + entry->comName;
    else if (parsed == TOLVARINE_REGISTRY_MALFORMED && entry == nullptr && why != nullptr)
        seen += why;
    else
        seen += "?";
    seen += ";";
}

TEST_F(PathRegistryTest, ReadRowsVisitsRowsAndLinesOutOfFormInOrder)
{
    std::string path = dropIn("mine.conf", "# mine\n" + row(1, "Mine", "KTMineAdapter") + "\nnot_a_row\n" +
                                               row(2, "Mine", "KTOtherAdapter"));
    std::string seen;
    int lines = -1;
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The descriptor goes over to readRows, which closes it, so the test must not close it again.
    // The next test checks that part.
    EXPECT_EQ(TOLVARINE_REGISTRY_READ_ALL, TolvarinePathRegistry_readRows(fd, noteVisit, &seen, &lines));
    EXPECT_EQ(5, lines);
    EXPECT_EQ("2:" + idOf(1) + "/Mine/KTMineAdapter;4:needs three fields: PathID LibDir ComName;5:" +
                  idOf(2) + "/Mine/KTOtherAdapter;",
              seen);
    // Nothing is registered by reading rows alone.
    EXPECT_EQ(TOLVARINE_PATH_TABLE_ROWS, TolvarineQueue_getPathRowCount());
}

TEST_F(PathRegistryTest, ReadRowsRefusesWhatItCannotReadAndClosesTheFile)
{
    // One byte more than the limit, all of it a single comment line. Its content would be accepted
    // at a smaller size, so only the size can be the reason to refuse it.
    std::string large = dropIn("large.conf", std::string(TOLVARINE_REGISTRY_FILE_MAX + 1, '#'));
    struct Case {
        const char *why;
        int fd;
        TolvarineRegistryVisitor visit;
        int result;
    } cases[] = {
        {"too large", open(large.c_str(), O_RDONLY), noteVisit, TOLVARINE_REGISTRY_READ_TOO_LARGE},
        {"no visitor", open(large.c_str(), O_RDONLY), nullptr, TOLVARINE_REGISTRY_READ_FAILED},
        {"a folder", open(folder.c_str(), O_RDONLY), noteVisit, TOLVARINE_REGISTRY_READ_CUT},
        {"no file", -1, noteVisit, TOLVARINE_REGISTRY_READ_FAILED},
    };
    for (const Case &c : cases) {
        std::string seen;
        // The count starts at -1 and must come back as 0, so readRows sets it even when it reads
        // nothing or gets no descriptor.
        int lines = -1;
        EXPECT_EQ(c.result, TolvarinePathRegistry_readRows(c.fd, c.visit, &seen, &lines)) << c.why;
        EXPECT_EQ(0, lines) << c.why;
        EXPECT_EQ("", seen) << c.why;
        if (c.fd >= 0) {
            // F_GETFD on a closed descriptor returns -1. The case without a visitor shows that a
            // bad argument does not free the function from closing the file.
            EXPECT_EQ(-1, fcntl(c.fd, F_GETFD)) << c.why << ": the descriptor is left open";
        }
    }
}
