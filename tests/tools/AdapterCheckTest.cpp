// tolvarine-adapter-check run as adapter makers run it: on the sample adapter
// and on fixtures that each break one rule of the contract. Every case runs
// with its own TMPDIR, which must be empty again afterwards, crashes included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;

// The macro is joined to the path as neighbouring string literals, so the build has to define it
// as a quoted string.
static const char kTool[] = TOLVARINE_BIN_DIR "/tolvarine-adapter-check";
static const char kSample[] = TOLVARINE_BIN_DIR "/KT/KTSampleAdapter.so";

// The tables below expect exitCode 0 for a run whose checks passed, 1 for a failed check or a
// refused registration, and 2 for a usage error.
struct ToolRun {
    int exitCode;
    std::string output;
};

// Runs the tool with arguments and TMPDIR = tempDir; stdout and stderr
// together in output. exitCode is -1 when the tool did not exit normally.
static ToolRun runTool(const std::vector<std::string> &arguments, const fs::path &tempDir,
                       const char *tool = kTool)
{
    // The -1 stays when pipe, fork or waitpid fails, so such a run cannot match an expected 0, 1
    // or 2.
    ToolRun run = {-1, ""};
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0)
        return run;
    pid_t child = fork();
    if (child == 0) {
        dup2(pipeEnds[1], 1);
        dup2(pipeEnds[1], 2);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        // Set in the child only; the test process keeps its own TMPDIR.
        setenv("TMPDIR", tempDir.c_str(), 1);
        std::vector<char *> argv;
        // execv wants pointers to non-const char. The strings belong to arguments, which lives
        // until execv replaces the process.
        argv.push_back(const_cast<char *>(tool));
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(tool, argv.data());
        // Reached only when execv failed. 127 matches no expected code, and _exit keeps the forked
        // copy of the test program from running its exit handlers.
        _exit(127);
    }
    // The parent has to drop its own write end before it reads; otherwise the pipe would keep a
    // writer and the read loop would never see the end.
    close(pipeEnds[1]);
    char piece[4096];
    ssize_t got = 0;
    // The pipe is emptied before waitpid, because a tool that filled it would block in write and
    // never exit. The loop ends once every holder of the write end has closed it.
    while ((got = read(pipeEnds[0], piece, sizeof(piece))) > 0)
        run.output.append(piece, (size_t)got);
    close(pipeEnds[0]);
    int status = 0;
    // child > 0 leaves out a failed fork: its -1 would make waitpid wait for any child. A tool
    // ended by a signal fails WIFEXITED and keeps exitCode -1.
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}

// Gives each test a fresh temporary folder that serves as the tool's TMPDIR, so whatever lies in
// it after a run came from that run.
class AdapterCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A local array rather than a pointer to a literal, since mkdtemp writes the final name
        // into it.
        char pattern[] = "/tmp/adapter-check-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tempDir = pattern;
    }
    void TearDown() override { fs::remove_all(tempDir); }

    // Runs the tool and checks that it left nothing in its temporary folder.
    ToolRun check(const std::vector<std::string> &arguments)
    {
        ToolRun run = runTool(arguments, tempDir);
        // Holds only while the test itself puts nothing into tempDir. It is an EXPECT, so the
        // caller still gets the run and can judge its output.
        EXPECT_TRUE(fs::is_empty(tempDir)) << "private copies left behind";
        return run;
    }

    fs::path tempDir;
};

// Only builds the path; a fixture that was not built shows up as a wrong exit code or report in
// the case that uses it.
static std::string fixture(const char *name)
{
    return std::string(TOLVARINE_CHECK_FIXTURE_DIR) + "/" + name + ".so";
}

// One run of the tool and what its report must show. The adapter's path is appended behind
// arguments, so arguments holds options only.
struct CheckCase {
    const char *adapter; // a fixture's name, or null for the sample
    std::vector<std::string> arguments;
    int exitCode;
    const char *fragment;         // must appear in the report
    const char *absent = nullptr; // must not appear in it
};

