// tolvarine-adapter-check run as adapter makers run it: on the sample adapter
// and on fixtures that each break one rule of the contract. Every case runs
// with its own TMPDIR, which must be empty again afterwards, crashes included.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static const char kTool[] = TOLVARINE_BIN_DIR "/tolvarine-adapter-check";
static const char kSample[] = TOLVARINE_BIN_DIR "/KT/KTSampleAdapter.so";

struct ToolRun {
    int exitCode;
    std::string output;
};

// Runs the tool with arguments and TMPDIR = tempDir; stdout and stderr
// together in output. exitCode is -1 when the tool did not exit normally.
static ToolRun runTool(const std::vector<std::string> &arguments, const fs::path &tempDir)
{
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
        setenv("TMPDIR", tempDir.c_str(), 1);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(kTool));
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(kTool, argv.data());
        _exit(127);
    }
    close(pipeEnds[1]);
    char piece[4096];
    ssize_t got = 0;
    while ((got = read(pipeEnds[0], piece, sizeof(piece))) > 0)
        run.output.append(piece, (size_t)got);
    close(pipeEnds[0]);
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}

class AdapterCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/adapter-check-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        tempDir = pattern;
    }
    void TearDown() override { fs::remove_all(tempDir); }

    // Runs the tool and checks that it left nothing in its temporary folder.
    ToolRun check(const std::vector<std::string> &arguments)
    {
        ToolRun run = runTool(arguments, tempDir);
        EXPECT_TRUE(fs::is_empty(tempDir)) << "private copies left behind";
        return run;
    }

    fs::path tempDir;
};

static std::string fixture(const char *name)
{
    return std::string(TOLVARINE_CHECK_FIXTURE_DIR) + "/" + name + ".so";
}

struct CheckCase {
    const char *adapter;               // a fixture's name, or null for the sample
    std::vector<std::string> arguments;
    int exitCode;
    const char *fragment;              // must appear in the report
};

static const CheckCase kCases[] = {
    // The sample meets the contract through both of its entry points, and
    // both see the quotes of the value as sent (the digest is of: say "hi").
    {nullptr, {"-f", "Sha256", "-p", "data=say \"hi\"",
               "-x", "f65be999baf4fcd1360777c7c8a0473cefc28df82631cdfaf423f11389ac9a6c"},
     0, "Session 2 through callMethod"},
    // Page functions of one session share the session's state.
    {nullptr, {"-f", "GetCallCount", "-x", "1", "-f", "GetCallCount", "-x", "2"}, 0,
     "page function GetCallCount: \"2\", as expected"},
    {nullptr, {"-o", "https://evil.example"}, 1,
     "refused with \"KTSampleAdapter: origin not allowed\""},
    {nullptr, {"-r", "-o", "https://evil.example"}, 0, "Result: PASS"},
    {nullptr, {"-r"}, 1, "a refusal was expected"},
    {nullptr, {"-m", "1.3.0.0"}, 1, "version 1.2.0.0 is below minLibVersion 1.3.0.0"},
    {nullptr, {"-m", "1.2.0.0", "-e", "text"}, 0, "Session 1 through callMethod"},
    // The sample's answer to a call without data is a result code.
    {nullptr, {"-f", "Sha256"}, 1, "page function Sha256 answered the result code 61005"},
    {nullptr, {"-f", "Sha256", "-x", "wrong"}, 1, "expected \"wrong\""},
    {"KTTextOnlyAdapter", {"-f", "Ping", "-x", "ok"}, 0,
     "text entry callMethod exported; the service calls it"},
    {"KTTextOnlyAdapter", {"-e", "map"}, 1, "callJsonMapMethod is not exported"},
    {"KTNoEntryAdapter", {}, 1, "neither callJsonMapMethod nor callMethod is exported"},
    {"KTNullUnlockAdapter", {}, 1, "origin check for \"https://localhost\" answered null"},
    {"KTNullVersionAdapter", {}, 1, "version query answered null"},
    {"KTEmptyVersionAdapter", {}, 1, "version query answered the empty text"},
    {"KTBadVersionAdapter", {}, 1, "has another number of fields than minLibVersion 0.0.0.0"},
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
        SCOPED_TRACE(adapter + " " + c.fragment);
        ToolRun run = check(arguments);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.fragment), std::string::npos) << run.output;
    }
}

TEST_F(AdapterCheck, SampleUnderAnotherNameFailsTheFileNameRule)
{
    fs::path folder = tempDir / "lib";
    fs::create_directory(folder);
    fs::copy_file(kSample, folder / "sample.so");
    ToolRun run = runTool({(folder / "sample.so").string()}, tempDir / "lib");
    EXPECT_EQ(1, run.exitCode) << run.output;
    EXPECT_NE(run.output.find("FAIL  file name sample.so"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("WARN  path table: no row for lib/sample"), std::string::npos)
        << run.output;
}

TEST_F(AdapterCheck, FixtureOutsideThePathTableIsOnlyWarned)
{
    ToolRun run = check({fixture("KTTextOnlyAdapter")});
    EXPECT_EQ(0, run.exitCode) << run.output;
    EXPECT_NE(run.output.find("WARN  path table: no row for KT/KTTextOnlyAdapter"),
              std::string::npos) << run.output;
}

TEST_F(AdapterCheck, MissingLibraryIsAUsageError)
{
    ToolRun run = check({(tempDir / "none.so").string()});
    EXPECT_EQ(2, run.exitCode);
    EXPECT_NE(run.output.find("No such file or directory"), std::string::npos) << run.output;
}

TEST_F(AdapterCheck, HelpDescribesTheOptions)
{
    ToolRun run = check({"--help"});
    EXPECT_EQ(0, run.exitCode);
    EXPECT_NE(run.output.find("--expect-refusal"), std::string::npos) << run.output;
}
