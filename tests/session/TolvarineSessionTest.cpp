/*
 * Drives the session dispatcher from outside: each test builds a request as key and value pairs,
 * sends it with an origin, and checks the answer, the captured console lines, the folder of
 * private adapter copies and the log the test adapter writes. The test adapter counts the page
 * calls of its instance, so a number tells whether a request met a running session or a new one.
 * Init has to come before the first request and Final ends what is open; the fixtures do both. To
 * hold a call inside the adapter, tests wait for a file ending in .entered and later write one
 * ending in .go. Later sections run the sample adapter, the choice of the session to evict, and
 * adapters in host processes.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "session/TolvarineAdapter.h"
#include "session/TolvarineQueue.h"
#include "session/TolvarineSession.h"
#include "util/Tool.h"
#include "value/TolvarineValue.h"

// The usual origin of a request. A session belongs to the origin that opened it, so tests of that
// rule pass another one explicitly.
static const char kOrigin[] = "https://localhost";
// Path ids as the built-in table holds them. The first leads to the adapter with the text entry,
// the second to the sample adapter, without folder or component in the request.
static const char kTextAdapterPathId[] = "EDAD8E5F2FDE233758B0DEE5AFCF57FD";
static const char kSamplePathId[] = "B9A2A7E26A8B8ECD659F271C9E2C88BC";

// Sets key to value in params, replacing an earlier value.
static Params with(Params params, const std::string &key, const std::string &value)
{
    // The parameters come in by value, so the caller's set stays as it was and one base can serve
    // many cases. A replaced value keeps its place in the order, which matters where a test
    // compares the whole JSON text.
    for (auto &param : params) {
        if (param.first == key) {
            param.second = value;
            return params;
        }
    }
    params.push_back({key, value});
    return params;
}

// The service's version with its last field one higher: a service just too
// old for the page.
static std::string nextVersion()
{
    std::string version = TOLVARINE_VERSION;
    // Only the part after the last dot is counted up, as a number and not as text: a last field of
    // 9 becomes 10. The result differs from the service's version by the smallest step there is,
    // which tests the comparison right at its edge.
    size_t dot = version.rfind('.');
    return version.substr(0, dot + 1) + std::to_string(std::stoul(version.substr(dot + 1)) + 1);
}

static Params without(Params params, const std::string &key)
{
    // Works on a copy too. A key that is not there leaves the set unchanged.
    std::erase_if(params, [&](const auto &param) { return param.first == key; });
    return params;
}

// A page function for the map-entry test adapter, in check-location mode.
static Params call(const std::string &sessionId, const std::string &function)
{
    // The request spells the key SessionId while the answer to a new session spells it SessionID.
    // With an empty id the key is left out altogether, and the service then draws an id itself.
    Params params = {{"LibDir", "KT"}, {"ComName", "KTTestAdapter"}, {"minServerVersion", "1.0.0.0"}};
    if (!sessionId.empty())
        params.push_back({"SessionId", sessionId});
    params.push_back({"FunctionName", function});
    return params;
}

// A thread that sends params through the process's dispatcher and drops
// the answer (a call that holds its session's turn while the test looks on).
static std::thread processOnThread(const Params &params)
{
    // The text is built before the thread starts and copied into it, so the caller's parameters
    // may go away meanwhile. The caller has to join the thread; destroying a std::thread that is
    // still joinable ends the program.
    std::string json = toJson(params);
    return std::thread([json] {
        TolvarineJsonMap *map = getTolvarineJsonMap(json.c_str());
        // Both the request map and the answer belong to the caller and have to be freed here.
        // Freeing the answer does not touch the request.
        freeTolvarineJsonMap(TolvarineSession_Process(map, kOrigin));
        freeTolvarineJsonMap(map);
    });
}

// A store of value on channel by session, for the origins of domainList.
static Params storeValue(const std::string &sessionId, const std::string &channel,
                         const std::string &domainList, const std::string &value)
{
    // The names are added from the inside out: channel, domain_list, then value. No timeout is
    // set, so a case that needs one adds it on top.
    return with(
        with(with(call(sessionId, "setTolvarineValue"), "channel", channel), "domain_list", domainList),
        "value", value);
}

// Whether the process has path mapped (a loaded library file).
static bool isMapped(const std::string &path)
{
    // Deleting a library's file does not unload it, so a look at the folder cannot tell whether
    // dlclose did its work. The process's own memory map can.
    return readText("/proc/self/maps").find(path) != std::string::npos;
}

// Gives each test an installed folder with two adapters, a copy folder and a running dispatcher.
// The dispatcher is one for the whole process, so a test that skipped the end would pass its
// sessions on to the next.
class SessionTest : public ::testing::Test {
protected:
    std::string root;
    std::string execDir;
    std::string copyDir;
    std::string adapterLog;

    void SetUp() override
    {
        // The copy folder is only named here and not created, because Init has to make it with the
        // right mode. The log's path reaches the adapter through the environment, since the
        // adapter is a separate library without access to the fixture.
        useTestLogProfile();
        root = makeTempDir();
        ASSERT_FALSE(root.empty());
        execDir = root + "/exec";
        copyDir = root + "/copy";
        ASSERT_EQ(0, mkdir(execDir.c_str(), 0700));
        ASSERT_EQ(0, mkdir((execDir + "/KT").c_str(), 0700));
        installAdapter("KTTestAdapter");
        installAdapter("KTTestTextAdapter");
        adapterLog = root + "/adapter.log";
        setenv("TOLVARINE_TEST_ADAPTER_LOG", adapterLog.c_str(), 1);
        init(copyDir, execDir);
    }

    void TearDown() override
    {
        // Order counts here. Memory failures are switched off first so that the ending itself runs
        // normally, then the sessions end while their files still exist, and the tree goes last.
        setNewMemFailAt(0);
        finish();
        TolvarineSession_setRandomSource(nullptr);
        unsetenv("TOLVARINE_TEST_ADAPTER_LOG");
        removeTree(root);
    }

    void installAdapter(const std::string &name, const std::string &as = "")
    {
        // A second name lets a test library stand in under the component name of another adapter
        // in the path table. That is how a library without entry points gets past the table check.
        std::string target = execDir + "/KT/" + (as.empty() ? name : as) + ".so";
        ASSERT_TRUE(copyFile(std::string(TOLVARINE_TEST_ADAPTER_DIR) + "/" + name + ".so", target));
    }

    std::string init(const std::string &copy, const std::string &exec)
    {
        // A captureless lambda is all the capture function accepts, so both paths travel in a
        // local struct through the context pointer. The struct outlives the call because the
        // capture ends before the function returns.
        struct Paths {
            std::string copy, exec;
        } paths = {copy, exec};
        return captureOutput(
            [](void *context) {
                Paths *paths = static_cast<Paths *>(context);
                TolvarineSession_Init(paths->copy.c_str(), paths->exec.c_str());
            },
            &paths);
    }

    std::string finish()
    {
        // Returns what the final routine printed, for tests that check its lines. Calling it twice
        // is allowed; several tests end the dispatcher themselves and TearDown does so once more.
        return captureOutput([](void *) { TolvarineSession_Final(); }, nullptr);
    }

    Reply send(const Params &params, const std::string &origin = kOrigin)
    {
        return sendRequest(params, origin);
    }
};

TEST_F(SessionTest, NewSessionGetsIdAndItsIdReachesTheSameInstance)
{
    // A request without an id opens a session, and only that first answer carries the new id and
    // the service's version. The second request sends the id back, gets 2 from the same instance,
    // and prints no line about a copy, so nothing was loaded again.
    Reply first = send(call("", "Count"));
    ASSERT_TRUE(first.hasMap);
    std::string id = first.get("SessionID");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-Z]{8}_SID"))) << id;
    EXPECT_EQ("1", first.get("result"));
    EXPECT_EQ(TOLVARINE_VERSION, first.get("ServerVersion"));
    EXPECT_EQ("2.5.0.1", first.get("LibVersion"));
    EXPECT_EQ(1, first.countLines("Generate new session id"));
    EXPECT_EQ(1, first.countLines("Json map init: Active"));

    Reply second = send(call(id, "Count"));
    EXPECT_EQ("2", second.get("result"));
    EXPECT_FALSE(second.has("SessionID"));
    EXPECT_FALSE(second.has("ServerVersion"));
    EXPECT_EQ(1, second.countLines("Find the loaded adapter"));
    EXPECT_EQ(0, second.countLines("Copy adapter"));
}

// The first id opens the session, the second one is used afterwards to reach it, and the copy name
// shows what is left of the id in a file name.
struct IdCase {
    const char *reason;
    std::string createId;
    std::string laterId;
    std::string copyName;
};

TEST_F(SessionTest, SessionIdForms)
{
    const std::string longId(70, 'L');
    // A later id need not be equal: xxabcyy contains abc and so reaches that session. An id of 70
    // characters is stored with 63, and the first 63 find it again. In a$c-like ids the slash and
    // the dollar stay in the id itself but are dropped from the file name.
    const IdCase cases[] = {
        {"unknown id opens a session under it", "page-7", "page-7", "KTTestAdapter-page-7.so"},
        {"an id inside the request's id", "abc", "xxabcyy", "KTTestAdapter-abc.so"},
        {"cut to 63 characters", longId, longId.substr(0, 63),
         "KTTestAdapter-" + longId.substr(0, 63) + ".so"},
        {"slash and dollar leave the copy name", "a/b$c", "a/b$c", "KTTestAdapter-abc.so"},
    };
    for (const IdCase &c : cases) {
        SCOPED_TRACE(c.reason);
        Reply first = send(call(c.createId, "Count"));
        EXPECT_EQ("1", first.get("result"));
        EXPECT_FALSE(first.has("SessionID"));
        EXPECT_EQ(1, first.countLines("] Session id: " + c.createId.substr(0, 63) + "\n"));
        EXPECT_EQ(std::vector<std::string>{c.copyName}, listDir(copyDir));
        Reply where = send(call(c.laterId, "Where"));
        EXPECT_EQ(copyDir + "/" + c.copyName, where.get("result"));
        // The answer is 3 because every page call counts: the opening Count is the first, Where
        // the second and this one the third. A new session would have answered 1.
        EXPECT_EQ("3", send(call(c.laterId, "Count")).get("result"));
        send(call(c.laterId, "TolvarineForceRelease"));
        // The next case expects exactly one file in the folder, so this session's copy must be
        // gone before it starts.
        EXPECT_TRUE(listDir(copyDir).empty());
    }
}

TEST_F(SessionTest, FullTableEvictsTheEarliestCreatedSession)
{
    // The underscore at the end keeps the ids apart. Without it s1 would lie inside s10, and the
    // rule that a session's id may be part of the request's id would send both to one session.
    for (int i = 0; i < SESSION_SLOT_COUNT; i++)
        ASSERT_EQ("1", send(call("s" + std::to_string(i) + "_", "Count")).get("result"));
    // The first session is the one used last, yet it is the one to go.
    EXPECT_EQ("2", send(call("s0_", "Count")).get("result"));

    Reply extra = send(call("extra", "Count"));
    EXPECT_EQ("1", extra.get("result"));
    EXPECT_EQ(1, extra.countLines("Tolvarine slot is full, release the oldest one"));
    EXPECT_EQ(1, extra.countLines("Release Session id: s0_"));
    EXPECT_EQ(1, extra.countLines("Session index: 0"));
    EXPECT_EQ(SESSION_SLOT_COUNT, (int)listDir(copyDir).size());

    // Both answers are 2, so the eviction touched neither the neighbour nor the newcomer. Sending
    // s0_ again opens a session, because its old one is gone, and now s1_ is the earliest created.
    EXPECT_EQ("2", send(call("s1_", "Count")).get("result"));
    EXPECT_EQ("2", send(call("extra", "Count")).get("result"));
    Reply again = send(call("s0_", "Count")); // a new session, evicting s1_
    EXPECT_EQ("1", again.get("result"));
    EXPECT_EQ(1, again.countLines("Release Session id: s1_"));

    std::string output = finish();
    Reply lines;
    lines.output = output;
    EXPECT_EQ(SESSION_SLOT_COUNT, lines.countLines("Release Session id: "));
    // -1 means that no session is in the table. Several tests use it together with the empty copy
    // folder as proof that a session left nothing behind.
    EXPECT_EQ(-1, TolvarineQueue_getQueue());
    EXPECT_TRUE(listDir(copyDir).empty());
}

TEST_F(SessionTest, ReleaseFunctionsEndTheSession)
{
    // Three names end a session, in any letter case. Each round opens a session, releases it, and
    // reads the adapter's log to see that the notice arrived with the origin and the number of
    // page calls made, here 1.
    for (const char *name : {"TolvarineRelease", "TolvarineClose", "TolvarineForceRelease",
                             "tolvarinerelease", "TOLVARINECLOSE", "tolvarineFORCErelease"}) {
        SCOPED_TRACE(name);
        // The adapter appends to this log at every release, and the round before ended with one.
        // Removing it lets the comparison below ask for the exact text.
        unlink(adapterLog.c_str());
        ASSERT_EQ("1", send(call("r1", "Count")).get("result"));
        Reply release = send(call("r1", name));
        ASSERT_TRUE(release.hasMap);
        EXPECT_TRUE(release.units.empty());
        EXPECT_EQ(1, release.countLines("Release session index: 0"));
        EXPECT_EQ(1, release.countLines("Release adapter state: Success"));
        EXPECT_EQ(1, release.countLines("Delete adapter state: Success"));
        EXPECT_EQ("release https://localhost 1\n", readText(adapterLog));
        EXPECT_TRUE(listDir(copyDir).empty());
        // Shows that the session really is gone: with the same id the count starts at 1. The
        // forced release after it leaves an empty table for the next name.
        EXPECT_EQ("1", send(call("r1", "Count")).get("result")); // a new session
        send(call("r1", "TolvarineForceRelease"));
    }
}

TEST_F(SessionTest, NothingOpensAfterTheFinalRoutine)
{
    ASSERT_EQ("1", send(call("f1", "Count")).get("result"));
    Reply final;
    final.output = finish();
    EXPECT_EQ(1, final.countLines("Release session index: 0"));
    EXPECT_EQ("release https://localhost 1\n", readText(adapterLog));

    // The known id, a new id and a request without one are all refused alike. The last is the one
    // that could go wrong most easily, as an id is normally drawn and put into the answer before
    // the session is opened.
    for (const char *id : {"f1", "f2", ""}) {
        SCOPED_TRACE(id);
        Reply late = send(call(id, "Count"));
        // Answered with the stopping code alone: no id for a session that
        // will never be, no versions.
        ASSERT_TRUE(late.hasMap);
        EXPECT_EQ("61909", late.get("result"));
        EXPECT_EQ(1u, late.units.size());
        EXPECT_FALSE(late.has("SessionID"));
        EXPECT_EQ(1, late.countLines("TolvarineSession closing: Refuse new session"));
        EXPECT_EQ(0, late.countLines("Copy adapter"));
    }
    EXPECT_TRUE(listDir(copyDir).empty());
    // Still a single line in the log: the late requests reached no adapter, and the session that
    // ended got no second notice.
    EXPECT_EQ("release https://localhost 1\n", readText(adapterLog));

    init(copyDir, execDir); // a new start opens sessions again
    EXPECT_EQ("1", send(call("f1", "Count")).get("result"));
}

TEST_F(SessionTest, ReleaseOfUnknownSessionLoadsNothing)
{
    // Releasing something that is not there is no error. With an id the answer is a map without
    // entries; without one it holds just the id drawn for the request, though no session is opened
    // under it.
    for (const char *name : {"TolvarineRelease", "TolvarineClose", "TolvarineForceRelease"}) {
        SCOPED_TRACE(name);
        Reply named = send(call("nobody", name));
        ASSERT_TRUE(named.hasMap);
        EXPECT_TRUE(named.units.empty());
        EXPECT_EQ(1, named.countLines("No specific adapter to release"));
        EXPECT_EQ(0, named.countLines("Copy adapter"));

        Reply unnamed = send(call("", name));
        EXPECT_EQ(1u, unnamed.units.size());
        EXPECT_TRUE(unnamed.has("SessionID"));
    }
    EXPECT_TRUE(listDir(copyDir).empty());
    EXPECT_EQ(-1, TolvarineQueue_getQueue());
}

struct ModeCase {
    const char *mode; // null: no TolvarineMode key
    bool isBrowser;
};

TEST_F(SessionTest, EchoOnNewSessionSetsBrowserMode)
{
    // The value is read loosely: true or a number 1 at the start, even with text after it,
    // switches the mode on, while 2 does not. Only the echo that opens the session sets it.
    const ModeCase cases[] = {
        {"1", true}, {"true", true}, {"1x", true}, {"0", false}, {"2", false}, {nullptr, false},
    };
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.mode != nullptr ? c.mode : "(absent)");
        Params echo = call("b1", "TolvarineEcho");
        if (c.mode != nullptr)
            echo = with(echo, "TolvarineMode", c.mode);
        Reply first = send(echo);
        EXPECT_EQ("0", first.get("result"));
        EXPECT_EQ(TOLVARINE_VERSION, first.get("ServerVersion"));
        EXPECT_EQ("2.5.0.1", first.get("LibVersion"));
        EXPECT_FALSE(first.has("InstallerVersion"));

        // In browser mode the page's two ordinary releases leave the session alone, and its copy
        // stays in the folder. Without the mode the first release already ends it. The forced
        // release works in both cases.
        Reply release = send(call("b1", "TolvarineRelease"));
        EXPECT_EQ(c.isBrowser ? 1 : 0, release.countLines("[Browser mode] Skip release process"));
        EXPECT_EQ(c.isBrowser, !listDir(copyDir).empty());
        send(call("b1", "TolvarineClose"));
        EXPECT_EQ(c.isBrowser, !listDir(copyDir).empty());

        send(call("b1", "TolvarineForceRelease"));
        EXPECT_TRUE(listDir(copyDir).empty());
    }
}

TEST_F(SessionTest, EchoOnExistingSessionReportsStoredVersions)
{
    writeText(execDir + "/KTVersion.txt", TOLVARINE_VERSION "\n");
    Reply first = send(with(call("e1", "Count"), "InstallerName", "KT"));
    EXPECT_EQ(TOLVARINE_VERSION "\n", first.get("InstallerVersion"));
    // The file is changed after the session has opened, and the echoes below still report the old
    // version. The value is kept with the session and not read again for each echo.
    writeText(execDir + "/KTVersion.txt", "9.9.9.9\n"); // read once, at the start

    for (const char *name : {"TolvarineEcho", "Echo", "tolvarineecho", "ECHO"}) {
        SCOPED_TRACE(name);
        // The mode is logged on every echo, also on an existing session, but it has no effect
        // there; the ordinary release after the loop ends the session.
        Reply echo = send(with(call("e1", name), "TolvarineMode", "1"));
        EXPECT_EQ("0", echo.get("result"));
        EXPECT_EQ(TOLVARINE_VERSION, echo.get("ServerVersion"));
        EXPECT_EQ("2.5.0.1", echo.get("LibVersion"));
        EXPECT_EQ(TOLVARINE_VERSION "\n", echo.get("InstallerVersion"));
        EXPECT_EQ(1, echo.countLines("Browser mode: Active"));
    }
    // A later echo does not set the browser mode.
    send(call("e1", "TolvarineRelease"));
    EXPECT_TRUE(listDir(copyDir).empty());

    // Without an installer version the echo leaves the key out.
    send(call("e2", "Count"));
    EXPECT_FALSE(send(call("e2", "Echo")).has("InstallerVersion"));
}

TEST_F(SessionTest, EchoNamesIgnoreCaseOnNewSessions)
{
    for (const char *name : {"TolvarineEcho", "tolvarineecho", "TOLVARINEECHO", "Echo", "eCHO"}) {
        SCOPED_TRACE(name);
        Reply echo = send(call("", name));
        // An echo is answered by the service itself, so no line with a component result appears.
        // The adapter is loaded all the same, as its version is part of the answer.
        EXPECT_EQ("0", echo.get("result"));
        EXPECT_EQ("2.5.0.1", echo.get("LibVersion"));
        EXPECT_EQ(0, echo.countLines("Component result"));
        send(call(echo.get("SessionID"), "TolvarineForceRelease"));
    }
    // A near name is the adapter's.
    EXPECT_EQ("map:TolvarineEcho2", send(call("", "TolvarineEcho2")).get("result"));
}

// The prefix tells which adapter answered: the one with the map entry starts its reply with map:
// and the one with the text entry with json:. The pairs give lines of output and how often each
// must appear.
struct ChoiceCase {
    const char *reason;
    Params params;
    std::string resultPrefix;
    std::vector<std::pair<std::string, int>> lines;
};

TEST_F(SessionTest, ChoosingTheAdapter)
{
    const Params base = {{"minServerVersion", "1.0.0.0"}, {"SessionId", "c1"}, {"FunctionName", "Probe"}};
    // In the first case the path id leads to one adapter while folder and component name the
    // other, so the prefix shows that the id wins. An unknown id does not end the search: the pair
    // is then tried. The last case fails 21 comparisons where a pair outside the table fails 28,
    // so the search stops at the match.
    const ChoiceCase cases[] = {
        {"a path id in the table overrides LibDir and ComName",
         with(with(with(base, "PathID", "14e60165306cfe50400986198004f29c"), "LibDir", "KT"), "ComName",
              "KTTestTextAdapter"),
         "map:Probe",
         {{"Path id mode: Active", 1}, {"Path table compare", 0}, {"Adapter name: KTTestTextAdapter", 1}}},
        {"a path id alone",
         with(base, "PathID", kTextAdapterPathId),
         "json:",
         {{"Json string init: Active", 1}, {"Path id check location mode", 0}}},
        {"an unknown path id falls back to the pair",
         with(with(with(base, "PathID", "00000000000000000000000000000000"), "LibDir", "KT"), "ComName",
              "KTTestTextAdapter"),
         "json:",
         {{"Path id mode: Active", 1},
          {"Path id check location mode", 0},
          {"Path table compare: Success", 1}}},
        {"check-location mode",
         with(with(base, "LibDir", "KT"), "ComName", "KTTestAdapter"),
         "map:Probe",
         {{"Path id check location mode: Active", 1}, {"Path table compare: Fail", 21}}},
    };
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.reason);
        Reply reply = send(c.params);
        EXPECT_EQ(0u, reply.get("result").rfind(c.resultPrefix, 0)) << reply.get("result");
        for (const auto &[line, count] : c.lines)
            EXPECT_EQ(count, reply.countLines(line)) << line;
        // All cases use one session id, so each session has to end before the next case may choose
        // an adapter afresh.
        send(with(base, "FunctionName", "TolvarineForceRelease"));
        EXPECT_TRUE(listDir(copyDir).empty());
    }
}

TEST_F(SessionTest, AdaptersOutsideThePathTableAreRefused)
{
    const Params base = {{"minServerVersion", "1.0.0.0"}, {"FunctionName", "Probe"}};
    // The table is a closed list: a pair not in it is refused with 61009 before any file is
    // touched. The slash in ../KT is taken out first, which turns it into ..KT, and that folder is
    // not in the table either.
    const ChoiceCase cases[] = {
        {"no path information at all",
         base,
         "61009",
         {{"Path table compare: Fail", 28}, {"Out of path table connection: Reject", 1}, {"No specific", 0}}},
        {"the file name is not the component",
         with(with(base, "LibDir", "KT"), "ComName", "KTTestAdapter.so"),
         "61009",
         {{"Path table compare: Fail", 28}}},
        {"a folder outside the service's",
         with(with(base, "LibDir", "../KT"), "ComName", "KTTestAdapter"),
         "61009",
         {{"Adapter folder: ..KT", 1}, {"Out of path table connection: Reject", 1}}},
        {"an unknown path id without a pair",
         with(base, "PathID", "00000000000000000000000000000000"),
         "61009",
         {{"Path id check location mode", 0}, {"Out of path table connection: Reject", 1}}},
    };
    for (const ChoiceCase &c : cases) {
        SCOPED_TRACE(c.reason);
        Reply reply = send(c.params);
        EXPECT_EQ(c.resultPrefix, reply.get("result"));
        // A refused request had been given an id already. The answer keeps only the code, so the
        // page cannot take the id for a session.
        EXPECT_EQ(1u, reply.units.size()) << "the reset drops SessionID";
        for (const auto &[line, count] : c.lines)
            EXPECT_EQ(count, reply.countLines(line)) << line;
        EXPECT_EQ(0, reply.countLines("Session index"));
    }
    EXPECT_EQ(-1, TolvarineQueue_getQueue());
}

struct LoadCase {
    const char *reason;
    const char *installedContent; // null: nothing installed; "" the no-entry library
    std::string result;
    std::vector<std::pair<std::string, int>> lines;
};

TEST_F(SessionTest, AdaptersThatCannotServeAreReleased)
{
    // Three stages of loading fail in turn. Without an installed file the copy fails; with a text
    // file the copy works but loading does not; with a library that has no entry points loading
    // works and looking up the entries does not. The first two give 61902, the third 61906. The
    // component is one from the path table, otherwise the answer would be 61009.
    const LoadCase cases[] = {
        {"no installed file",
         nullptr,
         "61902",
         {{"Copy adapter state: Fail", 1},
          {"Adapter not installed: " + execDir + "/KT/KTCertAdapter.so", 1},
          {"Origin adpater: Not Exist", 1},
          {"Copied adpater: Not Exist", 1},
          {"Adapter load error reason: Adapter not installed", 1}}},
        {"a file that is no library",
         "not a shared library",
         "61902",
         {{"Copy adapter state: Success", 1},
          {"Copied adapter: Inactive", 1},
          {"Origin adapter: Inactive", 1},
          {"Origin adpater: Exist", 1},
          {"Adapter not installed", 0},
          {"Adapter load error reason: ", 1}}},
        {"a library without entry points",
         "",
         "61906",
         {{"Copied adapter: Active", 1},
          {"[Warning] [Warning] ", 2},
          {"Json string callMethod: Inactive", 1},
          {"Json map callMethod: Inactive", 1},
          {"All callMethod load fail", 1},
          {"Delete adapter state: Success", 1}}},
    };
    const std::string installed = execDir + "/KT/KTCertAdapter.so";
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.reason);
        unlink(installed.c_str());
        if (c.installedContent != nullptr && c.installedContent[0] != '\0')
            writeText(installed, c.installedContent);
        else if (c.installedContent != nullptr)
            installAdapter("KTNoEntryAdapter", "KTCertAdapter");
        Reply reply =
            send(with(with(call("l1", "Count"), "ComName", "KTCertAdapter"), "InstallerName", "KT"));
        EXPECT_EQ(c.result, reply.get("result"));
        EXPECT_EQ(1u, reply.units.size());
        for (const auto &[line, count] : c.lines)
            EXPECT_EQ(count, reply.countLines(line)) << line;
        // A session that fails its loading never took a slot.
        EXPECT_EQ(0, reply.countLines("Release session index: "));
        EXPECT_EQ(0, reply.countLines("Session index: "));
        EXPECT_TRUE(listDir(copyDir).empty()) << "no copy is left behind";
        EXPECT_EQ(-1, TolvarineQueue_getQueue());
        // Clean-up may delete the session's copy but not the installed file, which has to be there
        // afterwards exactly when the test had put it there.
        EXPECT_EQ(c.installedContent != nullptr, isPath(installed));
    }
}

TEST_F(SessionTest, TextEntryAdapterReceivesJsonText)
{
    Params probe = with(with(call("t1", "Probe"), "ComName", "KTTestTextAdapter"), "extra", "x y");
    Reply reply = send(probe);
    // The adapter gets the request as one JSON text with all its keys, extra included, in the
    // order they were sent. Comparing the whole text shows that none was dropped or rewritten.
    EXPECT_EQ("json:" + toJson(probe), reply.get("result"));
    EXPECT_EQ("3.0.0.0", reply.get("LibVersion"));
    EXPECT_EQ(1, reply.countLines("Json string init: Active"));
    EXPECT_EQ(1, reply.countLines("Json map callMethod: Inactive"));
    EXPECT_EQ(1, reply.countLines("[Warning] [Warning] "));

    // The adapter remembers the text of the origin check it got when the session opened. That call
    // is not a page function: it goes through the same entry with a function index of -2 and the
    // origin under url.
    Reply unlock = send(with(call("t1", "LastUnlock"), "ComName", "KTTestTextAdapter"));
    EXPECT_EQ("{\"AdapterJsonKeyCheck\": \"true\", \"functionname\": \"Tolvarine_Unlock\", "
              "\"TolvarineFunctionIndex\": \"-2\", \"url\": \"https://localhost\"}",
              unlock.get("result"));
}

TEST_F(SessionTest, PrivateCopyLivesAsLongAsTheSession)
{
    Reply where = send(call("p1", "Where"));
    std::string copy = copyDir + "/KTTestAdapter-p1.so";
    EXPECT_EQ(copy, where.get("result"));
    EXPECT_EQ(1, where.countLines("Copied adapter: Active"));
    EXPECT_TRUE(isPath(copy));
    EXPECT_TRUE(isMapped(copy));

    // Two sessions of one adapter keep separate state.
    EXPECT_EQ("2", send(call("p1", "Count")).get("result"));
    EXPECT_EQ("1", send(call("p2", "Count")).get("result"));
    EXPECT_EQ("3", send(call("p1", "Count")).get("result"));

    send(call("p1", "TolvarineForceRelease"));
    EXPECT_FALSE(isPath(copy));
    // The file and the mapping are checked separately, since a deleted file can stay mapped for as
    // long as a handle is open.
    EXPECT_FALSE(isMapped(copy));
    EXPECT_EQ(std::vector<std::string>{"KTTestAdapter-p2.so"}, listDir(copyDir));
    finish();
    EXPECT_TRUE(listDir(copyDir).empty());
    EXPECT_TRUE(isPath(execDir + "/KT/KTTestAdapter.so"));
}

struct HideCase {
    const char *hide; // null: no hide_result key
    const char *function;
    std::string logged;
};

TEST_F(SessionTest, HideResultMasksOnlyTheLog)
{
    // The mask has one asterisk for each byte of the answer: 6 for s3cret, and 8 + 1 + 8 = 17 for
    // the two lines with their line feed. An answer with a line feed is printed below its heading
    // instead of beside it. The page gets the real answer in every case.
    const HideCase cases[] = {
        {"true", "Arg", " Component result: ******\n"},
        {"TRUE", "Arg", " Component result: ******\n"},
        {"false", "Arg", " Component result: s3cret\n"},
        {nullptr, "Arg", " Component result: s3cret\n"},
        {"true", "Lines", " Component result:\n*****************\n"}, // the answer's line feed
        {nullptr, "Lines", " Component result:\nline one\nline two\n"},
    };
    send(call("h1", "Count"));
    for (const HideCase &c : cases) {
        SCOPED_TRACE(std::string(c.function) + " " + (c.hide != nullptr ? c.hide : "(absent)"));
        Params params = with(call("h1", c.function), "arg", "s3cret");
        if (c.hide != nullptr)
            params = with(params, "hide_result", c.hide);
        Reply reply = send(params);
        EXPECT_NE(std::string::npos, reply.output.find(c.logged)) << reply.output;
        EXPECT_EQ(std::string(c.function) == "Arg" ? "s3cret" : "line one\nline two", reply.get("result"));
    }
}

// The origin doubles as a switch for the test adapter: what follows #ver= becomes the version it
// reports, and certain hosts make its origin check fail. One library thus covers all outcomes.
struct CheckCase {
    const char *reason;
    std::string origin;
    Params params;
    const char *result; // null: no result key
    std::vector<std::pair<std::string, int>> lines;
};

TEST_F(SessionTest, NewSessionChecks)
{
    const Params base = call("v1", "Count");
    // An adapter can put an error code where its version belongs. A leading number such as 61234
    // or 61999 goes to the page as it is, but 62000 is taken for a version, too old, and gives
    // 61204. An empty or null version ends the request without a result.
    const CheckCase cases[] = {
        {"passes", kOrigin, base, "1", {{"Unlock: Success", 1}, {"Verify adapter version: Pass", 1}}},
        {"no minServerVersion",
         kOrigin,
         without(base, "minServerVersion"),
         "61203",
         {{"[Warning] Mini server version: \n", 1}, {"Verify server version: Fail", 1}}},
        {"server too old", kOrigin, with(base, "minServerVersion", nextVersion()), "61203", {}},
        {"server exactly", kOrigin, with(base, "minServerVersion", TOLVARINE_VERSION), "1", {}},
        {"adapter too old",
         kOrigin,
         with(base, "minLibVersion", "9.0.0.0"),
         "61204",
         {{"Verify adapter version: Fail", 1}, {"Real adapter version: 2.5.0.1", 1}}},
        {"adapter exactly", kOrigin, with(base, "minLibVersion", "2.5.0.1"), "1", {}},
        {"three fields against the default", "https://localhost#ver=1.2.3", base, "61204", {}},
        {"leading number outside the error range",
         "https://localhost#ver=7.0.1",
         with(base, "minLibVersion", "1.0.0"),
         "1",
         {{"Extract component version: Success", 1}}},
        {"adapter error code",
         "https://localhost#ver=61234",
         base,
         "61234",
         {{"Parse component version error: 61234", 1}}},
        {"error code with trailing text", "https://localhost#ver=61999x", base, "61999", {}},
        {"just outside the error range", "https://localhost#ver=62000", base, "61204", {}},
        {"empty version", "https://localhost#ver=", base, nullptr, {{"Init adapter: Fail", 1}}},
        {"null version", "https://localhost/null-version", base, nullptr, {{"Init adapter: Fail", 1}}},
        {"origin refused",
         "https://refuse.test",
         base,
         "Refused by KTTestAdapter",
         {{"Unlock result: Refused by KTTestAdapter", 1}}},
        {"null origin answer", "https://null-unlock.test", base, "", {{"Unlock result: ", 1}}},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.reason);
        Reply reply = send(c.params, c.origin);
        // Even a failed check gives the page a map; only its content differs. The loop tells a map
        // without entries from one that holds a result.
        ASSERT_TRUE(reply.hasMap);
        if (c.result == nullptr) {
            EXPECT_TRUE(reply.units.empty());
        } else {
            EXPECT_EQ(c.result, reply.get("result"));
        }
        for (const auto &[line, count] : c.lines)
            EXPECT_EQ(count, reply.countLines(line)) << line;
        bool isPassed = c.result != nullptr && std::string(c.result) == "1";
        // A copy stays in the folder exactly when all checks passed, so a refused session takes
        // its library with it.
        EXPECT_EQ(isPassed, !listDir(copyDir).empty());
        if (!isPassed) {
            EXPECT_EQ(-1, TolvarineQueue_getQueue()) << "a failed check leaves no session";
            EXPECT_LE(reply.units.size(), 1u);
        }
        // The release has to use the case's own origin, with the part after the number sign,
        // because the session belongs to that full text.
        send(call("v1", "TolvarineForceRelease"), c.origin);
    }
}

TEST_F(SessionTest, FunctionNameIsCutTo511Characters)
{
    // The limit is the same on both ways a request can take, for a new session and for an existing
    // one, so both are tested, with different letters to keep the answers apart. 600 characters
    // leave 511.
    Reply created = send(call("", std::string(600, 'F'))); // a new session
    EXPECT_EQ("map:" + std::string(511, 'F'), created.get("result"));
    Reply used = send(call(created.get("SessionID"), std::string(600, 'G')));
    EXPECT_EQ(1, used.countLines("Find the loaded adapter"));
    EXPECT_EQ("map:" + std::string(511, 'G'), used.get("result"));
}

TEST_F(SessionTest, NullPageAnswerIsTheEmptyResult)
{
    send(call("n1", "Count"));
    Reply reply = send(call("n1", "Null"));
    // The key must be there. An empty value alone would not tell a null answer from a lost one, as
    // the reply gives an empty text for an absent key as well.
    EXPECT_TRUE(reply.has("result"));
    EXPECT_EQ("", reply.get("result"));
}

TEST_F(SessionTest, OverlongAnswerIsCut)
{
    send(call("n2", "Count"));
    Reply reply = send(with(call("n2", "Huge"), "hide_result", "true"));
    // The limit is 16 * 1024 * 1024 = 16777216 bytes, the number the warning prints. The answer is
    // shortened and still delivered, not replaced by an error code.
    EXPECT_EQ(16u * 1024 * 1024, reply.get("result").size());
    EXPECT_EQ(1, reply.countLines("[Warning] Component result cut at bytes: 16777216"));
}

// The content null means that no file is written, which differs from an empty file on disk. The
// last field counts the warning for a path that does not fit its buffer.
struct InstallerCase {
    const char *reason;
    std::string name;
    const char *content; // null: no file
    std::string version;
    int tooLongLines;
};

TEST_F(SessionTest, InstallerVersion)
{
    // A file that is missing, empty or out of reach gives an empty version and does not keep the
    // session from opening. The line feed from the file stays in the value, and 70 characters are
    // cut to 63. The name ../K$T loses its slash and its dollar and becomes ..KT.
    const InstallerCase cases[] = {
        {"kept with its line feed", "KT", TOLVARINE_VERSION "\n", TOLVARINE_VERSION "\n", 0},
        {"missing file", "KT", nullptr, "", 0},
        {"empty file", "KT", "", "", 0},
        {"cut to 63 characters", "KT",
         "1234567890123456789012345678901234567890123456789012345678901234567890",
         "123456789012345678901234567890123456789012345678901234567890123", 0},
        {"sanitised name", "../K$T", "2.0\n", "2.0\n", 0},
        {"a path too long for its buffer", std::string(500, 'N'), nullptr, "", 1},
    };
    for (const InstallerCase &c : cases) {
        SCOPED_TRACE(c.reason);
        std::string file = execDir + "/KTVersion.txt";
        unlink(file.c_str());
        // Two file names are possible, one for the plain name and one for the cleaned-up one. Both
        // are removed, or a file from an earlier case could answer for a later one.
        unlink((execDir + "/..KTVersion.txt").c_str());
        if (c.content != nullptr) {
            std::string name = c.name == "KT" ? "KT" : "..KT";
            writeText(execDir + "/" + name + "Version.txt", c.content);
        }
        Reply reply = send(with(call("i1", "Count"), "InstallerName", c.name));
        EXPECT_EQ("1", reply.get("result"));
        EXPECT_EQ(c.version, reply.get("InstallerVersion"));
        EXPECT_EQ(c.tooLongLines, reply.countLines("InstallerVersionFile: Path too long"));
        // The version is asked for a second time through an echo, which reports what the session
        // stored when it opened.
        EXPECT_EQ(c.version, send(call("i1", "Echo")).get("InstallerVersion"));
        send(call("i1", "TolvarineForceRelease"));
    }
}

TEST(InstallerVersionFile, BuildWritesTheServiceVersionAndALineFeed)
{
    // Checks a file the build makes, not code at run time. It ends in a line feed like the
    // installer files above, and the service passes that on.
    EXPECT_EQ(TOLVARINE_VERSION "\n", readText(std::string(TOLVARINE_BIN_DIR) + "/KTInstallerVersion.txt"));
}

TEST_F(SessionTest, ValueStoreBuiltinsOnExistingSessions)
{
    // On a new session the names are the adapter's.
    EXPECT_EQ("map:setTolvarineValue", send(call("s1", "setTolvarineValue")).get("result"));

    Params set = storeValue("s1", "c1", "localhost", "v1");
    struct ValueCase {
        const char *reason;
        Params params;
        std::string result;
    } cases[] = {
        {"store", with(set, "timeout", "0"), "0"},
        {"store without timeout", set, "0"},
        {"read back", with(call("s1", "getTolvarineValue"), "channel", "C1"), "v1"},
        {"unknown channel", with(call("s1", "getTolvarineValue"), "channel", "none"), ""},
        {"read without channel", call("s1", "getTolvarineValue"), "61005"},
        {"store without channel", without(set, "channel"), "61005"},
        {"store without domain_list", without(set, "domain_list"), "61005"},
        {"store without value", without(set, "value"), "61005"},
        {"negative timeout", with(set, "timeout", "-1"), "61005"},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.reason);
        Reply reply = send(c.params);
        EXPECT_EQ(c.result, reply.get("result"));
        EXPECT_EQ(1u, reply.units.size());
    }
}

// A dispatcher of the test's own shares no session and no value with the
// process's, and its final routine ends only its own sessions.
TEST_F(SessionTest, DispatchersOfTheirOwnShareNothing)
{
    // The process's dispatcher: a session s1 that stores c1.
    EXPECT_EQ("map:setTolvarineValue", send(storeValue("s1", "c1", "localhost", "v1")).get("result"));
    // The same request twice, with two meanings: the first opened the session and went to the
    // adapter, the second is stored.
    ASSERT_EQ("0", send(storeValue("s1", "c1", "localhost", "v1")).get("result"));

    std::string ownCopyDir = root + "/own-copy";
    TolvarineDispatcher own;
    // The dispatcher and its two folders travel together through the context pointer. Both
    // dispatchers use the same installed adapters, but each has a copy folder of its own, so their
    // files cannot meet.
    struct OwnInit {
        TolvarineDispatcher *dispatcher;
        std::string copy, exec;
    } ownInit = {&own, ownCopyDir, execDir};
    captureOutput(
        [](void *context) {
            OwnInit *init = static_cast<OwnInit *>(context);
            TolvarineSession_Init(*init->dispatcher, init->copy.c_str(), init->exec.c_str());
        },
        &ownInit);

    // s1 is a new session there (the name goes to its own adapter copy),
    // and its value store has no c1.
    Params read = with(call("s1", "getTolvarineValue"), "channel", "c1");
    EXPECT_EQ("map:getTolvarineValue", sendRequestTo(own, read, kOrigin).get("result"));
    // The first read opened s1 in this dispatcher, so the second one reaches its value store. It
    // is empty, although the process's store has a value on the same channel for the same origin.
    EXPECT_EQ("", sendRequestTo(own, read, kOrigin).get("result"));
    EXPECT_EQ("v1", send(read).get("result"));
    EXPECT_EQ(1, countEntries(ownCopyDir));

    // The dispatcher is a local variable, so its sessions have to end before the test returns.
    captureOutput([](void *context) { TolvarineSession_Final(*static_cast<TolvarineDispatcher *>(context)); },
                  &own);
    EXPECT_TRUE(TolvarineSession_isIdle(own));
    EXPECT_EQ(0, countEntries(ownCopyDir));
    // The process's session lives on, with its value.
    EXPECT_FALSE(TolvarineSession_isIdle());
    EXPECT_EQ("v1", send(read).get("result"));
}

TEST_F(SessionTest, ValueStoreRefusesAnotherOriginsLiveChannel)
{
    static const char kIntruder[] = "https://evil.example";
    // The store answers only for sessions that exist, so each side opens one first. The two have
    // different origins and could not share one.
    send(call("s1", "Open"));
    send(call("s2", "Open"), kIntruder);
    Params set = storeValue("s1", "c1", "localhost", "owner's");
    // A timeout of 5 keeps the channel live for the rest of the test. The name is then tried as
    // C1, the same channel in another case, so that a different spelling is no way around the
    // owner.
    ASSERT_EQ("0", send(with(set, "timeout", "5")).get("result"));

    Params intrude = storeValue("s2", "C1", "evil.example", "intruder's");
    Reply refused = send(intrude, kIntruder);
    EXPECT_EQ("61021", refused.get("result"));
    EXPECT_EQ(1, refused.countLines("TolvarineValue: Channel held by other origins"));
    EXPECT_EQ("owner's", send(with(call("s1", "getTolvarineValue"), "channel", "c1")).get("result"));
    // The refusal was about the channel and not about the session: the same request on a free
    // channel is accepted.
    EXPECT_EQ("0", send(with(intrude, "channel", "c2"), kIntruder).get("result"));
}

TEST_F(SessionTest, ConcurrentRequestsAreServedOneAtATime)
{
    // Static, because the captureless lambda handed to the capture function can still reach it. It
    // is set to 0 separately, since a static is initialised only once and the test may be repeated
    // in one run.
    static std::atomic<int> wrongAnswers;
    wrongAnswers = 0;
    captureOutput(
        [](void *) {
            std::vector<std::thread> listeners;
            for (int t = 0; t < 6; t++) {
                listeners.emplace_back([t] {
                    std::string json = toJson(call("thread" + std::to_string(t), "Count"));
                    TolvarineJsonMap *map = getTolvarineJsonMap(json.c_str());
                    // Each thread uses one session and sends its next request after the last
                    // answer, so its answers must run from 1 to 25. A mix-up between sessions, or
                    // two calls inside one adapter at once, would break the row. The request map
                    // is used again for every call, as Process does not consume it.
                    for (int i = 1; i <= 25; i++) {
                        TolvarineJsonMap *result = TolvarineSession_Process(map, kOrigin);
                        char *answer = getTolvarineJsonCharType(result, "result");
                        if (answer == nullptr || std::to_string(i) != answer)
                            wrongAnswers++;
                        free(answer);
                        freeTolvarineJsonMap(result);
                    }
                    freeTolvarineJsonMap(map);
                });
            }
            for (std::thread &listener : listeners)
                listener.join();
        },
        nullptr);
    EXPECT_EQ(0, wrongAnswers.load());
    EXPECT_EQ(6u, listDir(copyDir).size());
}

// Waits up to seconds for path to exist (predicate true); false on timeout.
static bool waitFor(const std::function<bool()> &isDone, int seconds)
{
    // One round takes about 10 milliseconds, so a hundred of them make a second: a limit of 10
    // means up to 1000 tries. The condition is tested before the first pause, and a condition that
    // is true already costs no time.
    for (int i = 0; i < seconds * 100; i++) {
        if (isDone())
            return true;
        usleep(10000);
    }
    return false;
}

// Sessions without a request for the idle timeout are released as a
// page's release would be (release notice, copy deleted), one line each;
// a later call with the id finds no session. A session whose call is
// running, one used lately and every session while the timeout is 0 stay.
TEST_F(SessionTest, IdleSessionsAreReleased)
{
    ASSERT_EQ("1", send(call("idle1", "Count")).get("result"));
    ASSERT_EQ("1", send(call("busy1", "Count")).get("result"));
    // Called directly, not through send: the test captures the output of
    // the sweeps meanwhile.
    std::thread busy = processOnThread(call("busy1", "Wait"));
    // From here on busy1 is inside its adapter and its last request gets older with every step,
    // just like idle1. Only the running call sets them apart.
    ASSERT_TRUE(waitFor([&] { return isPath(adapterLog + ".entered"); }, 10));

    TolvarineSession_setIdleTimeoutMs(0);
    // 150 milliseconds is longer than the 100 set below, so idle1 would be overdue if the timeout
    // applied. With the timeout at 0 the sweep has to leave it alone.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int releasedNever = -1;
    captureOutput([](void *count) { *(int *)count = TolvarineSession_endIdleSessions(); }, &releasedNever);
    EXPECT_EQ(0, releasedNever);

    TolvarineSession_setIdleTimeoutMs(100);
    // Opened right before the sweep, so its age is far below the limit. Of the three sessions only
    // idle1 is both old and at rest, hence the single release.
    ASSERT_EQ("1", send(call("recent", "Count")).get("result"));
    int released = -1;
    Reply sweep;
    sweep.output =
        captureOutput([](void *count) { *(int *)count = TolvarineSession_endIdleSessions(); }, &released);
    EXPECT_EQ(1, released);
    EXPECT_EQ(1, sweep.countLines("[Warning] Session idle, released: idle1 (" + std::string(kOrigin) + ")"));
    EXPECT_EQ(1, sweep.countLines("Session idle, released: "));
    // The release notice and the copy's deletion follow off the caller's
    // thread.
    EXPECT_TRUE(waitFor(
        [&] { return readText(adapterLog).find("release https://localhost 1\n") != std::string::npos; }, 10))
        << readText(adapterLog);
    EXPECT_TRUE(waitFor([&] { return listDir(copyDir).size() == 2; }, 10));

    writeText(adapterLog + ".go", "");
    busy.join();
    EXPECT_EQ("2", send(call("recent", "Count")).get("result"));
    // The count is 3 because Wait was a call of its own: Count, Wait, Count. The sweep did not
    // disturb the session.
    EXPECT_EQ("3", send(call("busy1", "Count")).get("result"));
    // The idle session's id now opens a new session: the count starts again.
    Reply again = send(call("idle1", "Count"));
    EXPECT_EQ("1", again.get("result"));
    EXPECT_EQ(0, again.countLines("Find the loaded adapter"));
    // The timeout belongs to the dispatcher of the whole process, so it goes back to the default
    // before the next test runs.
    TolvarineSession_setIdleTimeoutMs(TOLVARINE_SESSION_IDLE_DEFAULT_MINUTES * 60 * 1000);
}

// The final routine meets a session that is still in its checks (its
// adapter's origin check does not come back in time): it deletes the copy
// and leaves the session to its request, which then opens nothing.
TEST_F(SessionTest, TheFinalRoutineLeavesASessionInItsChecksToItsRequest)
{
    static const char kGateOrigin[] = "https://gate-unlock.example";
    std::string json = toJson(call("", "Count"));
    // Atomic, because the test reads it while the request is still running. The string below is
    // written by the thread and read only after join.
    std::atomic<bool> isAnswered{false};
    std::string answered; // its units, "key=value;" in order
    std::thread request([&] {
        TolvarineJsonMap *map = getTolvarineJsonMap(json.c_str());
        TolvarineJsonMap *result = TolvarineSession_Process(map, kGateOrigin);
        for (int i = 0; result != nullptr && i < result->unitCount; i++)
            answered += std::string(result->units[i].key) + "=" + result->units[i].value + ";";
        freeTolvarineJsonMap(result);
        freeTolvarineJsonMap(map);
        isAnswered = true;
    });
    // From here to join the results are put into variables and checked afterwards. A failing
    // ASSERT would return from the test with the thread unjoined, and that ends the whole program.
    bool isEntered = waitFor([&] { return isPath(adapterLog + ".entered"); }, 10);
    std::vector<std::string> copiesInCheck = listDir(copyDir);

    Reply final;
    final.output = finish();
    // Has to be read before the go file is written. It shows that the final routine came back on
    // its own while the adapter was still busy with the check.
    bool isStillInCheck = !isAnswered.load();
    // The library is still loaded at this moment. On Linux an open or mapped file can be deleted
    // and its code goes on working, which is how the copy can go before the session does.
    std::vector<std::string> copiesAfterFinal = listDir(copyDir);
    writeText(adapterLog + ".go", "");
    request.join();

    EXPECT_TRUE(isEntered);
    EXPECT_EQ(1u, copiesInCheck.size());
    EXPECT_TRUE(isStillInCheck);
    EXPECT_EQ(1, final.countLines("[Warning] Adapter still in a call, copy deleted: " + copyDir + "/"));
    EXPECT_TRUE(copiesAfterFinal.empty());
    // Checked after the final routine, the session is not opened: the page's
    // call never reaches the adapter (count 0 at the release notice).
    EXPECT_NE(std::string::npos, readText(adapterLog).find("release https://gate-unlock.example 0\n"))
        << readText(adapterLog);
    EXPECT_TRUE(listDir(copyDir).empty());
    // Its page learns that the service stops, with no id and no versions of
    // a session that is not there.
    EXPECT_EQ("result=61909;", answered);
}

// A console nobody reads (a paused terminal, a full pipe) stops the threads
// that print, but never a lock others wait for: whoever prints under the
// session table's or the value store's lock writes those lines only once
// the lock is free. Each case prints a line under its lock on one thread
// while standard output is a full pipe, and takes the same lock, printing
// nothing, on another, which must get it.
TEST_F(SessionTest, AStalledConsoleNeverHoldsUpALock)
{
    ASSERT_EQ("1", send(call("p1", "Count")).get("result"));
    TolvarineValueStore store;
    struct StallCase {
        const char *lock;
        std::function<void()> printUnderLock;
        std::function<void()> takeLock;
        // A piece of the line the printing side writes under its lock. It is looked for at the end
        // to make sure that the text was delayed and not dropped.
        const char *line; // the printer's line, printed under its lock
    } cases[] = {
        {"the session table", [] { TolvarineSession_freeSession(0); }, [] { TolvarineSession_isIdle(); },
         "Release session index: "},
        {"the value store", [&store] { free(TolvarineValue_get_value(store, "c1", kOrigin)); },
         [&store] { TolvarineValue_setClock(store, nullptr); }, "TolvarineValue no current channel"},
    };
    for (StallCase &c : cases) {
        SCOPED_TRACE(c.lock);
        // Empties the stream into the real console first, so that no old text ends up in the pipe.
        fflush(stdout);
        int savedOut = dup(1);
        int pipeEnds[2];
        ASSERT_EQ(0, pipe(pipeEnds));
        // A small pipe fills quickly. It is filled without blocking until a write is refused, and
        // is then set back to blocking, so that the next one to print stops and waits as it would
        // for a paused terminal.
        fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096);
        fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
        while (write(pipeEnds[1], "full", 4) == 4)
            ;
        fcntl(pipeEnds[1], F_SETFL, 0);
        dup2(pipeEnds[1], 1);
        // Descriptor 1 is now the only write end. When the console is put back later, that end
        // closes too and the reading thread sees the end of the pipe; a forgotten copy would keep
        // it waiting.
        close(pipeEnds[1]);

        std::thread printer(c.printUnderLock);
        usleep(200000); // the printer is in its lock, or past it and stalled
        std::atomic<bool> isTaken{false};
        std::thread taker([&] {
            c.takeLock();
            isTaken = true;
        });
        // The pipe is still full at this point and nobody reads it. If the other thread gets the
        // lock within two seconds, the printer is not holding it while it waits to write.
        bool isFree = waitFor([&] { return isTaken.load(); }, 2);
        // The console drains; the printer's line goes out.
        std::string drained;
        // Reading starts only after the result is known. It has to start before the join below,
        // because the printer cannot end until someone makes room in the pipe.
        std::thread reader([&] {
            char buffer[4096];
            ssize_t got;
            while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0)
                drained.append(buffer, (size_t)got);
        });
        printer.join();
        taker.join();
        fflush(stdout);
        // Puts the console back and thereby closes the pipe's last write end. Only then can the
        // reading thread finish, so its join comes after this.
        dup2(savedOut, 1);
        close(savedOut);
        reader.join();
        close(pipeEnds[0]);

        EXPECT_TRUE(isFree) << "the lock waited for the console";
        EXPECT_NE(std::string::npos, drained.find(c.line))
            << drained.substr(drained.find_first_not_of("ful"));
    }
}

// The quick path answers what needs neither the adapter nor a wait, just as
// the full dispatcher would, and declines everything else untouched.
TEST_F(SessionTest, QuickPathAnswersOnlyQuickBuiltinsOnAnExistingSession)
{
    ASSERT_EQ("1", send(call("q1", "Count")).get("result"));
    Params set = storeValue("q1", "c1", "localhost", "v1");
    // The store comes before the read because the read needs its value. Each declined case lacks
    // one condition: a function the service answers itself, no release, a session that exists, an
    // id in the request, or the session's own origin.
    struct QuickCase {
        const char *reason;
        Params params;
        std::string origin;
        bool isAnswered;
        std::string result; // when answered
    } cases[] = {
        // clang-format off
        {"echo",                      call("q1", "TolvarineEcho"),  kOrigin,                true,  "0"},
        {"echo, name in other case",  call("q1", "ECHO"),           kOrigin,                true,  "0"},
        {"value stored",              set,                          kOrigin,                true,  "0"},
        {"value read",                with(call("q1", "getTolvarineValue"), "channel", "c1"),
                                                                    kOrigin,                true,  "v1"},
        {"adapter function",          call("q1", "Count"),          kOrigin,                false, {}},
        {"release",                   call("q1", "TolvarineRelease"), kOrigin,              false, {}},
        {"echo on an unknown session", call("q9", "TolvarineEcho"), kOrigin,                false, {}},
        {"echo without a session id", call("", "TolvarineEcho"),    kOrigin,                false, {}},
        {"echo from another origin",  call("q1", "TolvarineEcho"),  "https://evil.example", false, {}},
        // clang-format on
    };
    for (const QuickCase &c : cases) {
        SCOPED_TRACE(c.reason);
        // Starts as the opposite of what is expected, so the check fails if the function forgets
        // to set it.
        bool isAnswered = !c.isAnswered;
        Reply reply = sendQuickRequest(c.params, c.origin, &isAnswered);
        EXPECT_EQ(c.isAnswered, isAnswered);
        if (c.isAnswered) {
            EXPECT_EQ(c.result, reply.get("result"));
            EXPECT_EQ(1, reply.countLines("Find the loaded adapter"));
        } else {
            EXPECT_FALSE(reply.hasMap);
            // A declined request goes to the full dispatcher afterwards, which prints its lines.
            // Anything printed here would then appear twice.
            EXPECT_EQ("", reply.output);
        }
    }
    // Nothing declined reached the adapter or opened a session.
    EXPECT_EQ("2", send(call("q1", "Count")).get("result"));
    EXPECT_EQ(1u, listDir(copyDir).size());
}

TEST_F(SessionTest, WaitingRequestShowsItsLinesBeforeTheLock)
{
    ASSERT_EQ("1", send(call("w1", "Count")).get("result"));
    std::string outPath = root + "/console.txt";
    fflush(stdout);
    int savedOut = dup(1);
    int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(outFd, 0);
    dup2(outFd, 1);

    std::string waiterJson = toJson(call("w2", "Count"));
    std::thread holder = processOnThread(call("w1", "Wait"));
    bool isHeld = waitFor([&] { return isPath(adapterLog + ".entered"); }, 10);
    std::thread waiter([&] {
        // Lines printed in a batch are held back until its end. The line below must nevertheless
        // be in the file before the test lets the first call go, or a reader of the console would
        // not see that a request is waiting.
        beginLineBatch();
        printfColorLine("Waiting request: ", "w2");
        TolvarineJsonMap *map = getTolvarineJsonMap(waiterJson.c_str());
        freeTolvarineJsonMap(TolvarineSession_Process(map, kOrigin));
        freeTolvarineJsonMap(map);
        endLineBatch();
    });
    // The waiter's own line reaches the console while it waits for the lock.
    bool isShown =
        waitFor([&] { return readText(outPath).find("Waiting request: ") != std::string::npos; }, 3);
    writeText(adapterLog + ".go", "");
    holder.join();
    waiter.join();
    fflush(stdout);
    dup2(savedOut, 1);
    close(savedOut);
    close(outFd);
    EXPECT_TRUE(isHeld);
    EXPECT_TRUE(isShown);
    EXPECT_NE(std::string::npos, readText(outPath).find("opened"));
}

// --- mends ---------------------------------------------------------------

// While a request holds a session's turn (here in the adapter), the quick
// path declines that session's echo, which then waits its turn in the full
// dispatcher, and still answers another session's.
TEST_F(SessionTest, QuickPathDeclinesASessionWhoseTurnIsTaken)
{
    ASSERT_EQ("1", send(call("busy", "Count")).get("result"));
    ASSERT_EQ("1", send(call("free", "Count")).get("result"));
    std::thread holder = processOnThread(call("busy", "Wait"));
    bool isHeld = waitFor([&] { return isPath(adapterLog + ".entered"); }, 10);

    // Starts as true and the free session's as false, each the opposite of the expected result, so
    // that both calls have to set it.
    bool isBusyAnswered = true;
    Reply busy = sendQuickRequest(call("busy", "TolvarineEcho"), kOrigin, &isBusyAnswered);
    bool isFreeAnswered = false;
    Reply other = sendQuickRequest(call("free", "TolvarineEcho"), kOrigin, &isFreeAnswered);
    writeText(adapterLog + ".go", "");
    holder.join();

    EXPECT_TRUE(isHeld);
    EXPECT_FALSE(isBusyAnswered);
    EXPECT_EQ("", busy.output);
    EXPECT_TRUE(isFreeAnswered);
    EXPECT_EQ("0", other.get("result"));
    // Once the turn is free again the quick path takes that session too.
    bool isAnsweredAfter = false;
    // The echo is declined for the moment and not for good. The adapter's call has ended and
    // holder has been joined, so the turn is free for certain.
    EXPECT_EQ("0", sendQuickRequest(call("busy", "TolvarineEcho"), kOrigin, &isAnsweredAfter).get("result"));
    EXPECT_TRUE(isAnsweredAfter);
}

TEST_F(SessionTest, SessionsBelongToTheirOrigin)
{
    EXPECT_EQ("1", send(call("shared", "Count")).get("result"));
    // Another origin naming the same id gets a session of its own.
    Reply other = send(call("shared", "Count"), "http://127.0.0.1");
    EXPECT_EQ("1", other.get("result"));
    EXPECT_FALSE(other.has("SessionID"));
    EXPECT_EQ("1", send(call("sharedXYZ", "Count"), "https://127.0.0.1").get("result"));
    // Nor can a third origin release either of them.
    Reply release = send(call("shared", "TolvarineForceRelease"), "https://other.test");
    EXPECT_EQ(1, release.countLines("No specific adapter to release"));

    EXPECT_EQ("2", send(call("shared", "Count")).get("result"));
    EXPECT_EQ("2", send(call("shared", "Count"), "http://127.0.0.1").get("result"));
    EXPECT_EQ("3", send(call("xsharedx", "Count")).get("result")); // substring, same origin
    auto copies = listDir(copyDir);
    // The order of a folder listing is not fixed. Sorted by bytes the hyphen comes before the dot
    // and the dot before X, which puts shared-1 first and sharedXYZ last.
    std::sort(copies.begin(), copies.end());
    EXPECT_EQ((std::vector<std::string>{"KTTestAdapter-shared-1.so", "KTTestAdapter-shared.so",
                                        "KTTestAdapter-sharedXYZ.so"}),
              copies);
}

TEST_F(SessionTest, ExactIdWinsOverTheSubstringRule)
{
    // Takes slot 0 for a moment so that abc1 lands in slot 1. Once it is released, the session 1
    // takes the lower slot, and a search that accepted the first match from the front would find
    // it for abc1.
    send(call("filler", "Count"));                             // slot 0
    EXPECT_EQ("1", send(call("abc1", "Count")).get("result")); // slot 1
    send(call("filler", "TolvarineForceRelease"));
    EXPECT_EQ("1", send(call("1", "Count")).get("result")); // slot 0 again
    // "1" lies in a lower slot and inside "abc1", yet abc1 is abc1's own.
    EXPECT_EQ("2", send(call("abc1", "Count")).get("result"));
    EXPECT_EQ("2", send(call("1", "Count")).get("result"));
    // The substring rule still applies when there is no exact match: zz1 contains 1 and reaches
    // that session, whose third call this is.
    EXPECT_EQ("3", send(call("zz1", "Count")).get("result")); // the rule itself stays
}

TEST_F(SessionTest, IdsThatSanitiseAlikeGetTheirOwnCopies)
{
    // The dollar is dropped from the file name, so both ids would use KTTestAdapter-a1.so. The
    // second one gets the ending -1. The ids themselves stay different, and so do the counts.
    EXPECT_EQ("1", send(call("a$1", "Count")).get("result"));
    Reply second = send(call("a1", "Where"));
    EXPECT_EQ(copyDir + "/KTTestAdapter-a1-1.so", second.get("result"));
    EXPECT_EQ("2", send(call("a$1", "Count")).get("result"));
    EXPECT_EQ("2", send(call("a1", "Count")).get("result"));

    send(call("a$1", "TolvarineForceRelease"));
    // The first session takes only its own file away. If it deleted by the shortened name without
    // its number, or by a prefix, the second session's copy could go with it.
    EXPECT_EQ(std::vector<std::string>{"KTTestAdapter-a1-1.so"}, listDir(copyDir));
    EXPECT_EQ("3", send(call("a1", "Count")).get("result"));
    // With the first name free again, a new session takes it.
    EXPECT_EQ(copyDir + "/KTTestAdapter-a1.so", send(call("a$1", "Where")).get("result"));
}

TEST_F(SessionTest, AdapterLeftLoadedIsNotHandedToTheNextSession)
{
    EXPECT_EQ("1", send(call("k1", "Count")).get("result"));
    EXPECT_EQ("2", send(call("k1", "Count")).get("result"));
    // Something else keeps the copy loaded past its session's release.
    std::string copy = copyDir + "/KTTestAdapter-k1.so";
    // With RTLD_NOLOAD nothing is loaded; the call returns a handle to the library already in
    // memory and raises its use count. The session's own dlclose can then no longer unload it.
    void *pin = dlopen(copy.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    ASSERT_NE(nullptr, pin);
    Reply release = send(call("k1", "TolvarineForceRelease"));
    EXPECT_EQ(1, release.countLines("[Warning] Adapter stays loaded: " + copy));

    Reply next = send(call("k1", "Count"));
    // dlopen with the name of a library still in memory returns that same instance, whose count
    // stands at 2. Only a copy under another name starts again at 1, hence the -1 in the name
    // below.
    EXPECT_EQ("1", next.get("result")) << "a fresh instance, not the released one";
    EXPECT_EQ(copyDir + "/KTTestAdapter-k1-1.so", send(call("k1", "Where")).get("result"));
    dlclose(pin);
}

TEST_F(SessionTest, InitMakesAPrivateCopyFolder)
{
    struct stat info;
    // lstat looks at the entry itself, so a link to some folder would not pass for the folder.
    ASSERT_EQ(0, lstat(copyDir.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 0777);
}

// The function prepares the copy folder before Init sees it. A plain function pointer is enough
// because the cases capture nothing; what they need comes in as arguments.
struct UnsafeCase {
    const char *reason;
    void (*make)(const std::string &root, const std::string &copy);
};

// A copy folder that is no longer safe loads no adapter at all: the
// installed library is never loaded for a page, as every session would then
// share its one instance.
TEST_F(SessionTest, UnsafeCopyFolderLoadsNoAdapter)
{
    const UnsafeCase cases[] = {
        {"a link to a folder",
         [](const std::string &root, const std::string &copy) {
             mkdir((root + "/elsewhere").c_str(), 0700);
             symlink((root + "/elsewhere").c_str(), copy.c_str());
         }},
        {"writable by others",
         [](const std::string &, const std::string &copy) {
             mkdir(copy.c_str(), 0700);
             // The mode is set by chmod since mkdir would lose the wide bits to the umask, and the
             // case would test nothing.
             chmod(copy.c_str(), 0777);
         }},
        {"writable by the group",
         [](const std::string &, const std::string &copy) {
             mkdir(copy.c_str(), 0700);
             chmod(copy.c_str(), 0770);
         }},
        {"a plain file", [](const std::string &, const std::string &copy) { writeText(copy, "x"); }},
    };
    int round = 0;
    for (const UnsafeCase &c : cases) {
        SCOPED_TRACE(c.reason);
        // SetUp has started the dispatcher with a good folder, so it is ended and started again
        // with the bad one. Each round uses a new name, so no leftover of the last case gets in
        // the way.
        finish();
        std::string copy = root + "/unsafe" + std::to_string(round++);
        c.make(root, copy);
        init(copy, execDir);
        std::string installed = execDir + "/KT/KTTestAdapter.so";
        Reply first = send(call("u1", "Where"));
        Reply second = send(call("u2", "Where"));
        EXPECT_EQ("61902", first.get("result"));
        EXPECT_EQ("61902", second.get("result"));
        EXPECT_EQ(1, first.countLines("Copy folder unsafe, no adapters load: "));
        // The reason is given once, with the first request. The second request still fails with
        // its own lines, so the log is not flooded and the error is not hidden.
        EXPECT_EQ(0, second.countLines("Copy folder unsafe"));
        EXPECT_EQ(1, second.countLines("Copy adapter state: Fail"));
        EXPECT_EQ(0, second.countLines("Origin adapter: Active"));
        EXPECT_EQ(1, second.countLines("Adapter load error reason: No private copy"));
        EXPECT_TRUE(isPath(installed)) << "the installed file is never deleted";
        // The folder behind the link must stay empty in every round, as nothing may be written
        // through it.
        EXPECT_TRUE(listDir(root + "/elsewhere").empty());
        EXPECT_TRUE(listDir(copy).empty());
    }
}

TEST_F(SessionTest, CopyFolderOfAnotherUserLoadsNoAdapter)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can hand a folder to another user";
    finish();
    std::string copy = root + "/foreign";
    ASSERT_EQ(0, mkdir(copy.c_str(), 0700));
    // The mode 0700 is right, so the owner is the only fault. The test needs root for this and is
    // skipped otherwise.
    ASSERT_EQ(0, chown(copy.c_str(), 65534, 65534));
    init(copy, execDir);
    Reply reply = send(call("w1", "Where"));
    EXPECT_EQ("61902", reply.get("result"));
    EXPECT_EQ(1, reply.countLines("Copy folder unsafe, no adapters load: Not owned by this user"));
    EXPECT_TRUE(listDir(copy).empty());
}

TEST_F(SessionTest, ReleaseNeverDeletesTheInstalledFileInsideTheCopyFolder)
{
    // The executable's folder lies inside the copy folder, so a prefix test
    // on the copy folder would take the installed adapter for a copy.
    finish();
    std::string copy = root + "/c";
    std::string exec = copy + "/exec";
    // Init runs first because it creates the copy folder that will hold the executable's folder.
    // After that the adapter is installed inside it by hand.
    init(copy, exec);
    ASSERT_EQ(0, mkdir(exec.c_str(), 0700));
    ASSERT_EQ(0, mkdir((exec + "/KT").c_str(), 0700));
    ASSERT_TRUE(copyFile(std::string(TOLVARINE_TEST_ADAPTER_DIR) + "/KTTestAdapter.so",
                         exec + "/KT/KTTestAdapter.so"));
    EXPECT_EQ(copy + "/KTTestAdapter-d1.so", send(call("d1", "Where")).get("result"));
    Reply release = send(call("d1", "TolvarineForceRelease"));
    EXPECT_EQ(1, release.countLines("Release adapter state: Success"));
    EXPECT_EQ(1, release.countLines("Delete adapter state: Success"));
    EXPECT_FALSE(isPath(copy + "/KTTestAdapter-d1.so"));
    EXPECT_TRUE(isPath(exec + "/KT/KTTestAdapter.so"));
}

TEST_F(SessionTest, StaleFileAtTheCopyNameIsReplacedNotWrittenThrough)
{
    std::string victim = root + "/victim";
    writeText(victim, "victim");
    std::string copy = copyDir + "/KTTestAdapter-s1.so";
    // A link waits at the very name the copy will get. Opening that name for writing would follow
    // the link and overwrite the file behind it, so the service has to remove the entry and create
    // a new file.
    ASSERT_EQ(0, symlink(victim.c_str(), copy.c_str()));
    EXPECT_EQ(copy, send(call("s1", "Where")).get("result"));
    EXPECT_EQ("victim", readText(victim));
    struct stat info;
    ASSERT_EQ(0, lstat(copy.c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask 077 picks the bits of group and others, and none may be set.
    EXPECT_EQ(0u, info.st_mode & 077) << "the copy is the service user's alone";
}

TEST_F(SessionTest, ReleaseWithoutMemoryForTheNoticeStillClosesTheLibrary)
{
    bool isNoticeHit = false;
    // The third argument of the request names the allocation that fails, so each round fails a
    // later one. Some rounds fail before the release begins, some while the notice to the adapter
    // is prepared, and some not at all.
    for (unsigned n = 1; n <= 60; n++) {
        SCOPED_TRACE(n);
        ASSERT_EQ("1", send(call("m1", "Count")).get("result"));
        std::string copy = copyDir + "/KTTestAdapter-m1.so";
        ASSERT_TRUE(isMapped(copy));
        unlink(adapterLog.c_str());
        Reply release = sendRequest(call("m1", "TolvarineForceRelease"), kOrigin, n);
        if (release.countLines("Release session index") == 0) {
            // The first try never got to the session, so it is still open. It is ended here,
            // because the next round expects a new session that answers 1.
            send(call("m1", "TolvarineForceRelease")); // the failure came before the release
            continue;
        }
        // No log file means that the adapter got no notice. Even so the library has to be closed
        // and its copy deleted, as the lines below require in every round.
        if (!isPath(adapterLog)) {
            isNoticeHit = true;
            EXPECT_EQ(1, release.countLines("Memory allocate fail at file: TolvarineSession"));
        }
        EXPECT_EQ(1, release.countLines("Release adapter state: Success"));
        EXPECT_FALSE(isPath(copy));
        EXPECT_FALSE(isMapped(copy));
        EXPECT_EQ(-1, TolvarineQueue_getQueue());
    }
    // Without this the test could pass while its subject never came up, if 60 rounds no longer
    // reached that allocation.
    EXPECT_TRUE(isNoticeHit) << "no round failed the notice's map";
}

TEST_F(SessionTest, EveryAllocationFailureLeavesAConsistentTable)
{
    // Fails each allocation of a new session's request in turn, until a
    // round needs no more than it was allowed.
    bool isCovered = false;
    // The upper limit only keeps the loop from running on forever. The check after it demands that
    // some round got through without a failure, and so that every allocation before it was tried.
    for (unsigned n = 1; n <= 2000 && !isCovered; n++) {
        SCOPED_TRACE(n);
        Reply reply = sendRequest(with(call("", "Count"), "InstallerName", "KT"), kOrigin, n);
        isCovered = reply.countLines("Memory allocate fail") == 0;
        if (isCovered) {
            EXPECT_EQ("1", reply.get("result"));
        }
        // A failure can strike after the session is open, where only a lesser part is lost. If the
        // page got an id and a good result, the session behind them has to work.
        if (reply.get("result") == "1" && reply.has("SessionID")) {
            // A session that came up serves its id.
            EXPECT_EQ("2", send(call(reply.get("SessionID"), "Count")).get("result"));
        }
        // Every round ends with an empty table and folder and a new start, so a failure cannot
        // hand a half-built session on to the next round.
        finish();
        EXPECT_TRUE(listDir(copyDir).empty());
        EXPECT_EQ(-1, TolvarineQueue_getQueue());
        init(copyDir, execDir);
    }
    EXPECT_TRUE(isCovered);
}

static bool failingRandom(void *, int)
{
    // Plays a system without random numbers. The bytes are left as they are; the false return is
    // what counts.
    return false;
}

static bool constantRandom(void *buffer, int count)
{
    // Every draw gives the same bytes. Eight bytes of value 7 become the id 77777777_SID, so the
    // second draw is certain to collide.
    memset(buffer, 7, (size_t)count);
    return true;
}

TEST_F(SessionTest, SessionIdDrawStopsWithoutARandomSource)
{
    TolvarineSession_setRandomSource(failingRandom);
    Reply reply = send(call("", "Count"));
    // Without an id there is nothing to answer with, so the page gets no map at all rather than an
    // id that could be guessed.
    EXPECT_FALSE(reply.hasMap);
    EXPECT_EQ(1, reply.countLines("[Error] Generate new session id: Fail"));
    EXPECT_EQ(0, reply.countLines("Session index"));
    EXPECT_EQ(-1, TolvarineQueue_getQueue());

    // A page's own id needs no draw.
    EXPECT_EQ("1", send(call("own", "Count")).get("result"));
}

TEST_F(SessionTest, SessionIdDrawStopsAfterRepeatedCollisions)
{
    TolvarineSession_setRandomSource(constantRandom);
    Reply first = send(call("", "Count"));
    EXPECT_EQ("77777777_SID", first.get("SessionID"));
    EXPECT_EQ("1", first.get("result"));

    Reply second = send(call("", "Count"));
    EXPECT_FALSE(second.hasMap);
    // The draw is repeated 64 times at most. Each try meets the session in slot 0, and giving up
    // after that keeps a stuck source from holding the service in an endless loop.
    EXPECT_EQ(64, second.countLines("Session id collision index: 0"));
    EXPECT_EQ(1, second.countLines("Generate new session id: Fail"));
    EXPECT_EQ(1u, listDir(copyDir).size());
}

TEST_F(SessionTest, NullArgumentsGiveNoResult)
{
    std::string output = captureOutput(
        [](void *) {
            // The map is empty but not null, so the second call reaches the check of the origin.
            TolvarineJsonMap map = {};
            EXPECT_EQ(nullptr, TolvarineSession_Process(nullptr, ""));
            EXPECT_EQ(nullptr, TolvarineSession_Process(&map, nullptr));
        },
        nullptr);
    EXPECT_NE(std::string::npos, output.find("Parameter JsonMap is null at TolvarineSession"));
    EXPECT_NE(std::string::npos, output.find("Parameter Origin is null at TolvarineSession"));
}

// --- the sample adapter ----------------------------------------------------

class SampleAdapterTest : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        useTestLogProfile();
        root = makeTempDir();
        ASSERT_FALSE(root.empty());
        captureOutput(
            [](void *context) {
                std::string *copy = static_cast<std::string *>(context);
                TolvarineSession_Init(copy->c_str(), TOLVARINE_BIN_DIR);
            },
            &rootCopy());
    }

    std::string &rootCopy()
    {
        // Static, so that the address passed as the context stays valid after this function
        // returns. The text is set again at each call, because every test has another root.
        static std::string copy;
        copy = root + "/copy";
        return copy;
    }

    void TearDown() override
    {
        captureOutput([](void *) { TolvarineSession_Final(); }, nullptr);
        removeTree(root);
    }

    static Params sample(const std::string &id, const std::string &function)
    {
        // Chooses the adapter by its path id alone. The lowest accepted service version is the
        // service's own, the strictest value that still passes.
        return {{"PathID", kSamplePathId},
                {"minServerVersion", TOLVARINE_VERSION},
                {"SessionId", id},
                {"FunctionName", function}};
    }
};

TEST_F(SampleAdapterTest, AdmitsLocalOriginsAndListedOnes)
{
    struct OriginCase {
        const char *origin;
        bool isAllowed;
    } cases[] = {
        {"https://localhost", true},
        {"http://localhost:8080", true},
        {"https://127.0.0.1:56306", true},
        {"HTTPS://LOCALHOST", true},
        {"https://localhost:", false},
        {"https://localhost.evil.test", false},
        {"https://localhost:80/x", false},
        {"ftp://localhost", false},
        {"", false},
        {"https://example.org", false},
    };
    for (const OriginCase &c : cases) {
        SCOPED_TRACE(c.origin);
        Reply reply = sendRequest(sample("o1", "TolvarineEcho"), c.origin);
        EXPECT_EQ(c.isAllowed ? "0" : "KTSampleAdapter: origin not allowed", reply.get("result"));
        if (c.isAllowed) {
            EXPECT_EQ("1.2.0.0", reply.get("LibVersion"));
        }
        sendRequest(sample("o1", "TolvarineForceRelease"), c.origin);
    }
    // The allow file beside the loaded library (the private copy) adds origins.
    writeText(root + "/copy/KTSampleAdapter.allow", "# listed\n  https://example.org \n\n");
    EXPECT_EQ("0", sendRequest(sample("o2", "Echo"), "https://example.org").get("result"));
    EXPECT_NE("0", sendRequest(sample("o3", "Echo"), "https://example.net").get("result"));
}

// A line longer than the adapter's line buffer (1024 bytes) is one line:
// its tail is not read as an entry of its own. The comment's first 1023
// characters fill one buffer, so the tail would start the next.
TEST_F(SampleAdapterTest, LongAllowLineIsNotSplitIntoEntries)
{
    // The mark and its blank are 2 characters and 1021 letters follow, 1023 in all. With the
    // terminator that fills the 1024 bytes exactly, and the origin behind it would be the first
    // thing in the next piece.
    std::string comment = "# " + std::string(1021, 'x') + " https://tail.test\n";
    writeText(root + "/copy/KTSampleAdapter.allow", comment + "https://listed.test\n");
    EXPECT_EQ("KTSampleAdapter: origin not allowed",
              sendRequest(sample("o4", "Echo"), "https://tail.test").get("result"));
    // The entry after the long line is still found, so the rest of the comment was skipped and
    // reading went on.
    EXPECT_EQ("0", sendRequest(sample("o5", "Echo"), "https://listed.test").get("result"));
}

TEST_F(SampleAdapterTest, HashesDataAndCountsCallsPerSession)
{
    Params hash = sample("h1", "Sha256");
    hash.push_back({"data", "abc"});
    // The SHA-256 of abc is the well-known test value from the standard. Without the data key the
    // call answers 61005.
    EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
              sendRequest(hash, kOrigin).get("result"));
    EXPECT_EQ("61005", sendRequest(sample("h1", "Sha256"), kOrigin).get("result"));
    // The call that failed for want of data counts too: two hashes and this one make 3. Session h2
    // has its own copy of the library and starts at 1.
    EXPECT_EQ("3", sendRequest(sample("h1", "GetCallCount"), kOrigin).get("result"));
    EXPECT_EQ("1", sendRequest(sample("h2", "GetCallCount"), kOrigin).get("result"));
    EXPECT_EQ("61001", sendRequest(sample("h2", "NoSuchFunction"), kOrigin).get("result"));
}

TEST(SampleAdapterTextEntry, AnswersFlatJsonText)
{
    std::string path = std::string(TOLVARINE_BIN_DIR) + "/KT/KTSampleAdapter.so";
    // Loads the library straight from the build folder, without a dispatcher, to test its text
    // entry alone. In a session the service would find the map entry, which this library exports
    // as well.
    void *handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    auto text = reinterpret_cast<TolvarineCallMethod>(dlsym(handle, "callMethod"));
    ASSERT_NE(nullptr, text);
    EXPECT_NE(nullptr, dlsym(handle, "callJsonMapMethod"));
    EXPECT_EQ(nullptr, dlsym(handle, "isLocalOrigin")) << "only the entry points are exported";
    struct TextCase {
        const char *json;
        const char *answer;
    } cases[] = {
        {"{\"AdapterJsonKeyCheck\": \"true\", \"functionname\": \"Tolvarine_Unlock\", "
         "\"TolvarineFunctionIndex\": \"-2\", \"url\": \"https://127.0.0.1:9\"}",
         "0"},
        {"{\"functionname\": \"Tolvarine_Unlock\", \"url\": \"https://x.test\"}",
         "KTSampleAdapter: origin not allowed"},
        {"{\"functionname\": \"Tolvarine_GetVersion\"}", "1.2.0.0"},
        {"{\"FunctionName\": \"Sha256\", \"data\": \"abc\"}",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"{\"FunctionName\": \"Sha256\", \"data\": \"a\\\"b\"}", // data is a"b
         "39a012772dd5c3accbc56923093422896d41ac882e3cd66914bc584c7aac966f"},
        {"{\"FunctionName\": \"GetCallCount\"}", "3"},
        {"not json", "61001"},
        {"{\"FunctionName\": {\"nested\": \"x\"}}", "61001"},
    };
    for (const TextCase &c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_STREQ(c.answer, text(c.json));
    }
    EXPECT_STREQ("0", text("{\"functionname\": \"Tolvarine_Release\"}"));
    dlclose(handle);
}

// --- eviction ----------------------------------------------------------------

struct EvictionCase {
    const char *reason;
    // The sessions that fill the table, in creation order: origin, count.
    std::vector<std::pair<std::string, int>> fill;
    std::string newcomer; // the origin of the 33rd session
    // A case sets this only if its request has to fail by its own fault, through the version or
    // the adapter. An origin that is refused needs no special request.
    Params request;       // its request (call() of a new id unless set)
    std::string result;   // what the newcomer gets
    std::string evicted;  // the id evicted ("" for none)
};

TEST_F(SessionTest, EvictionTakesTheRightSessionOrNone)
{
    // Sessions are counted by site, not by origin. The hosts e1 to e6 all end in evil.test and
    // share one count, as b.test and x.b.test do, so opening sessions from many subdomains gains a
    // site nothing.
    const std::string a = "https://a.test";
    const std::string b = "https://b.test";
    const std::string c = "https://c.test";
    const std::string v = "https://victim.test";
    const std::string e1 = "https://e1.evil.test";
    const std::string e2 = "https://e2.evil.test";
    const std::string e3 = "https://e3.evil.test";
    const std::string e4 = "https://e4.evil.test";
    const std::string e5 = "https://e5.evil.test";
    const std::string e6 = "https://e6.evil.test";
    // The ids of an origin's sessions begin with its first label.
    auto prefixOf = [](const std::string &origin) {
        size_t start = origin.find("://") + 3;
        return origin.substr(start, origin.find('.', start) - start) + "-";
    };
    // The first three newcomers fail their checks, and the table must stay as it was: room is made
    // only for a session that is going to open. In the others the site with the most sessions
    // loses its earliest. When two sites are level, the newcomer's own site pays, and if it has
    // none, the one with the earlier session.
    const EvictionCase cases[] = {
        {"a refused origin evicts nobody",
         {{a, 32}},
         "https://refuse.test",
         {},
         "Refused by KTTestAdapter",
         ""},
        {"a failed version check evicts nobody",
         {{a, 32}},
         b,
         with(call("new", "Count"), "minServerVersion", "9.0.0.0"),
         "61203",
         ""},
        {"a failed load evicts nobody",
         {{a, 32}},
         b,
         with(call("new", "Count"), "ComName", "KTCertAdapter"),
         "61902",
         ""},
        {"a site with 8 evicts the earliest of the site holding 24", {{b, 24}, {a, 8}}, a, {}, "1", "b-00"},
        {"a site with 7 evicts the earliest of the larger site", {{b, 25}, {a, 7}}, a, {}, "1", "b-00"},
        {"a site holding every slot evicts its own earliest", {{a, 32}}, a, {}, "1", "a-00"},
        {"a new site evicts the earliest of two tied sites", {{b, 16}, {a, 16}}, c, {}, "1", "b-00"},
        {"a tie with its own site evicts its own", {{b, 16}, {a, 16}}, a, {}, "1", "a-00"},
        {"the site holding the most loses its earliest, not the earliest of all",
         {{a, 2}, {b, 30}},
         c,
         {},
         "1",
         "b-00"},
        {"another origin of the same site counts as that site",
         {{b, 20}, {a, 12}},
         "https://x.b.test",
         {},
         "1",
         "b-00"},
        // Five origins of one site with 26 sessions beside a victim's 6: the
        // site's next session ends one of its own, never the victim's.
        {"five origins of one site evict only their own site",
         {{v, 6}, {e1, 6}, {e2, 5}, {e3, 5}, {e4, 5}, {e5, 5}},
         e1,
         {},
         "1",
         "e1-00"},
        {"a sixth origin of that site too",
         {{v, 6}, {e1, 6}, {e2, 5}, {e3, 5}, {e4, 5}, {e5, 5}},
         e6,
         {},
         "1",
         "e1-00"},
    };
    for (const EvictionCase &k : cases) {
        SCOPED_TRACE(k.reason);
        std::vector<std::string> ids;
        std::map<std::string, std::string> originOf;
        for (const auto &[origin, count] : k.fill) {
            std::string prefix = prefixOf(origin);
            // Numbering goes on after the ids an origin already has, so a case could list an
            // origin twice and interleave two sites.
            int already = (int)std::count_if(ids.begin(), ids.end(), [&](const std::string &id) {
                return id.compare(0, prefix.size(), prefix) == 0;
            });
            for (int i = 0; i < count; i++) {
                // Two digits: no id lies inside another (the substring rule).
                char number[8];
                snprintf(number, sizeof(number), "%02d", already + i);
                std::string id = prefix + number;
                ASSERT_EQ("1", send(call(id, "Count"), origin).get("result")) << id;
                ids.push_back(id);
                // Kept because every later request to this session has to come from the same
                // origin.
                originOf[id] = origin;
            }
        }
        Params request = k.request.empty() ? call("new", "Count") : k.request;
        Reply reply = send(request, k.newcomer);

        EXPECT_EQ(k.result, reply.get("result"));
        if (k.evicted.empty()) {
            // Only the refused newcomer's own session is released.
            EXPECT_EQ(0, reply.countLines("Tolvarine slot is full"));
            EXPECT_EQ(0, reply.countLines("Release session index: "));
            EXPECT_EQ(1, reply.countLines("Release Session id: new\n"));
            // The refused session had a copy for a short time. A count of 32 shows that it is gone
            // and that no other copy went with it.
            EXPECT_EQ(SESSION_SLOT_COUNT, (int)listDir(copyDir).size());
        } else {
            EXPECT_EQ(1, reply.countLines("Tolvarine slot is full, release the oldest one"));
            EXPECT_EQ(1, reply.countLines("Release Session id: " + k.evicted + "\n"));
        }
        // Every other session lives on with its state.
        for (const std::string &id : ids) {
            // The evicted id is not sent again: that would open a new session in the full table
            // and evict yet another, which would spoil the checks that follow.
            if (id == k.evicted)
                continue;
            // An answer of 2 proves that the session is the one opened above, with its count
            // intact.
            EXPECT_EQ("2", send(call(id, "Count"), originOf[id]).get("result")) << id;
        }
        finish();
        init(copyDir, execDir);
    }
}

// --- adapters in host processes ---------------------------------------------

static const char kHostPath[] = TOLVARINE_BIN_DIR "/tolvarine-adapter-host";

// The session tests' adapters, each session's in a host process.
class HostedSessionTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        // Set after the base has started the dispatcher and before any request, so every session
        // of the test gets a host.
        ASSERT_TRUE(TolvarineSession_setAdapterHost(kHostPath, 120));
    }

    void TearDown() override
    {
        // The sessions end first, while hosts are still in use; only then does the dispatcher go
        // back to loading adapters in its own process for the other tests.
        SessionTest::TearDown();
        TolvarineSession_setAdapterHost(nullptr, 120);
    }

    // How many requests started by start() have their answer. While the
    // threads run, only this count may be read: an answer itself belongs to
    // its thread until join().
    std::atomic<int> answered{0};

    // Starts a request in a thread of its own; join() the thread, then read
    // the answer.
    std::thread start(const Params &params, std::string *answer)
    {
        // The JSON is copied into the thread, but the answer is a pointer into the caller's
        // variables, so these must outlive the thread.
        std::string json = toJson(params);
        return std::thread([this, json, answer] {
            TolvarineJsonMap *map = getTolvarineJsonMap(json.c_str());
            TolvarineJsonMap *result = TolvarineSession_Process(map, kOrigin);
            char *text = getTolvarineJsonCharType(result, "result");
            *answer = text != nullptr ? text : "(none)";
            free(text);
            freeTolvarineJsonMap(result);
            freeTolvarineJsonMap(map);
            // Counted last, after the answer has been stored and the maps freed, so a count that
            // has gone up means that the request is finished.
            answered++;
        });
    }

    // Opens session "first", holds it in a call that waits for the test's go
    // (*holder runs it, *held gets its answer), fills the rest of the table,
    // and sends one more new session, which evicts first while its call is
    // in flight; *extra is that request's reply.
    void evictInCall(std::thread *holder, std::string *held, Reply *extra)
    {
        // ASSERT returns from this helper only. Callers wrap it in ASSERT_NO_FATAL_FAILURE so that
        // a failed setup stops the test as well.
        ASSERT_EQ("1", send(call("first", "Count")).get("result"));
        *holder = start(call("first", "Wait"), held);
        ASSERT_TRUE(waitFor([&] { return isPath(adapterLog + ".entered"); }, 10));
        // The loop starts at 1 because first has a slot already: with 31 more the table is full.
        // As the earliest created session first is the one to go, and it is the one inside its
        // adapter.
        for (int i = 1; i < SESSION_SLOT_COUNT; i++)
            ASSERT_EQ("1", send(call("s" + std::to_string(i) + "_", "Count")).get("result"));
        *extra = send(call("extra", "Count"));
    }
};

TEST_F(HostedSessionTest, CallsGoThroughTheHostAsTheyWouldInProcess)
{
    struct CallCase {
        Params params;
        std::string result;
    };
    // The cases share two sessions and build on each other. The answers equal those of an adapter
    // in the service's own process: null becomes empty, line feeds survive, and the path of the
    // library is still the private copy.
    const CallCase cases[] = {
        {call("h1", "Count"), "1"},
        {call("h1", "Count"), "2"},
        {call("h1", "Where"), copyDir + "/KTTestAdapter-h1.so"},
        {with(call("h1", "Arg"), "arg", "a value"), "a value"},
        {call("h1", "Lines"), "line one\nline two"},
        {call("h1", "Null"), ""},
        {with(with(call("t1", "Echo"), "ComName", "KTTestTextAdapter"), "FunctionName", "Other"),
         "json:" +
             toJson(with(with(call("t1", "Echo"), "ComName", "KTTestTextAdapter"), "FunctionName", "Other"))},
    };
    for (const CallCase &c : cases) {
        Reply reply = send(c.params);
        EXPECT_EQ(c.result, reply.get("result")) << toJson(c.params) << reply.output;
    }
    Reply huge = send(call("h1", "Huge"));
    // The limit on the length of an answer holds across the process boundary too, with the same
    // warning.
    EXPECT_EQ(16u * 1024 * 1024, huge.get("result").size());
    EXPECT_EQ(1, huge.countLines("[Warning] Component result cut at bytes: 16777216"));

    Reply release = send(call("h1", "TolvarineForceRelease"));
    EXPECT_EQ(1, release.countLines("Release adapter state: Success"));
    EXPECT_EQ(1, release.countLines("Delete adapter state: Success"));
    // Seven page calls went to h1: six in the table and the huge one. The count sent with the
    // notice shows that it reached the same host that served them. The text adapter's session is
    // not touched.
    EXPECT_NE(std::string::npos, readText(adapterLog).find("release https://localhost 7\n"))
        << readText(adapterLog);
    EXPECT_EQ(std::vector<std::string>{"KTTestTextAdapter-t1.so"}, listDir(copyDir));
}

TEST_F(HostedSessionTest, OtherSessionsDoNotWaitForABusyAdapter)
{
    ASSERT_EQ("1", send(call("busy", "Count")).get("result"));
    std::string held;
    std::thread holder = start(call("busy", "Wait"), &held);
    bool isEntered = waitFor([&] { return isPath(adapterLog + ".entered"); }, 10);
    Reply other = send(call("free", "Count"));
    Reply echo = send(call("free", "TolvarineEcho"));
    // Read before the go file is written: no request had been answered through start, so the other
    // session's two requests were served while the first call was still in its adapter.
    bool isStillHeld = !isPath(adapterLog + ".go") && answered.load() == 0;
    writeText(adapterLog + ".go", "");
    holder.join();

    EXPECT_TRUE(isEntered);
    EXPECT_EQ("1", other.get("result"));
    EXPECT_EQ("0", echo.get("result"));
    EXPECT_TRUE(isStillHeld) << "the other session's requests came first";
    // opened is what the test adapter's Wait answers once the go file has appeared.
    EXPECT_EQ("opened", held);
}

TEST_F(HostedSessionTest, OneSessionsCallsWaitTheirTurnInOrder)
{
    ASSERT_EQ("1", send(call("one", "Count")).get("result"));
    std::string held;
    std::thread holder = start(call("one", "Wait"), &held);
    ASSERT_TRUE(waitFor([&] { return isPath(adapterLog + ".entered"); }, 10));
    // Each request prints its session id just before it draws its turn; the
    // console goes to a file so that the test sees when it has.
    std::string outPath = root + "/console.txt";
    // The first call has printed its id before this point, so the file counts just the two calls
    // that follow.
    fflush(stdout);
    int savedOut = dup(1);
    int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(outFd, 0);
    dup2(outFd, 1);
    auto countIds = [&] {
        std::string text = stripColours(readText(outPath));
        size_t count = 0;
        for (size_t at = text.find("Session id: one\n"); at != std::string::npos;
             at = text.find("Session id: one\n", at + 1))
            count++;
        return count;
    };
    std::string second;
    std::string third;
    std::thread secondCall = start(call("one", "Count"), &second);
    bool isSecondQueued = waitFor([&] { return countIds() >= 1; }, 10);
    // The id is printed shortly before the turn is drawn, and nothing marks the draw itself. The
    // pause gives the second call time to take its turn before the third one starts.
    usleep(100000);
    std::thread thirdCall = start(call("one", "Count"), &third);
    bool isThirdQueued = waitFor([&] { return countIds() >= 2; }, 10);
    usleep(100000);
    // Neither of the two waiting calls may have an answer while the first is in the adapter.
    bool isWaiting = answered.load() == 0;
    writeText(adapterLog + ".go", "");
    holder.join();
    secondCall.join();
    thirdCall.join();
    fflush(stdout);
    dup2(savedOut, 1);
    close(savedOut);
    close(outFd);

    EXPECT_TRUE(isSecondQueued && isThirdQueued);

    EXPECT_TRUE(isWaiting) << "a session's adapter takes one call at a time";
    EXPECT_EQ("opened", held);
    // Count was 1 and Wait 2, so the second call gets 3 and the third gets 4. With the order
    // reversed the numbers would be swapped.
    EXPECT_EQ("3", second);
    EXPECT_EQ("4", third);
}

TEST_F(HostedSessionTest, AnEvictedSessionEndsWhenItsCallIsOver)
{
    std::string held;
    std::thread holder;
    Reply extra;
    ASSERT_NO_FATAL_FAILURE(evictInCall(&holder, &held, &extra));
    // Taken before the go file is written. The table has given the slot away already, but the
    // adapter still needs its copy and must not get the release notice in the middle of a call.
    bool isCopyKept = isPath(copyDir + "/KTTestAdapter-first.so");
    bool isNoticeHeld = readText(adapterLog).find("release https://localhost") == std::string::npos;
    writeText(adapterLog + ".go", "");
    holder.join();

    EXPECT_EQ("1", extra.get("result"));
    EXPECT_EQ(1, extra.countLines("Release session index: 0"));
    EXPECT_EQ(0, extra.countLines("Release Session id: first")) << "its call is still in flight";
    EXPECT_TRUE(isCopyKept);
    EXPECT_TRUE(isNoticeHeld);
    EXPECT_EQ("opened", held);
    // The call's own request ended the session: notice sent, copy deleted.
    EXPECT_NE(std::string::npos, readText(adapterLog).find("release https://localhost 2\n"));
    EXPECT_FALSE(isPath(copyDir + "/KTTestAdapter-first.so"));
    EXPECT_EQ("1", send(call("first", "Count")).get("result")) << "a new session";
}

// An evicted session's host lives on for its call only briefly: past the
// grace the sweep kills it, the call is answered 61907 and the session
// ends, instead of hosts piling up behind slow adapters until their time
// limit.
TEST_F(HostedSessionTest, AnEvictedSessionsHostEndsAfterTheGrace)
{
    std::string held;
    std::thread holder;
    Reply extra;
    ASSERT_NO_FATAL_FAILURE(evictInCall(&holder, &held, &extra));
    ASSERT_EQ(1, extra.countLines("Release session index: 0"));

    int early = -1;
    // A sweep right after the eviction must kill nothing. The second one comes 50 milliseconds
    // past the grace and finds one host that is overdue.
    captureOutput([](void *count) { *(int *)count = TolvarineSession_endDetachedHosts(); }, &early);
    std::this_thread::sleep_for(std::chrono::milliseconds(SESSION_DETACHED_HOST_GRACE_MS + 50));
    int late = -1;
    Reply sweep;
    sweep.output =
        captureOutput([](void *count) { *(int *)count = TolvarineSession_endDetachedHosts(); }, &late);
    // The go file does not exist yet, so the only way for the call to end is the loss of its host.
    // The file is written afterwards merely so that nothing stays waiting if the check failed.
    bool isAnswered = waitFor([&] { return answered.load() == 1; }, 5);
    writeText(adapterLog + ".go", "");
    holder.join();

    EXPECT_EQ(0, early) << "within the grace the call goes on";
    EXPECT_EQ(1, late);
    EXPECT_EQ(1, sweep.countLines("Hosts of ended sessions killed: 1"));
    EXPECT_TRUE(isAnswered) << "the call ended with its host, not with the gate";
    EXPECT_EQ("61907", held);
    EXPECT_TRUE(waitFor([&] { return !isPath(copyDir + "/KTTestAdapter-first.so"); }, 5));
    // The table's sessions keep their hosts.
    EXPECT_EQ("2", send(call("extra", "Count")).get("result"));
}

TEST_F(HostedSessionTest, AnAdapterPastItsTimeLimitEndsItsSession)
{
    ASSERT_EQ("1", send(call("slow", "Count")).get("result"));
    // 300 milliseconds keep the test short. The value is put back to 120000, the 120 seconds of
    // SetUp, right after the call and before the checks, so that the next calls are not cut short.
    TolvarineSession_setAdapterTimeoutMs(300);
    Reply reply = send(call("slow", "Wait"));
    TolvarineSession_setAdapterTimeoutMs(120000);

    EXPECT_EQ("61908", reply.get("result"));
    EXPECT_EQ(1, reply.countLines("[Warning] Adapter timeout: after "));
    EXPECT_EQ(1, reply.countLines("Release Session id: slow"));
    // The notice would need an adapter that answers, and this one was ended for not answering. The
    // session and its copy still have to go.
    EXPECT_EQ(0, reply.countLines("Release adapter state")) << "no notice to an ended host";
    EXPECT_TRUE(listDir(copyDir).empty());
    EXPECT_EQ("1", send(call("slow", "Count")).get("result")) << "a new session";
}

TEST_F(HostedSessionTest, TheFinalRoutineEndsAHostThatHangs)
{
    ASSERT_EQ("1", send(call("stuck", "Count")).get("result"));
    ASSERT_EQ("1", send(call("idle", "Count")).get("result"));
    std::string held;
    std::thread holder = start(call("stuck", "Wait"), &held);
    ASSERT_TRUE(waitFor([&] { return isPath(adapterLog + ".entered"); }, 10));

    Reply lines;
    // Nobody writes the go file here. The final routine has to end the host itself, or the join
    // below would wait for as long as the adapter does.
    lines.output = finish();
    holder.join();

    EXPECT_EQ("61907", held) << "its host was ended";
    EXPECT_EQ(1, lines.countLines("[Warning] Adapter ended: signal 9 (Killed)"));
    EXPECT_EQ(2, lines.countLines("Release Session id: "));
    EXPECT_TRUE(listDir(copyDir).empty());
    // Of two sessions one was killed and one was at rest. The second was asked to release in the
    // ordinary way, and its count of 1 tells the two apart.
    EXPECT_NE(std::string::npos, readText(adapterLog).find("release https://localhost 1\n"))
        << "the idle session got its notice";
}

// The functions without a dispatcher argument work on the dispatcher named
// the process's, and the value functions on its store; null goes back to the
// unit's own dispatcher and its store.
TEST(ProcessDispatcher, NamedDispatcherAndItsStoreServeTheProcessFunctions)
{
    // Kept so that the test can put back whatever was named before it, for the tests that run
    // after it in the same process.
    TolvarineDispatcher *before = &TolvarineSession_processDispatcher();
    TolvarineDispatcher named;
    TolvarineSession_setProcessDispatcher(&named);
    EXPECT_EQ(&named, &TolvarineSession_processDispatcher());
    EXPECT_EQ(&named.values, &TolvarineValue_processStore());
    // These calls take no store, so they show which one is in use: the value must turn up in the
    // named dispatcher's first slot. ASSERT stops on a null channel, which the comparison after it
    // would read through.
    captureOutput([](void *) { TolvarineValue_init(); }, nullptr);
    std::string out = captureOutput(
        [](void *) { TolvarineValue_set_value("named", "localhost", 0, "v", "https://localhost"); }, nullptr);
    ASSERT_NE(nullptr, TolvarineValue_getSlot(named.values, 0)->channel) << out;
    EXPECT_STREQ("named", TolvarineValue_getSlot(named.values, 0)->channel);

    // The named dispatcher is a local variable and must not stay named after the test ends. Null
    // brings back the built-in one, which has to be a different object with a store of its own.
    TolvarineSession_setProcessDispatcher(nullptr);
    TolvarineDispatcher &own = TolvarineSession_processDispatcher();
    EXPECT_NE(&named, &own);
    EXPECT_EQ(&own.values, &TolvarineValue_processStore());
    TolvarineSession_setProcessDispatcher(before);
    EXPECT_EQ(before, &TolvarineSession_processDispatcher());
    EXPECT_EQ(&before->values, &TolvarineValue_processStore());
}