static const CheckCase kCases[] = {
    // The sample meets the contract through both of its entry points, and
    // both see the quotes of the value as sent (the digest is of: say "hi").
    {nullptr,
     {"-f", "Sha256", "-p", "data=say \"hi\"", "-x",
      "f65be999baf4fcd1360777c7c8a0473cefc28df82631cdfaf423f11389ac9a6c"},
     0,
     "Session 2 through callMethod"},
    // Page functions of one session share the session's state.
    {nullptr,
     {"-f", "GetCallCount", "-x", "1", "-f", "GetCallCount", "-x", "2"},
     0,
     "page function GetCallCount: \"2\", as expected"},
    // A refusal that was not asked for is worded as the failure it is.
    {nullptr,
     {"-o", "https://evil.example"},
     1,
     "FAIL  origin check for \"https://evil.example\": \"KTSampleAdapter: origin not allowed\" "
     "refuses an origin that was to be allowed",
     "as expected"},
    {nullptr,
     {"-r", "-o", "https://evil.example"},
     0,
     "PASS  origin check for \"https://evil.example\" refused with \"KTSampleAdapter: origin not "
     "allowed\", as expected"},
    {nullptr, {"-r"}, 1, "a refusal was expected"},
    {nullptr, {"-m", "1.3.0.0"}, 1, "version 1.2.0.0 is below minLibVersion 1.3.0.0"},
    {nullptr, {"-m", "1.2.0.0", "-e", "text"}, 0, "Session 1 through callMethod"},
    // The sample's answer to a call without data is a result code.
    {nullptr, {"-f", "Sha256"}, 1, "page function Sha256 answered the result code 61005"},
    {nullptr, {"-f", "Sha256", "-x", "wrong"}, 1, "expected \"wrong\""},
    {"KTTextOnlyAdapter",
     {"-f", "Ping", "-x", "ok"},
     0,
     "text entry callMethod exported; the service calls it"},
    {"KTTextOnlyAdapter", {"-e", "map"}, 1, "callJsonMapMethod is not exported"},
    {"KTNoEntryAdapter", {}, 1, "neither callJsonMapMethod nor callMethod is exported"},
    {"KTNullUnlockAdapter", {}, 1, "origin check for \"https://localhost\" answered null"},
    {"KTNullVersionAdapter", {}, 1, "version query answered null"},
    {"KTEmptyVersionAdapter", {}, 1, "version query answered the empty text"},
    {"KTBadVersionAdapter", {}, 1, "has another number of fields than minLibVersion 0.0.0.0"},
    // A version answer that ends the session leaves no session for page calls;
    // one that passes keeps it.
    {"KTBadVersionAdapter",
     {"-f", "Ping"},
     1,
     "page functions not called: after this version answer the service ends the session",
     "page function Ping"},
    {"KTErrorVersionAdapter", {"-f", "Ping"}, 1, "page functions not called", "page function Ping"},
    {"KTEmptyVersionAdapter", {"-f", "Ping"}, 1, "page functions not called", "page function Ping"},
    {nullptr,
     {"-m", "1.3.0.0", "-f", "GetCallCount"},
     1,
     "page functions not called",
     "page function GetCallCount"},
    {"KTWordVersionAdapter", {"-f", "Ping"}, 1, "page function Ping", "page functions not called"},
    {"KTWordVersionAdapter", {}, 1, "has the field \"beta\", not a plain number"},
    {"KTErrorVersionAdapter", {}, 1, "version query answered the error code 61907"},
    {"KTLongVersionAdapter", {}, 1, "is longer than 63 characters"},
    {"KTNullPageAdapter", {"-f", "Ping"}, 1, "page function Ping answered null"},
    {"KTCrashAdapter", {"-f", "Ping"}, 1, "the adapter crashed (Segmentation fault) in: page function Ping"},
    {"KTHangAdapter", {"-f", "Ping", "-t", "1"}, 1, "no answer within 1 s in: page function Ping"},
    {"KTUnresolvedAdapter", {}, 1, "unresolved symbol: "},
    {"KTMapWriterAdapter", {"-f", "Ping"}, 1, "the adapter changed the map it was given"},
    // Usage errors.
    {nullptr, {"-e", "both", "-p", "data=x"}, 2, "--param KEY=VALUE follows a --function"},
    {nullptr, {"-t", "0"}, 2, "--timeout takes 1 to 3600 seconds"},
};

TEST_F(AdapterCheck, ReportsEachContractRule)
{
    for (const CheckCase &c : kCases) {
        std::string adapter = c.adapter != nullptr ? fixture(c.adapter) : kSample;
        std::vector<std::string> arguments = c.arguments;
        arguments.push_back(adapter);
        // All rows fail at the same few lines of code, so the trace is what tells which row it
        // was.
        SCOPED_TRACE(adapter + " " + c.fragment);
        ToolRun run = check(arguments);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.fragment), std::string::npos) << run.output;
        // Proves that a step was left out or worded otherwise, which the fragment alone cannot
        // show.
        if (c.absent != nullptr) {
            EXPECT_EQ(run.output.find(c.absent), std::string::npos) << run.output;
        }
    }
}

// Copies the sample to lib/sample.so, so the content is good and just the name breaks the rule.
// The report names folder and file without ".so", hence "lib/sample" in the path table line.
TEST_F(AdapterCheck, SampleUnderAnotherNameFailsTheFileNameRule)
{
    fs::path folder = tempDir / "lib";
    fs::create_directory(folder);
    fs::copy_file(kSample, folder / "sample.so");
    // Calls runTool directly, because the library lies inside tempDir and the emptiness test in
    // check would fail. TMPDIR is the library's own folder here.
    ToolRun run = runTool({(folder / "sample.so").string()}, tempDir / "lib");
    EXPECT_EQ(1, run.exitCode) << run.output;
    EXPECT_NE(run.output.find("FAIL  file name sample.so"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("WARN  path table: no row for lib/sample"), std::string::npos) << run.output;
}

// A missing path table row alone is a WARN and leaves the exit code at 0. The expected text names
// the folder KT, so the fixture folder has to bear that name.
TEST_F(AdapterCheck, FixtureOutsideThePathTableIsOnlyWarned)
{
    ToolRun run = check({fixture("KTTextOnlyAdapter")});
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_NE(run.output.find("WARN  path table: no row for KT/KTTextOnlyAdapter"), std::string::npos)
        << run.output;
}

// The library that cannot be found gives 2, not the 1 of a broken contract. Nothing is created at
// the path, so tempDir stays empty for check.
TEST_F(AdapterCheck, MissingLibraryIsAUsageError)
{
    ToolRun run = check({(tempDir / "none.so").string()});
    EXPECT_EQ(2, run.exitCode);
    EXPECT_NE(run.output.find("No such file or directory"), std::string::npos) << run.output;
}

// Runs without a library, so the help must not depend on one being named.
TEST_F(AdapterCheck, HelpDescribesTheOptions)
{
    ToolRun run = check({"--help"});
    EXPECT_EQ(0, run.exitCode);
    EXPECT_NE(run.output.find("--expect-refusal"), std::string::npos) << run.output;
}

// ---------------------------------------------------------------------------
// --register, --path-id, --install: in an installation of its own, the tool
// copied beside its adapters.d and a library KTMineAdapter in Mine/.
// ---------------------------------------------------------------------------

static const char kMineId[] = "C0FFEE00000000000000000000000001";
// Differs from kMineId in the last digit only. Both are well formed, so a case that is refused
// with one of them is refused for the row it clashes with and not for its form.
static const char kOtherId[] = "C0FFEE00000000000000000000000002";
// Has to equal the PathID of the tool's built-in row for KT/KTSampleAdapter. Two fragments in
// kRegisterCases spell it out again and must change with it.
static const char kSampleId[] = "B9A2A7E26A8B8ECD659F271C9E2C88BC";

static void writeText(const fs::path &path, const std::string &text, mode_t mode = 0644)
{
    FILE *file = fopen(path.c_str(), "w");
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but goes on.
    ASSERT_NE(file, nullptr) << path;
    fputs(text.c_str(), file);
    fclose(file);
    // fopen creates the file subject to the umask, so the mode is set explicitly: under umask 022
    // a wanted 0664 would otherwise come out as 0644.
    chmod(path.c_str(), mode);
}

// The lines of text that are a drop-in row for Mine/KTMineAdapter.
static std::vector<std::string> mineRows(const std::string &text)
{
    std::vector<std::string> rows;
    for (const std::string &line : splitLines(text)) {
        // The name part has 19 characters, so a row has 32 + 19 = 51. The first character outside
        // 0-9 A-F must be the space at 32, which makes all 32 before it hex digits. Lower-case ids
        // and report lines with a label in front are not counted. The length is tested first, so
        // substr(32) never starts past the end.
        if (line.size() == 32 + sizeof(" Mine KTMineAdapter") - 1 &&
            line.find_first_not_of("0123456789ABCDEF") == 32 && line.substr(32) == " Mine KTMineAdapter")
            rows.push_back(line);
    }
    return rows;
}

// One run in the installation and its expected effect on the printed row and on the file, which
// are judged apart: a row with isWritten false is printed while the file stays as it was. Options
// and fragment may contain "@"; file names and contents in dropIns are used as they stand.
struct RegisterCase {
    const char *why;
    std::vector<std::string> options;                         // before the library
    std::vector<std::pair<std::string, std::string>> dropIns; // files in adapters.d beforehand
    int exitCode;
    const char *fragment; // in the report
    const char *row;      // the Mine row printed and in Mine-KTMineAdapter.conf; "" any id; null none
    bool isWritten;       // Mine-KTMineAdapter.conf holds the row afterwards
    const char *library = "Mine/KTMineAdapter.so"; // under the installation
};

// Must stay above kRegisterCases, which copies it: objects of one source file are initialised in
// the order of their definitions.
static const std::string kInstall = "--install=@/adapters.d"; // @: the installation

// clang-format off
static const RegisterCase kRegisterCases[] = {
    {"a new random PathID, printed only", {"--register"}, {}, 0, "(random) is new", "", false},
    {"the PathID given", {"--register", "--path-id", kMineId}, {}, 0, "is new", kMineId, false},
    {"written with --install", {"--register", kInstall}, {}, 0, "wrote @/adapters.d/Mine-KTMineAdapter.conf with mode 0644",
     "", true},
    {"a registered adapter keeps its PathID and its file",
     {"--register", kInstall}, {{"Mine-KTMineAdapter.conf", std::string(kMineId) + " Mine KTMineAdapter\n"}}, 0,
     "registered already, PathID C0FFEE00000000000000000000000001", kMineId, true},
    {"a row in another file is left there",
     {"--register", kInstall}, {{"10-all.conf", std::string(kMineId) + " Mine KTMineAdapter\n"}}, 0,
     "the row comes from another file", kMineId, false},
    {"a malformed PathID", {"--register", "--path-id", "c0ffee"}, {}, 1,
     "is out of form: PathID is not 32 hex digits 0-9 A-F", nullptr, false},
    {"the PathID of a built-in row", {"--register", "--path-id", kSampleId}, {}, 1,
     "PathID B9A2A7E26A8B8ECD659F271C9E2C88BC is already the row of KT/KTSampleAdapter", nullptr, false},
    {"the PathID of another registered row", {"--register", "--path-id", kOtherId, kInstall},
     {{"other.conf", std::string(kOtherId) + " Other KTOtherAdapter\n"}}, 1,
     "is already the row of Other/KTOtherAdapter", nullptr, false},
    {"another PathID than the registered one", {"--register", "--path-id", kOtherId},
     {{"mine.conf", std::string(kMineId) + " Mine KTMineAdapter\n"}}, 1,
     "Mine/KTMineAdapter is already the registered row of PathID C0FFEE00000000000000000000000001", nullptr,
     false},
    {"another adapter's file of the same name", {"--register", kInstall},
     {{"Mine-KTMineAdapter.conf", std::string(kOtherId) + " Other KTOtherAdapter\n"}}, 1,
     "holds the row of Other/KTOtherAdapter, PathID C0FFEE00000000000000000000000002 at line 1: another "
     "adapter's file, not replaced", nullptr, false},
    {"a built-in adapter needs no row", {"--register", kInstall}, {}, 0,
     "KT/KTSampleAdapter is a built-in row, PathID B9A2A7E26A8B8ECD659F271C9E2C88BC", nullptr, false,
     "KT/KTSampleAdapter.so"},
    {"a library elsewhere is warned about", {"--register"}, {}, 0,
     "WARN  the service loads @/Mine/KTMineAdapter.so, another file than the one checked", "", false,
     "elsewhere/Mine/KTMineAdapter.so"},
    {"an adapter that fails a check is not registered", {"--register", kInstall}, {}, 1,
     "not registered: a check failed", nullptr, false, "Mine/KTBadVersionAdapter.so"},
    {"--install without --register", {kInstall}, {}, 2, "--path-id and --install go with --register", nullptr,
     false},
};
// clang-format on

class AdapterRegister : public AdapterCheck {
protected:
    // Builds a small installation: the tool, an empty adapters.d and libraries in Mine, KT and
    // elsewhere/Mine. It is a second folder beside tempDir, so files written by --install do not
    // count as leftovers.
    void SetUp() override
    {
        AdapterCheck::SetUp();
        char pattern[] = "/tmp/adapter-register-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        installation = pattern;
        // mkdtemp makes the folder with mode 0700; this sets the installation to 0755 whatever the
        // umask is.
        fs::permissions(installation, fs::perms(0755));
        tool = installation / "tolvarine-adapter-check";
        // The copy is what ties the tool to this installation: cases without --install still see
        // the rows in the adapters.d beside it.
        fs::copy_file(kTool, tool);
        // create_directory makes one level at a time, so "elsewhere" has to stand before
        // "elsewhere/Mine". The modes are set explicitly because a umask that leaves group write
        // on would make adapters.d a folder the tool refuses.
        for (const char *folder : {"adapters.d", "Mine", "KT", "elsewhere", "elsewhere/Mine"}) {
            fs::create_directory(installation / folder);
            fs::permissions(installation / folder, fs::perms(0755));
        }
        // The sample's code under a name that is not built in: it passes the checks, yet has no
        // row until one is registered.
        fs::copy_file(kSample, installation / "Mine/KTMineAdapter.so");
        fs::copy_file(kSample, installation / "KT/KTSampleAdapter.so");
        fs::copy_file(kSample, installation / "elsewhere/Mine/KTMineAdapter.so");
        // An adapter that fails its version check, for the case in which --register must print and
        // write nothing.
        fs::copy_file(fixture("KTBadVersionAdapter"), installation / "Mine/KTBadVersionAdapter.so");
    }
    void TearDown() override
    {
        // The derived part is taken down first, in the reverse order of SetUp.
        fs::remove_all(installation);
        AdapterCheck::TearDown();
    }

    // text with every '@' replaced by the installation's folder.
    std::string at(const std::string &text) const
    {
        std::string out;
        // With the installation at /tmp/x, "@/adapters.d" becomes "/tmp/x/adapters.d". Every "@"
        // is replaced, so a table text cannot hold a literal one.
        for (char c : text)
            out += c == '@' ? installation.string() : std::string(1, c);
        return out;
    }

    // Like check, but runs the installation's copy of the tool, with "@" filled in in the options
    // and library taken relative to the installation.
    ToolRun registerWith(const std::vector<std::string> &options, const std::string &library)
    {
        std::vector<std::string> arguments;
        for (const std::string &option : options)
            arguments.push_back(at(option));
        arguments.push_back((installation / library).string());
        ToolRun run = runTool(arguments, tempDir, tool.c_str());
        EXPECT_TRUE(fs::is_empty(tempDir)) << "private copies left behind";
        return run;
    }

    fs::path installation;
    fs::path tool;
};

// For each row: resets adapters.d, places the drop-ins, runs the tool, then compares the printed
// row and the file with the table.
TEST_F(AdapterRegister, OptionsTable)
{
    fs::path written = "adapters.d/Mine-KTMineAdapter.conf";
    for (const RegisterCase &c : kRegisterCases) {
        SCOPED_TRACE(c.why);
        // A row written by an earlier case would make KTMineAdapter registered already, so each
        // case starts from an empty folder.
        fs::remove_all(installation / "adapters.d");
        fs::create_directory(installation / "adapters.d");
        fs::permissions(installation / "adapters.d", fs::perms(0755));
        for (const auto &dropIn : c.dropIns)
            writeText(installation / "adapters.d" / dropIn.first, dropIn.second);
        // readText gives "" for a missing file, so the later comparison also covers cases in which
        // no file existed and none with content may appear.
        std::string before = readText((installation / written).string());

        ToolRun run = registerWith(c.options, c.library);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.output;
        EXPECT_NE(run.output.find(at(c.fragment)), std::string::npos) << run.output;
        std::vector<std::string> printed = mineRows(run.output);
        // Null means that no row may be printed, "" one row with whatever id was drawn, and any
        // other text one row with that id.
        if (c.row == nullptr) {
            EXPECT_TRUE(printed.empty()) << run.output;
        } else {
            // Guards printed[0] below. As an ASSERT it ends the whole test, so the table rows
            // after it do not run.
            ASSERT_EQ(1u, printed.size()) << run.output;
            if (c.row[0] != '\0') {
                EXPECT_EQ(std::string(c.row) + " Mine KTMineAdapter", printed[0]);
            }
        }
        std::string after = readText((installation / written).string());
        if (c.isWritten) {
            ASSERT_EQ(1u, mineRows(after).size()) << after;
            // The file must hold the very row that was printed; with a random PathID this is the
            // only way to know what to expect.
            EXPECT_EQ(printed.at(0), mineRows(after)[0]);
            struct stat info;
            ASSERT_EQ(0, stat((installation / written).c_str(), &info));
            // The mask drops the file type bits but keeps the set-id and sticky bits, so an extra
            // one of those fails too.
            EXPECT_EQ(0644u, info.st_mode & 07777);
            EXPECT_EQ(geteuid(), info.st_uid);
        } else {
            EXPECT_EQ(before, after) << "the drop-in file changed";
        }
        // Nothing but drop-in files is left in the folder (no temporary file).
        for (const auto &item : fs::directory_iterator(installation / "adapters.d"))
            EXPECT_NE('.', item.path().filename().string()[0]) << item.path();
    }
}

// Runs the tool three times on one installation: the first registers, the second only checks, the
// third registers again. Each later run relies on the file the first one left.
TEST_F(AdapterRegister, WrittenRowIsReadByTheNextRunAndModeIgnoresTheUmask)
{
    // The tool inherits the umask. A file merely created with 0644 would end up as 0644 & ~0077 =
    // 0600, so the 0644 expected below shows that the mode was set apart from creation.
    mode_t old = umask(0077);
    ToolRun first = registerWith({"--register", kInstall}, "Mine/KTMineAdapter.so");
    // Restored before the first ASSERT, which could otherwise leave the test and keep the strict
    // umask for the tests after it.
    umask(old);
    ASSERT_EQ(0, first.exitCode) << first.output;
    struct stat info;
    ASSERT_EQ(0, stat((installation / "adapters.d/Mine-KTMineAdapter.conf").c_str(), &info));
    EXPECT_EQ(0644u, info.st_mode & 07777);
    // The next check finds the adapter registered, as the service will.
    ToolRun second = registerWith({}, "Mine/KTMineAdapter.so");
    // Guards the [0] below, where the first 32 characters of the row are its PathID.
    ASSERT_EQ(1u, mineRows(first.output).size()) << first.output;
    EXPECT_NE(second.output.find("PASS  path table: Mine/KTMineAdapter, PathID " +
                                 mineRows(first.output)[0].substr(0, 32) + " (registered)"),
              std::string::npos)
        << second.output;
    // Two runs without --path-id never make two rows for one adapter.
    ToolRun third = registerWith({"--register", kInstall}, "Mine/KTMineAdapter.so");
    // The first PathID was random, so an equal row in the third run can only have come from the
    // file.
    EXPECT_EQ(mineRows(first.output), mineRows(third.output)) << third.output;
}

// Each case takes a folder the tool would accept and changes one thing in it. The run must then
// exit with 1, print no row and leave the file as it was.
TEST_F(AdapterRegister, UnsafeInstallFolderOrFileIsRefused)
{
    struct Case {
        const char *why;
        std::function<void(const fs::path &)> prepare;
        const char *fragment;
    } cases[] = {
        {"a group-writable folder", [](const fs::path &folder) { chmod(folder.c_str(), 0775); },
         "adapters.d is writable by group or others: the service ignores such a folder"},
        {"no folder", [](const fs::path &folder) { fs::remove_all(folder); },
         "adapters.d does not exist: the service ignores such a folder"},
        {"a link in place of the file",
         [](const fs::path &folder) {
             // A link to a readable file outside the installation, so that writing through the
             // link would be noticed as well as replacing it.
             fs::create_symlink("/etc/passwd", folder / "Mine-KTMineAdapter.conf");
         },
         "Mine-KTMineAdapter.conf is a symbolic link: not replaced"},
        {"a group-writable file",
         [](const fs::path &folder) {
             // The content is the adapter's own valid row, which leaves the mode 0664 as the one
             // reason to refuse.
             writeText(folder / "Mine-KTMineAdapter.conf", std::string(kMineId) + " Mine KTMineAdapter\n",
                       0664);
         },
         "Mine-KTMineAdapter.conf is writable by group or others: not replaced"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        fs::path folder = installation / "adapters.d";
        // Also works after the "no folder" case, since remove_all accepts a missing path.
        fs::remove_all(folder);
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms(0755));
        c.prepare(folder);
        fs::path file = folder / "Mine-KTMineAdapter.conf";
        // symlink_status does not follow the link, while readText does: the type shows that the
        // link is still a link, and the text that its target is unchanged. Without a folder the
        // type is not_found and the text "", before and after.
        fs::file_type type = fs::symlink_status(file).type();
        std::string before = readText(file.string());
        ToolRun run = registerWith({"--register", kInstall}, "Mine/KTMineAdapter.so");
        EXPECT_EQ(1, run.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.fragment), std::string::npos) << run.output;
        // A refused install must not print a row either, which a user could otherwise take for
        // registered.
        EXPECT_TRUE(mineRows(run.output).empty()) << run.output;
        EXPECT_EQ(type, fs::symlink_status(file).type());
        EXPECT_EQ(before, readText(file.string()));
    }
}

// Points --install at an adapters.d that does not belong to the tool's installation. The tool
// warns about it and still reads the rows there.
TEST_F(AdapterRegister, InstallFolderOfAnotherInstallationIsWarnedAndItsRowsCount)
{
    fs::path other = installation / "elsewhere/adapters.d";
    fs::create_directory(other);
    fs::permissions(other, fs::perms(0755));
    // kMineId is taken only in this other folder; the installation's own adapters.d is empty. The
    // refusal below therefore proves that the rows of the --install folder count.
    writeText(other / "taken.conf", std::string(kMineId) + " Other KTOtherAdapter\n");
    ToolRun run = registerWith({"--register", "--path-id", kMineId, "--install=" + other.string()},
                               "Mine/KTMineAdapter.so");
    // The exit code comes from the taken PathID; the case of a library elsewhere in kRegisterCases
    // shows a warning that leaves it at 0.
    EXPECT_EQ(1, run.exitCode) << run.output;
    EXPECT_NE(run.output.find("is not the folder the service of this installation reads"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("is already the row of Other/KTOtherAdapter"), std::string::npos) << run.output;
}
