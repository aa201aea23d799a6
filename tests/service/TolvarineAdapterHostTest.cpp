// Adapters in host processes, against the whole service: build/bin/tolvarine
// copied with its adapter host into a tree of its own under a private /tmp
// (root only; skipped otherwise), with the fault adapters beside the sample
// adapter under component names of the path table.
#include <dirent.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <fstream>
#include <regex>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "ServicePage.h"
#include "ServiceTestClient.h"
#include "service/TolvarineWorkers.h"
#include "session/TolvarineSession.h"
#include "util/ToolConsole.h"
#include "tests/support/JournalSocket.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestSupport.h"

static const char kTree[] = "/tmp/tree";
static const char kCopyFolder[] = "/tmp/KTTolvarine";
static const char kOutputPath[] = "/tmp/tolvarine-host-output.txt";
static const char kFaultAdapters[][24] = {"KTCardAdapter",    "KTScanAdapter",   "KTPrintAdapter",
                                          "KTStorageAdapter", "KTDeviceAdapter", "KTNotifyAdapter",
                                          "KTUpdateAdapter",  "KTInputAdapter"};

// The JSON of a page call to component (folder KT) in session id ("" for a
// new session), with the extra members given as ", \"key\": \"value\"...".
static std::string callJson(const std::string &component, const std::string &sessionId,
                            const std::string &function, const std::string &extra = "")
{
    std::string json = "{\"FunctionName\": \"" + function +
                       "\", \"LibDir\": \"KT\", "
                       "\"ComName\": \"" +
                       component + "\", \"minServerVersion\": \"1.0.0.0\"";
    if (!sessionId.empty())
        json += ", \"SessionId\": \"" + sessionId + "\"";
    return json + extra + "}";
}

static bool copyExecutable(const std::string &from, const std::string &to)
{
    return copyFile(from, to) && chmod(to.c_str(), 0700) == 0;
}

// The adapter copies in the copy folder.
static std::vector<std::string> copies()
{
    std::vector<std::string> names = listDir(kCopyFolder);
    std::erase_if(names, [](const std::string &name) {
        return name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0;
    });
    return names;
}

static size_t countWith(const std::vector<std::string> &names, const std::string &part)
{
    size_t count = 0;
    for (const std::string &name : names)
        count += name.find(part) != std::string::npos ? 1 : 0;
    return count;
}

// Whether isTrue() holds within seconds, looked at every 10 ms.
static bool holdsWithin(int seconds, const std::function<bool()> &isTrue)
{
    for (int i = 0; i < seconds * 100; i++) {
        if (isTrue())
            return true;
        usleep(10000);
    }
    return false;
}

// The state letter of process pid in the process table ('R', 'S', 'Z'...),
// '\0' when there is none.
static char stateOf(pid_t pid)
{
    std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    char state = '\0';
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c", &state) != 1)
        return '\0';
    return state;
}

enum HostKind {
    HOST_WITH_ADAPTER, // an adapter copy mapped
    HOST_SPARE,        // started ahead, no adapter yet
    HOST_ZOMBIE,       // ended, waiting to be reaped
};

// The children of the service parent in the process table: its host
// processes (name cut to 15 characters, as the kernel keeps it) of kind.
static std::vector<pid_t> hostsOf(pid_t parent, HostKind kind = HOST_WITH_ADAPTER)
{
    std::vector<pid_t> hosts;
    for (const std::string &name : listDir("/proc")) {
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = readText("/proc/" + name + "/stat");
        size_t close = stat.rfind(')');
        size_t open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        std::string command = stat.substr(open + 1, close - open - 1);
        int ppid = -1;
        char state = '?';
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent ||
            command != std::string("tolvarine-adapter-host").substr(0, 15))
            continue;
        bool hasAdapter = readText("/proc/" + name + "/maps").find(kCopyFolder) != std::string::npos;
        bool isCounted =
            kind == HOST_ZOMBIE ? state == 'Z' : state != 'Z' && hasAdapter == (kind == HOST_WITH_ADAPTER);
        if (isCounted)
            hosts.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return hosts;
}

// Whether parent has exactly count hosts with an adapter within
// kServiceStepSeconds (a host ends on its own after it answered its quit).
static bool hasHostCountWithin(pid_t parent, size_t count)
{
    return holdsWithin(kServiceStepSeconds, [&] { return hostsOf(parent).size() == count; });
}

// Whether parent has no host left to reap within two seconds.
static bool hasNoZombies(pid_t parent)
{
    return holdsWithin(2, [&] { return hostsOf(parent, HOST_ZOMBIE).empty(); });
}

class AdapterHostTest : public ::testing::Test {
protected:
    std::unique_ptr<ServiceProcess> service;

    void SetUp() override
    {
        std::string reason = enterServiceSandbox({TOLVARINE_BIN_DIR, TOLVARINE_FAULT_ADAPTER_DIR});
        if (!reason.empty())
            GTEST_SKIP() << "needs a private network namespace and /tmp: " << reason;
        std::string tree = kTree;
        ASSERT_EQ(0, mkdir(kTree, 0700));
        ASSERT_EQ(0, mkdir((tree + "/KT").c_str(), 0700));
        ASSERT_TRUE(copyExecutable(TOLVARINE_BIN_DIR "/tolvarine", tree + "/tolvarine"));
        ASSERT_TRUE(
            copyExecutable(TOLVARINE_BIN_DIR "/tolvarine-adapter-host", tree + "/tolvarine-adapter-host"));
        ASSERT_TRUE(copyFile(TOLVARINE_BIN_DIR "/KT/KTSampleAdapter.so", tree + "/KT/KTSampleAdapter.so"));
        for (const char *name : kFaultAdapters)
            ASSERT_TRUE(copyFile(std::string(TOLVARINE_FAULT_ADAPTER_DIR) + "/" + name + ".so",
                                 tree + "/KT/" + name + ".so"));
    }

    // Starts the service of the tree with the profile keys given.
    void start(const std::string &profileKeys)
    {
        ASSERT_TRUE(writeServiceProfile(profileKeys));
        service = std::make_unique<ServiceProcess>(std::string(kTree) + "/tolvarine", kOutputPath);
        ASSERT_TRUE(service->waitUntilServing()) << service->output();
    }

    HttpReply send(const std::string &json, int port = 56306, int family = 4)
    {
        return sendRequest(pageRequest(port, family, json));
    }

    // Opens a session of component with an echo; returns its id.
    std::string open(const std::string &component)
    {
        HttpReply echo = send(callJson(component, "", "TolvarineEcho"));
        EXPECT_EQ("0", unitOf(echo, "result")) << echo.body << service->output();
        return unitOf(echo, "SessionID");
    }
};

// A page call of KTStorageAdapter's "Fault" in session sessionId on a thread
// of its own: it sleeps the seconds given or until /tmp/gate exists; *result
// gets its result once answered, and *isSleeping turns false.
static std::thread sleepingCall(const std::string &sessionId, int seconds, std::string *result,
                                std::atomic<bool> *isSleeping)
{
    return std::thread([sessionId, seconds, result, isSleeping] {
        HttpRequest request = pageRequest(
            56306, 4,
            callJson("KTStorageAdapter", sessionId, "Fault",
                     ", \"seconds\": \"" + std::to_string(seconds) + "\", \"gate\": \"/tmp/gate\""));
        request.timeoutSeconds = seconds + 60;
        *result = unitOf(sendRequest(request), "result");
        isSleeping->store(false);
    });
}

struct FaultCase {
    const char *name;
    const char *component;
    bool isInCheck; // the fault strikes in the new session's checks
    const char *result;
    const char *line;
};

// In a sanitizer build the host's own sanitizer turns a crash into an exit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CRASH_LINE "[Warning] Adapter ended: status "
#else
#define CRASH_LINE "[Warning] Adapter ended: signal 11 (Segmentation fault)\n"
#endif

// The final routine's budget (3 s), its grace (1 s) and the workers' drain
// (1 s) add up to 5 s of waiting alone; on top, a step's room for a loaded
// machine (two cores running the suite, or a sanitizer's slow-down). Only
// ever the bound of a wait for the exit.
static const int kShutdownSeconds = 5 + kServiceStepSeconds;

static const FaultCase kFaults[] = {
    {"crash in a page call", "KTCardAdapter", false, "61907", CRASH_LINE},
    {"crash in the origin check", "KTScanAdapter", true, "61907", CRASH_LINE},
    {"exit in a page call", "KTPrintAdapter", false, "61907", "[Warning] Adapter ended: status 7\n"},
    {"sleep past the time limit", "KTStorageAdapter", false, "61908", "[Warning] Adapter timeout: "},
    {"endless loop", "KTDeviceAdapter", false, "61908", "[Warning] Adapter timeout: "},
};

// The profile's idle timeout reaches the dispatcher: the service names it
// at start, and a value it cannot use is warned about and the default kept.
TEST_F(AdapterHostTest, SessionIdleTimeoutComesFromTheProfile)
{
    struct IdleCase {
        const char *keys;
        const char *line;
    };
    const IdleCase kCases[] = {
        {"", "Session idle timeout minutes: 30\n"},
        {"Session Idle Timeout=0\n", "Session idle timeout minutes: Never\n"},
        {"Session Idle Timeout=5\n", "Session idle timeout minutes: 5\n"},
        {"Session Idle Timeout=-3\n", "[Warning] Session Idle Timeout ignored: -3\n"},
    };
    for (const IdleCase &c : kCases) {
        SCOPED_TRACE(c.keys);
        start(c.keys);
        std::string lines = service->output();
        EXPECT_NE(std::string::npos, lines.find(c.line)) << lines;
        service.reset();
    }
}

TEST_F(AdapterHostTest, AFaultyAdapterCostsItsOwnSessionOnly)
{
    start("Adapter Timeout=2\n");
    std::string bystander = open("KTSampleAdapter");
    int bystanderCalls = 0;

    for (const FaultCase &c : kFaults) {
        SCOPED_TRACE(c.name);
        size_t before = service->output().size();
        std::string sessionId;
        HttpReply reply;
        if (c.isInCheck) {
            reply = send(callJson(c.component, "", "TolvarineEcho"));
        } else {
            sessionId = open(c.component);
            ASSERT_EQ(2u, hostsOf(service->pid()).size());
            reply = send(callJson(c.component, sessionId, "Fault"));
        }
        std::string lines = service->output().substr(before);

        EXPECT_EQ(c.result, unitOf(reply, "result")) << reply.body;
        EXPECT_EQ("(none)", unitOf(reply, "SessionID"));
        EXPECT_NE(std::string::npos, lines.find(c.line)) << lines;
        // The adapter's own output reaches the service's console.
        EXPECT_NE(std::string::npos, lines.find("FaultAdapter call: ")) << lines;
        EXPECT_EQ(1u, copies().size()) << "only the bystander's copy is left";
        EXPECT_EQ(0u, countWith(copies(), c.component));
        EXPECT_EQ(1u, hostsOf(service->pid()).size()) << "the faulty host is gone";
        EXPECT_TRUE(hasNoZombies(service->pid())) << "and reaped";
        if (!c.isInCheck) {
            // The session is gone: its id opens a new one, which works.
            HttpReply again = send(callJson(c.component, sessionId, "Hello"));
            EXPECT_EQ("ok:Hello", unitOf(again, "result")) << again.body;
            send(callJson(c.component, sessionId, "TolvarineForceRelease"));
            // A released host ends after its quit answer; a sanitizer's exit
            // takes its time, so the next case waits for it.
            EXPECT_TRUE(hasHostCountWithin(service->pid(), 1u)) << "the released session's host ends";
        }
        // The service and the other session go on, state and all.
        HttpReply count = send(callJson("KTSampleAdapter", bystander, "GetCallCount"), 56316, 6);
        EXPECT_EQ(std::to_string(++bystanderCalls), unitOf(count, "result")) << count.body;
    }
}

// Under systemd a host's end is a journal entry of its own kind that names
// the session, its origin, the call and the result the page got, so that
// journalctl finds it by any of them.
TEST_F(AdapterHostTest, AHostsEndReachesTheJournalWithItsSession)
{
    struct EndCase {
        const char *component;
        ConsoleEvent event;
        const char *result;
    };
    const EndCase kEnds[] = {
        {"KTCardAdapter", CONSOLE_EVENT_ADAPTER_ENDED, "61907"},      // crashes in the call
        {"KTStorageAdapter", CONSOLE_EVENT_ADAPTER_TIMEOUT, "61908"}, // sleeps past the limit
    };
    JournalSocket journal;
    ASSERT_EQ("", journal.error());
    ASSERT_TRUE(writeServiceProfile("Adapter Timeout=2\n"));
    service = std::make_unique<ServiceProcess>(
        std::string(kTree) + "/tolvarine", kOutputPath,
        std::vector<std::pair<std::string, std::string>>{{"JOURNAL_STREAM", journalStreamOf(kOutputPath)}});
    // Its lines go to the journal: it serves once the start entry is there.
    bool isServing = false;
    for (int i = 0; i < kServiceStepSeconds * 10 && !isServing; i++)
        isServing =
            !entriesWith(journal.receive(100), "MESSAGE_ID", consoleEventId(CONSOLE_EVENT_START)).empty();
    ASSERT_TRUE(isServing) << "no start entry";
    for (const EndCase &c : kEnds) {
        SCOPED_TRACE(c.component);
        journal.receive(0);
        std::string sessionId = open(c.component);
        HttpReply reply = send(callJson(c.component, sessionId, "Fault"));
        ASSERT_EQ(c.result, unitOf(reply, "result")) << reply.body;
        std::vector<JournalEntry> ends =
            entriesWith(journal.receive(), "MESSAGE_ID", consoleEventId(c.event));
        ASSERT_EQ(1u, ends.size());
        EXPECT_EQ("4", ends[0]["PRIORITY"]);
        EXPECT_EQ(sessionId, ends[0]["TOLVARINE_SESSION"]);
        EXPECT_EQ("https://localhost", ends[0]["TOLVARINE_ORIGIN"]);
        EXPECT_EQ("Fault", ends[0]["TOLVARINE_FUNCTION"]);
        EXPECT_EQ(c.result, ends[0]["TOLVARINE_RESULT"]);
    }
}

TEST_F(AdapterHostTest, AKilledHostEndsItsSessionWith61907)
{
    start("");
    std::string victim = open("KTSampleAdapter");
    std::string bystander = open("KTSampleAdapter");
    std::vector<pid_t> hosts = hostsOf(service->pid());
    ASSERT_EQ(2u, hosts.size());
    // The victim's host is the first started: the lower id unless ids
    // wrapped, so each is tried until the victim's session has ended.
    std::string victimResult;
    for (pid_t host : hosts) {
        ASSERT_EQ(0, kill(host, SIGKILL));
        holdsWithin(2, [&] { return stateOf(host) == 'Z'; });
        victimResult = unitOf(send(callJson("KTSampleAdapter", victim, "GetCallCount")), "result");
        if (victimResult == "61907")
            break;
        bystander.swap(victim);
    }
    EXPECT_EQ("61907", victimResult);
    EXPECT_NE(std::string::npos, service->output().find("[Warning] Adapter ended: signal 9 (Killed)\n"))
        << service->output();
    EXPECT_EQ("1", unitOf(send(callJson("KTSampleAdapter", bystander, "GetCallCount")), "result"));
    EXPECT_EQ(1u, copies().size());
}

TEST_F(AdapterHostTest, OtherSessionsAnswerWhileAnAdapterSleeps)
{
    // The sleep ends when the gate opens; its length only bounds a slow
    // machine's run (a sanitizer build among other tests), and the sleeping
    // call's client waits past it.
    start("Adapter Timeout=150\n");
    std::string sleeper = open("KTStorageAdapter");
    std::string other = open("KTSampleAdapter");
    std::atomic<bool> isSleeping{true};
    std::string sleepResult;
    std::thread call = sleepingCall(sleeper, 120, &sleepResult, &isSleeping);
    ASSERT_TRUE(service->waitForLine("FaultAdapter call: Fault")) << service->output();

    // Echoes and calls of another session on every listener (the sleeping
    // call's own among them), a new session and a built-in, all while the
    // adapter sleeps.
    int answered = 0;
    const int ports[] = {56306, 56316, 56336};
    for (int i = 0; i < 42; i++) {
        int port = ports[i % 3];
        int family = (i / 3) % 2 == 0 ? 4 : 6;
        HttpReply echo = send(callJson("KTSampleAdapter", other, "TolvarineEcho"), port, family);
        answered += unitOf(echo, "result") == "0" ? 1 : 0;
    }
    HttpReply count = send(callJson("KTSampleAdapter", other, "GetCallCount"), 56336, 4);
    HttpReply fresh = send(callJson("KTSampleAdapter", "", "TolvarineEcho"), 56316, 6);
    HttpReply value =
        send(callJson("KTSampleAdapter", other, "getTolvarineValue", ", \"channel\": \"none\""), 56336, 6);
    bool wasSleeping = isSleeping.load();
    std::ofstream("/tmp/gate") << "open";
    call.join();

    EXPECT_EQ(42, answered);
    EXPECT_EQ("1", unitOf(count, "result"));
    EXPECT_EQ("0", unitOf(fresh, "result"));
    EXPECT_EQ("", unitOf(value, "result"));
    EXPECT_TRUE(wasSleeping) << "the other requests did not wait for the sleeping call";
    EXPECT_EQ("gate opened", sleepResult);
}

// The threads of process pid (its /proc status line), -1 when unknown.
static long threadsOf(pid_t pid)
{
    for (const std::string &line : splitLines(readText("/proc/" + std::to_string(pid) + "/status"))) {
        if (line.compare(0, 8, "Threads:") == 0)
            return std::stol(line.substr(8));
    }
    return -1;
}

// The threads of pid by their names (the kernel's comm of each).
static std::map<std::string, int> threadNamesOf(pid_t pid)
{
    std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::map<std::string, int> names;
    for (const std::string &id : listDir(task)) {
        std::string name = readText(task + "/" + id + "/comm");
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        if (!name.empty())
            names[name]++;
    }
    return names;
}

static std::string namesText(const std::map<std::string, int> &names)
{
    std::string text;
    for (const auto &[name, count] : names)
        text += name + " x " + std::to_string(count) + "; ";
    return text;
}

// A flood of requests queued behind one session's long call: they wait in
// the session's queue, each on no thread of its own (a thread each made
// 1,562 threads of 1,600 requests), and are all served in their turns once
// the call ends. The request workers that carried them to the queue come
// free: the ones past those the workers keep end after their idle time,
// while all 120 still wait; no other thread starts.
TEST_F(AdapterHostTest, QueuedRequestsWaitOnTheirSessionNotOnThreads)
{
    static const int kQueued = 120;
    unlink("/tmp/gate");
    start("Adapter Timeout=150\n");
    std::string sleeper = open("KTStorageAdapter");
    std::atomic<bool> isSleeping{true};
    std::string sleepResult;
    std::thread call = sleepingCall(sleeper, 120, &sleepResult, &isSleeping);
    ASSERT_TRUE(service->waitForLine("FaultAdapter call: Fault")) << service->output();
    long threadsBefore = threadsOf(service->pid());
    std::map<std::string, int> namesBefore = threadNamesOf(service->pid());

    std::vector<std::string> results(kQueued);
    std::atomic<int> answered{0};
    auto waitingCount = [&] {
        return static_cast<int>(
            countOccurrences(service->output(), "Waiting for the session's turn: " + sleeper));
    };
    // Every one of them reaches the session and waits for its turn. They
    // start so that no more than kHandshakes are on their way at once: 120
    // TLS handshakes at once in a sanitizer build on two processors can
    // take the clients themselves past the header deadline. The waits end
    // on the lines (or on an answer, which none should get yet), well
    // before the sleeping call's own end.
    static const int kHandshakes = 24;
    auto waitEnd = std::chrono::steady_clock::now() + std::chrono::seconds(80);
    auto waitFor = [&](int count) {
        while (waitingCount() < count && answered.load() == 0 && std::chrono::steady_clock::now() < waitEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    std::vector<std::thread> queued;
    const int ports[] = {56306, 56316, 56336};
    for (int i = 0; i < kQueued; i++) {
        waitFor(i - kHandshakes);
        queued.emplace_back([&, i] {
            HttpRequest request = pageRequest(ports[i % 3], (i / 3) % 2 == 0 ? 4 : 6,
                                              callJson("KTStorageAdapter", sleeper, "Next"));
            request.timeoutSeconds = 180;
            results[i] = unitOf(sendRequest(request), "result");
            answered++;
        });
    }
    waitFor(kQueued);
    bool isAllWaiting = waitingCount() >= kQueued;
    // Then the workers beyond the kept ones end once idle, unless parked
    // requests hold them.
    std::map<std::string, int> namesQueued = threadNamesOf(service->pid());
    auto workersEnd =
        std::chrono::steady_clock::now() + std::chrono::seconds(TOLVARINE_WORKER_IDLE_SECONDS + 15);
    while (isAllWaiting && answered.load() == 0 &&
           namesQueued[TOLVARINE_WORKER_THREAD_NAME] > TOLVARINE_WORKERS_KEPT &&
           std::chrono::steady_clock::now() < workersEnd) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        namesQueued = threadNamesOf(service->pid());
    }
    int answeredEarly = answered.load();
    HttpReply other = send(callJson("KTSampleAdapter", "", "TolvarineEcho"));
    bool wasSleeping = isSleeping.load();
    std::ofstream("/tmp/gate") << "open";
    call.join();
    for (std::thread &thread : queued)
        thread.join();
    unlink("/tmp/gate");

    EXPECT_TRUE(isAllWaiting) << service->output().substr(0, 3000);
    EXPECT_TRUE(wasSleeping);
    EXPECT_EQ(0, answeredEarly);
    ASSERT_GT(threadsBefore, 0);
    // Nothing but request workers started, and those left are no more than
    // the kept ones (the sleeping call's among them).
    EXPECT_LE(namesQueued[TOLVARINE_WORKER_THREAD_NAME], TOLVARINE_WORKERS_KEPT)
        << "before: " << namesText(namesBefore) << "\nqueued: " << namesText(namesQueued);
    std::map<std::string, int> othersBefore = namesBefore;
    std::map<std::string, int> othersQueued = namesQueued;
    othersBefore.erase(TOLVARINE_WORKER_THREAD_NAME);
    othersQueued.erase(TOLVARINE_WORKER_THREAD_NAME);
    EXPECT_EQ(othersBefore, othersQueued)
        << "before: " << namesText(namesBefore) << "\nqueued: " << namesText(namesQueued);
    EXPECT_EQ("0", unitOf(other, "result"));
    EXPECT_EQ("gate opened", sleepResult);
    int served = 0;
    std::string others;
    for (const std::string &result : results) {
        served += result == "ok:Next" ? 1 : 0;
        if (result != "ok:Next")
            others += "[" + result + "] ";
    }
    EXPECT_EQ(kQueued, served) << "the others got: " << others;
}

// One site's pages call for large answers at once and read them slowly, so
// that the answers wait to be sent. They count against the site's quarter
// of the body budget: past it the site's further answers are dropped with
// a warning, while another site's page gets its large answer meanwhile.
TEST_F(AdapterHostTest, AdapterAnswersCountAgainstTheirSitesShare)
{
    static const int kGreedy = 8;
    start("Adapter Timeout=150\n");
    auto openFor = [&](const std::string &origin) {
        HttpReply echo =
            sendRequest(pageRequest(56306, 4, callJson("KTPrintAdapter", "", "TolvarineEcho"), origin));
        return unitOf(echo, "SessionID");
    };
    // An answer of 8 MiB goes out as some 10.7 MiB of Base64: five fit in a
    // quarter of 256 MiB.
    auto bigCall = [&](const std::string &origin, const std::string &session, long bytesPerSecond) {
        HttpRequest request = pageRequest(
            56306, 4, callJson("KTPrintAdapter", session, "Big", ", \"megabytes\": \"8\""), origin);
        request.maxRecvBytesPerSecond = bytesPerSecond;
        request.timeoutSeconds = 120;
        return request;
    };
    std::vector<std::string> sessions;
    for (int i = 0; i < kGreedy; i++) {
        sessions.push_back(openFor("https://p" + std::to_string(i) + ".greedy.example"));
        ASSERT_NE("(none)", sessions.back());
    }
    std::string other = openFor("https://other.example");
    // Read at 256 KiB/s, an answer would take some 40 s to go out: the
    // greedy answers overlap however slowly they are made (a sanitizer
    // build on a small machine), and they are given up once the other page
    // has its answer. A dropped answer is a connection closed unanswered.
    std::atomic<bool> isGreedyGivenUp{false};
    std::vector<int> curlCodes(kGreedy, -1);
    std::vector<std::thread> greedy;
    for (int i = 0; i < kGreedy; i++) {
        HttpRequest request =
            bigCall("https://p" + std::to_string(i) + ".greedy.example", sessions[i], 256 * 1024);
        request.isGivenUp = &isGreedyGivenUp;
        greedy.emplace_back([&curlCodes, request, i] { curlCodes[i] = sendRequest(request).curlCode; });
    }
    bool isDropSeen =
        service->waitForLine("Answer over the body budget, dropped for site: greedy.example", 90);
    HttpReply otherReply = sendRequest(bigCall("https://other.example", other, 0));
    isGreedyGivenUp.store(true);
    for (std::thread &thread : greedy)
        thread.join();

    std::string lines = service->output();
    ASSERT_TRUE(isDropSeen) << lines.substr(0, 4000);
    int dropped = 0;
    for (int code : curlCodes) {
        EXPECT_TRUE(code == CURLE_GOT_NOTHING || code == CURLE_ABORTED_BY_CALLBACK) << code;
        dropped += code == CURLE_GOT_NOTHING ? 1 : 0;
    }
    EXPECT_EQ(200, otherReply.status);
    EXPECT_EQ(std::string(8u << 20, 'x'), unitOf(otherReply, "result"));
    EXPECT_GE(dropped, 1);
    EXPECT_LE(dropped, kGreedy - 1);
    EXPECT_EQ(static_cast<size_t>(dropped),
              countOccurrences(lines, "Answer over the body budget, dropped for site: greedy.example\n"));
    EXPECT_EQ(0u, countOccurrences(lines, "dropped for site: other.example"));
}

// Slow pages that keep opening sessions while every session is in a long
// call: each new one evicts a session whose call still runs. Their hosts
// used to live until the calls ended (150 slow pages left 152 hosts); now
// an evicted session's host is killed about 2 s after, and the hosts with an
// adapter stay those of the 32 sessions in the table.
TEST_F(AdapterHostTest, EvictedSlowSessionsDoNotPileUpHosts)
{
    static const int kExtra = 16;
    unlink("/tmp/gate");
    start("Adapter Timeout=150\n");
    std::vector<std::thread> calls;
    std::vector<std::string> results(SESSION_SLOT_COUNT + kExtra);
    std::vector<std::atomic<bool>> sleeping(SESSION_SLOT_COUNT + kExtra);
    auto openAndSleep = [&](int i) {
        std::string session = open("KTStorageAdapter");
        sleeping[i].store(true);
        calls.push_back(sleepingCall(session, 120, &results[i], &sleeping[i]));
    };
    for (int i = 0; i < SESSION_SLOT_COUNT; i++)
        openAndSleep(i);
    bool isAllCalling = holdsWithin(30, [&] {
        return countOccurrences(service->output(), "FaultAdapter call: Fault") >=
               static_cast<size_t>(SESSION_SLOT_COUNT);
    });
    ASSERT_TRUE(isAllCalling) << service->output().substr(0, 3000);
    for (int i = SESSION_SLOT_COUNT; i < SESSION_SLOT_COUNT + kExtra; i++)
        openAndSleep(i);
    // Past the grace of the last eviction, the evicted sessions' hosts are gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    size_t withAdapter = hostsOf(service->pid()).size();
    std::string lines = service->output();
    std::ofstream("/tmp/gate") << "open";
    for (std::thread &call : calls)
        call.join();
    unlink("/tmp/gate");

    EXPECT_LE(withAdapter, static_cast<size_t>(SESSION_SLOT_COUNT)) << "hosts with an adapter";
    EXPECT_NE(std::string::npos, lines.find("Hosts of ended sessions killed: ")) << lines.substr(0, 3000);
    int ended = 0;
    for (const std::string &result : results)
        ended += result == "61907" ? 1 : 0;
    // The first sessions were evicted in their calls: those calls ended with
    // their hosts; later evictions may take sessions not yet in a call.
    EXPECT_GE(ended, kExtra / 2);
}

struct ReleaseInCallCase {
    const char *name;
    const char *isolation; // the profile's "Adapter Isolation"
    bool isBrowserMode;    // the opening echo's TolvarineMode
    const char *release;   // the release's FunctionName
    bool isCutIn;          // it ends the running call at once
};

static const ReleaseInCallCase kReleasesInCall[] = {
    {"forced release", "1", false, "TolvarineForceRelease", true},
    {"forced release in browser mode", "1", true, "TolvarineForceRelease", true},
    {"release", "1", false, "TolvarineRelease", true},
    {"close", "1", false, "TolvarineClose", true},
    {"release in browser mode", "1", true, "TolvarineRelease", false},
    {"forced release in the service's process", "0", false, "TolvarineForceRelease", false},
};

// A page that gave up on a call releases its session: with the adapter in a
// host the release does not wait behind the call; the host is killed, the
// call answered 61907 and the copy deleted before the release is answered.
// Where the release keeps the session (browser mode) or the adapter cannot
// be cut off (in the service's process), it waits for the call as before.
TEST_F(AdapterHostTest, AReleaseOfASessionInACallEndsItsHostAtOnce)
{
    for (const ReleaseInCallCase &c : kReleasesInCall) {
        SCOPED_TRACE(c.name);
        unlink("/tmp/gate");
        start(std::string("Adapter Timeout=150\nAdapter Isolation=") + c.isolation + "\n");
        HttpReply echo = send(callJson("KTStorageAdapter", "", "TolvarineEcho",
                                       c.isBrowserMode ? ", \"TolvarineMode\": 1" : ""));
        std::string sleeper = unitOf(echo, "SessionID");
        ASSERT_EQ("0", unitOf(echo, "result")) << echo.body;
        // The sleep ends when the gate opens; its length bounds the wait of a
        // release that fails to cut in.
        std::string sleepResult;
        std::atomic<bool> isSleeping{true};
        std::thread call = sleepingCall(sleeper, 30, &sleepResult, &isSleeping);
        ASSERT_TRUE(service->waitForLine("FaultAdapter call: Fault")) << service->output();
        std::atomic<bool> isReleased{false};
        HttpReply released;
        std::thread release([&] {
            released = send(callJson("KTStorageAdapter", sleeper, c.release));
            isReleased.store(true);
        });

        if (c.isCutIn) {
            // Answered while the gate is shut: the call did not end by itself.
            release.join();
            call.join();
            std::ofstream("/tmp/gate") << "open";
            EXPECT_EQ("61907", sleepResult);
            EXPECT_NE(std::string::npos, service->output().find("[Warning] Adapter ended: released\n"))
                << service->output();
            EXPECT_EQ(0u, countWith(copies(), "KTStorageAdapter")) << "the copy is gone";
            EXPECT_EQ(0u, hostsOf(service->pid()).size()) << "the host is gone";
            EXPECT_TRUE(hasNoZombies(service->pid()));
            // The id now opens a new session.
            HttpReply again = send(callJson("KTStorageAdapter", sleeper, "Hello"));
            EXPECT_EQ("ok:Hello", unitOf(again, "result")) << again.body;
            EXPECT_NE("(none)", unitOf(again, "LibVersion")) << "a new session reports the versions";
        } else {
            // The release waits in line behind the call.
            ASSERT_TRUE(service->waitForLine(std::string("FunctionName: ") + c.release + "\n"))
                << service->output();
            EXPECT_FALSE(isReleased.load()) << "the release did not wait for the call";
            std::ofstream("/tmp/gate") << "open";
            call.join();
            release.join();
            EXPECT_EQ("gate opened", sleepResult);
            bool isKept = c.isBrowserMode && strcmp(c.release, "TolvarineRelease") == 0;
            EXPECT_EQ(isKept ? 1u : 0u, countWith(copies(), "KTStorageAdapter"));
            if (isKept) {
                HttpReply again = send(callJson("KTStorageAdapter", sleeper, "Hello"));
                EXPECT_EQ("ok:Hello", unitOf(again, "result")) << again.body;
                EXPECT_EQ("(none)", unitOf(again, "LibVersion")) << "the same session";
            }
        }
        EXPECT_EQ("(none)", unitOf(released, "result")) << "a release is answered as ever: " << released.body;
        send(callJson("KTStorageAdapter", sleeper, "TolvarineForceRelease"));
        service.reset();
    }
}

TEST_F(AdapterHostTest, ShutdownEndsHungAdaptersAndDeletesEveryCopy)
{
    // In a host the hung call is ended; in the service's own process its
    // thread cannot be, so the service leaves it to the exit.
    for (const char *isolation : {"1", "0"}) {
        SCOPED_TRACE(std::string("Adapter Isolation=") + isolation);
        start(std::string("Adapter Timeout=120\nAdapter Isolation=") + isolation + "\n");
        std::string looping = open("KTDeviceAdapter");
        open("KTSampleAdapter");
        std::thread call([&] { send(callJson("KTDeviceAdapter", looping, "Fault")); });
        ASSERT_TRUE(service->waitForLine("FaultAdapter call: Fault")) << service->output();
        pid_t servicePid = service->pid();
        ASSERT_EQ(isolation[0] == '1' ? 2u : 0u, hostsOf(servicePid).size());
        ASSERT_EQ(2u, copies().size());

        service->sendSignal(SIGTERM);
        int status = service->waitForExit(kShutdownSeconds);
        call.join();

        EXPECT_EQ(0, status) << service->output();
        EXPECT_EQ(std::vector<std::string>{}, copies());
        EXPECT_EQ(std::vector<pid_t>{}, hostsOf(servicePid));
        EXPECT_EQ(std::vector<pid_t>{}, hostsOf(servicePid, HOST_ZOMBIE));
        EXPECT_NE(std::string::npos, service->output().find("[Normal] KTTolvarine terminated.\n"));
        service.reset();
    }
}

// An adapter in the service's own process that never returns keeps its
// worker, and with it the listeners (one of their connections stays
// suspended): the service must end without running the process's exit
// handlers under listener threads still busy with handshakes (the TLS
// library's state is freed by them), with its lines out and status 0.
TEST_F(AdapterHostTest, ShutdownWithAStuckAdapterInProcessEndsCleanlyDuringHandshakes)
{
    start("Adapter Timeout=120\nAdapter Isolation=0\n");
    std::string looping = open("KTDeviceAdapter");
    std::thread call([&] { send(callJson("KTDeviceAdapter", looping, "Fault")); });
    ASSERT_TRUE(service->waitForLine("FaultAdapter call: Fault")) << service->output();

    // The service ends under the clients' handshakes: their writes to a
    // closed socket must fail, not end the test.
    void (*oldPipeHandler)(int) = signal(SIGPIPE, SIG_IGN);
    std::atomic<bool> isStopping{false};
    std::atomic<int> handshakes{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; i++) {
        clients.emplace_back([&, i] {
            const char *host = i % 2 == 0 ? "127.0.0.1" : "::1";
            int port = (i / 2) % 3 == 0 ? 56306 : (i / 2) % 3 == 1 ? 56316 : 56336;
            while (!isStopping.load()) {
                int alert = -1;
                if (tlsHandshake(host, port, "NORMAL", &alert) == 0)
                    handshakes++;
            }
        });
    }
    for (int i = 0; i < 500 && handshakes.load() < 60; i++)
        usleep(10000);
    service->sendSignal(SIGTERM);
    int status = service->waitForExit(2 * kShutdownSeconds);
    isStopping = true;
    for (std::thread &client : clients)
        client.join();
    call.join();
    signal(SIGPIPE, oldPipeHandler);

    std::string output = service->output();
    EXPECT_GE(handshakes.load(), 60) << "the clients did not keep the listeners busy";
    EXPECT_EQ(0, status) << output;
    EXPECT_NE(std::string::npos, output.find("Adapter still in a call: listeners end with the process"));
    EXPECT_NE(std::string::npos, output.find("[Normal] KTTolvarine terminated.\n")) << output;
    EXPECT_EQ(std::string::npos, output.find("Sanitizer")) << output;
    EXPECT_EQ(std::vector<std::string>{}, copies());
}

TEST_F(AdapterHostTest, LeftOverCopiesOfThisUserAreDeletedAtStart)
{
    ASSERT_EQ(0, mkdir(kCopyFolder, 0700));
    std::string folder = kCopyFolder;
    std::ofstream(folder + "/KTSampleAdapter-STALE_SID.so") << "left by a killed service";
    std::ofstream(folder + "/KTCardAdapter-OTHER_SID.so") << "another user's";
    ASSERT_EQ(0, chown((folder + "/KTCardAdapter-OTHER_SID.so").c_str(), 65534, 65534));
    std::ofstream(folder + "/notes.txt") << "not a copy";

    start("");
    std::string lines = service->output();

    EXPECT_NE(std::string::npos,
              lines.find("[Warning] Left-over adapter copy deleted: KTSampleAdapter-STALE_SID.so\n"))
        << lines;
    EXPECT_EQ(std::vector<std::string>{"KTCardAdapter-OTHER_SID.so"}, copies());
    EXPECT_EQ(0, access((folder + "/notes.txt").c_str(), F_OK));
}

TEST_F(AdapterHostTest, ASecondServiceLeavesTheRunningOnesCopies)
{
    start("");
    open("KTSampleAdapter");
    ASSERT_EQ(1u, copies().size());

    // Its ports are taken, so it ends at once; its start must not take the
    // copies of the service that runs for left-overs.
    ServiceProcess second(std::string(kTree) + "/tolvarine", "/tmp/tolvarine-second-output.txt");
    EXPECT_EQ(1, second.waitForExit()) << "start-up failed: " << second.output();
    EXPECT_NE(std::string::npos, second.output().find("Adapter isolation: "))
        << "it went as far as the session table";

    EXPECT_EQ(1u, copies().size());
    EXPECT_EQ(std::string::npos, second.output().find("Left-over adapter copy deleted")) << second.output();
}

// Runs command with sh as uid 65534 (setpriv); returns its exit status.
static int runAsOtherUser(const std::string &command)
{
    std::string line =
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c '" + command + "'";
    return system(line.c_str());
}

struct UntrustedLibraryCase {
    const char *name;
    const char *component;
    // Lays out the component's library under /tmp/tree/KT; false when it
    // could not.
    std::function<bool(const std::string &library)> arrange;
    const char *why; // null: the library loads
};

// An installed library that another user could have put there, or could
// still change, is never loaded for a page.
TEST_F(AdapterHostTest, AnInstalledLibraryAnotherUserCouldChangeIsRefused)
{
    const std::string sample = std::string(kTree) + "/KT/KTSampleAdapter.so";
    const UntrustedLibraryCase kCases[] = {
        {"another uid's library", "KTCertAdapter",
         [&](const std::string &library) {
             // The other user writes it in a folder of its own; root then
             // moves it in (rename keeps the owner), as a careless install would.
             return mkdir("/tmp/drop", 0777) == 0 && chmod("/tmp/drop", 0777) == 0 &&
                    runAsOtherUser("cat " + sample + " > /tmp/drop/lib.so") == 0 &&
                    rename("/tmp/drop/lib.so", library.c_str()) == 0;
         },
         "belongs to another user"},
        {"a root-owned 0666 library", "KTSignAdapter",
         [&](const std::string &library) {
             return copyFile(sample, library) && chmod(library.c_str(), 0666) == 0;
         },
         "is writable by group or others"},
        {"a link into /tmp", "KTTokenAdapter",
         [&](const std::string &library) {
             return copyFile(sample, "/tmp/KTTokenAdapter.so") &&
                    symlink("/tmp/KTTokenAdapter.so", library.c_str()) == 0;
         },
         "leads outside through a symbolic link"},
        {"a link to a library beside it", "KTAuthAdapter",
         [&](const std::string &library) { return symlink("KTSampleAdapter.so", library.c_str()) == 0; },
         nullptr},
    };
    // The other user reads the sample to make its own library of it.
    ASSERT_EQ(0, chmod(kTree, 0755));
    ASSERT_EQ(0, chmod((std::string(kTree) + "/KT").c_str(), 0755));
    ASSERT_EQ(0, chmod(sample.c_str(), 0644));
    for (const UntrustedLibraryCase &c : kCases) {
        std::string library = std::string(kTree) + "/KT/" + c.component + ".so";
        ASSERT_TRUE(c.arrange(library)) << c.name;
    }
    start("");
    for (const UntrustedLibraryCase &c : kCases) {
        SCOPED_TRACE(c.name);
        std::string library = std::string(kTree) + "/KT/" + c.component + ".so";
        size_t before = service->output().size();
        HttpReply reply = send(callJson(c.component, "", "TolvarineEcho"));
        std::string lines = service->output().substr(before);
        if (c.why == nullptr) {
            EXPECT_EQ("0", unitOf(reply, "result")) << reply.body << lines;
            EXPECT_EQ(std::string::npos, lines.find("Adapter library refused")) << lines;
            continue;
        }
        EXPECT_EQ("61902", unitOf(reply, "result")) << reply.body;
        EXPECT_EQ("(none)", unitOf(reply, "SessionID"));
        EXPECT_NE(std::string::npos,
                  lines.find("[Warning] Adapter library refused: " + library + " " + c.why + "\n"))
            << lines;
        EXPECT_EQ(std::string::npos, lines.find("Copy adapter state: Success")) << "nothing was copied";
    }
    EXPECT_EQ(1u, copies().size()) << "only the trusted session's copy";
}

// An adapter that loads a library of its own (KTNotifyAdapter: from /tmp)
// and one of the system's (zlib): spare hosts, which serve the next
// sessions of any adapter, load ahead the system's alone.
TEST_F(AdapterHostTest, SparesLoadAheadOnlyTheSystemsLibraries)
{
    ASSERT_TRUE(copyFile(TOLVARINE_HELPER_LIBRARY, "/tmp/helper.so"));
    start("");
    std::string session = open("KTNotifyAdapter");
    HttpReply loaded = send(callJson("KTNotifyAdapter", session, "Libraries"));
    ASSERT_EQ("helper zlib", unitOf(loaded, "result")) << loaded.body << service->output();

    // The warm-up is sent at once but taken in the spares' own time.
    std::vector<pid_t> spares;
    bool isWarmed = holdsWithin(5, [&] {
        spares = hostsOf(service->pid(), HOST_SPARE);
        bool isEach = !spares.empty();
        for (pid_t spare : spares)
            isEach = isEach && readText("/proc/" + std::to_string(spare) + "/maps").find("libz.so") !=
                                   std::string::npos;
        return isEach;
    });
    ASSERT_TRUE(isWarmed) << "the system's library is loaded ahead";
    for (pid_t spare : spares) {
        std::string maps = readText("/proc/" + std::to_string(spare) + "/maps");
        EXPECT_EQ(std::string::npos, maps.find("/tmp/helper.so")) << maps;
    }
    // And a session of another adapter, in such a spare, never ran the
    // helper's constructor.
    std::string other = open("KTSampleAdapter");
    EXPECT_FALSE(other.empty());
    std::string lines = service->output();
    EXPECT_EQ(1u, countOccurrences(lines, "Helper library loaded\n")) << lines;
}

// Whether the process pid is gone (or a zombie of another parent) within
// kServiceStepSeconds (a loaded machine may take its time).
static bool hasEnded(pid_t pid)
{
    return holdsWithin(kServiceStepSeconds, [&] {
        char state = stateOf(pid);
        return state == '\0' || state == 'Z';
    });
}

struct SessionEndCase {
    const char *name;
    const char *function; // the call that ends the session; null: a SIGTERM
    const char *result;   // its result
};

// A forking adapter: what its host started ends with its session, however
// the session ends.
TEST_F(AdapterHostTest, WhatAnAdapterForkedEndsWithItsSession)
{
    const SessionEndCase kEnds[] = {
        {"the page's release", "TolvarineRelease", nullptr},
        {"a crash", "Crash", "61907"},
        {"the time limit", "Sleep", "61908"},
        {"the service's shutdown", nullptr, nullptr},
    };
    for (const SessionEndCase &c : kEnds) {
        SCOPED_TRACE(c.name);
        start("Adapter Timeout=2\n");
        std::string session = open("KTUpdateAdapter");
        HttpReply forked = send(callJson("KTUpdateAdapter", session, "Fault"));
        pid_t child = static_cast<pid_t>(atoi(unitOf(forked, "result").c_str()));
        ASSERT_GT(child, 0) << forked.body << service->output();
        char childState = stateOf(child);
        ASSERT_TRUE(childState != '\0' && childState != 'Z') << "the child runs while its session does";

        if (c.function != nullptr) {
            HttpReply end = send(callJson("KTUpdateAdapter", session, c.function));
            if (c.result != nullptr) {
                EXPECT_EQ(c.result, unitOf(end, "result")) << end.body;
            }
            EXPECT_TRUE(hasEnded(child)) << service->output();
            EXPECT_TRUE(hasNoZombies(service->pid())) << service->output();
            service->sendSignal(SIGTERM);
            EXPECT_EQ(0, service->waitForExit(5));
        } else {
            service->sendSignal(SIGTERM);
            EXPECT_EQ(0, service->waitForExit(5)) << service->output();
            EXPECT_TRUE(hasEnded(child));
        }
        kill(child, SIGKILL);
        service.reset();
    }
}

// The limit of every host's address space, as the kernel keeps it.
static std::string addressSpaceLimitOf(pid_t host)
{
    for (const std::string &line : splitLines(readText("/proc/" + std::to_string(host) + "/limits"))) {
        if (line.rfind("Max address space", 0) == 0)
            return line;
    }
    return "";
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "a sanitizer's shadow memory leaves no room for a limit"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

TEST_F(AdapterHostTest, EachHostsAddressSpaceIsLimitedAsTheProfileSays)
{
    SKIP_UNDER_SANITIZER();
    struct LimitCase {
        const char *profile;
        const char *limit; // the soft and hard limit in /proc/<pid>/limits
        const char *line;  // the start-up line
    };
    const LimitCase kLimits[] = {
        {"", "1073741824           1073741824", "Adapter memory limit MiB: 1024\n"},
        {"Adapter Memory Limit=256\n", "268435456            268435456", "Adapter memory limit MiB: 256\n"},
        {"Adapter Memory Limit=0\n", "unlimited            unlimited", "Adapter memory limit MiB: None\n"},
        {"Adapter Memory Limit=8\n", "1073741824           1073741824", "Adapter Memory Limit ignored: 8\n"},
    };
    for (const LimitCase &c : kLimits) {
        SCOPED_TRACE(c.profile);
        start(c.profile);
        open("KTSampleAdapter");
        std::vector<pid_t> hosts = hostsOf(service->pid());
        std::vector<pid_t> spares = hostsOf(service->pid(), HOST_SPARE);
        hosts.insert(hosts.end(), spares.begin(), spares.end());
        ASSERT_FALSE(hosts.empty());
        for (pid_t host : hosts)
            EXPECT_NE(std::string::npos, addressSpaceLimitOf(host).find(c.limit))
                << addressSpaceLimitOf(host);
        EXPECT_NE(std::string::npos, service->output().find(c.line)) << service->output();
        service->sendSignal(SIGTERM);
        EXPECT_EQ(0, service->waitForExit(5));
        service.reset();
    }
}

// A memory hog: within the limit it is served, past it its session ends
// with 61907 while the service and other sessions go on.
TEST_F(AdapterHostTest, AnAdapterPastTheMemoryLimitEndsItsSession)
{
    SKIP_UNDER_SANITIZER();
    start("Adapter Memory Limit=256\n");
    std::string bystander = open("KTSampleAdapter");
    std::string hog = open("KTInputAdapter");

    HttpReply within = send(callJson("KTInputAdapter", hog, "Fault", ", \"megabytes\": \"64\""));
    EXPECT_EQ("held 64", unitOf(within, "result")) << within.body;
    size_t before = service->output().size();
    HttpReply past = send(callJson("KTInputAdapter", hog, "Fault", ", \"megabytes\": \"2048\""));
    std::string lines = service->output().substr(before);

    EXPECT_EQ("61907", unitOf(past, "result")) << past.body << lines;
    EXPECT_NE(std::string::npos, lines.find("[Warning] Adapter ended: ")) << lines;
    EXPECT_EQ(0u, countWith(copies(), "KTInputAdapter"));
    EXPECT_EQ("1", unitOf(send(callJson("KTSampleAdapter", bystander, "GetCallCount")), "result"));
}

// Whether the adapters of this run live in host processes (the in-process
// run loads them into the service, whose console is theirs).
static bool isIsolated()
{
    const char *isolation = getenv("TOLVARINE_TEST_ADAPTER_ISOLATION");
    return isolation == nullptr || std::string(isolation) != "0";
}

// An adapter's own output and its multi-line answer cannot pass for lines of
// the service: on the console its output shows as "Adapter output: " lines,
// escaped, at most 64 KiB of a 1 MiB flood; in the file log every further
// line of its answer carries the continuation prefix.
TEST_F(AdapterHostTest, AdapterTextCannotForgeLinesOrFloodTheConsole)
{
    if (!isIsolated())
        GTEST_SKIP() << "an adapter in the service's process writes to the service's own output";
    std::string logName = "/tmp/tolvarine-forge.log";
    start("Log Level=5\nLog File=" + logName + "\n");
    std::string session = open("KTCardAdapter");
    size_t before = service->output().size();

    HttpReply reply = send(callJson("KTCardAdapter", session, "Forge", ", \"flood\": \"1048576\""));
    EXPECT_EQ("one\n[KTTolvarine][Error] forged answer\x1b[2J", unitOf(reply, "result"));
    std::string lines = service->output().substr(before);

    for (const char *shown :
         {"[Normal] Adapter output: first\n",
          "[Normal] Adapter output: [2027-01-01 00:00:00][KTTolvarine][Error] forged out\n",
          "[Normal] Adapter output: \\x1b[31merr\\x0d[KTTolvarine][Error] forged err\n",
          "[Warning] Adapter output cut at bytes: 65536\n"})
        EXPECT_NE(std::string::npos, lines.find(shown)) << shown;
    size_t floodBytes = static_cast<size_t>(std::count(lines.begin(), lines.end(), 'x'));
    EXPECT_GT(floodBytes, 32768u) << "the flood's start is shown";
    EXPECT_LE(floodBytes, 65536u + 64u) << "at most 64 KiB of it";
    for (const std::string &line : splitLines(lines)) {
        EXPECT_NE(0u, line.rfind("[2027-01-01 00:00:00]", 0)) << "an adapter's line stands as the service's";
        if (line.find("forged out") != std::string::npos || line.find("forged err") != std::string::npos) {
            EXPECT_NE(std::string::npos, line.find("] Adapter output: ")) << line;
        }
    }
    // The console's component result is printed as it always was.
    EXPECT_NE(std::string::npos, lines.find("one\n[KTTolvarine][Error] forged answer\\x1b[2J\n")) << lines;

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char dated[96];
    snprintf(dated, sizeof(dated), "/tmp/tolvarine-forge_%04d%02d%02d.log", local.tm_year + 1900,
             local.tm_mon + 1, local.tm_mday);
    std::string log = readText(dated);
    ASSERT_FALSE(log.empty()) << "no file log at " << dated;
    std::regex record(
        "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} \\[[A-Z ]{5}\\] \\[\\d{5}-\\d{5}\\] .*$");
    for (const std::string &line : splitLines(log)) {
        EXPECT_TRUE(line.rfind("  | ", 0) == 0 || std::regex_match(line, record))
            << "a line that is neither a record nor a continuation: " << line;
    }
    EXPECT_NE(std::string::npos, log.find("\n  | [KTTolvarine][Error] forged answer\\x1b[2J\n"))
        << log.size();
    EXPECT_NE(std::string::npos,
              log.find("Adapter output: \\x1b[31merr\\x0d[KTTolvarine][Error] forged err\n"));
}

// A page's large value shows as its first 256 bytes and its length in the
// lines, however often it comes; the adapter still gets every byte.
TEST_F(AdapterHostTest, PageValuesAreCutInLinesButReachTheAdapterWhole)
{
    start("");
    std::string session = open("KTCardAdapter");
    std::string value(2u << 20, 'v');
    size_t before = service->output().size();
    const int kCalls = 4;
    for (int i = 0; i < kCalls; i++) {
        HttpReply reply =
            send(callJson("KTCardAdapter", session, "Length", ", \"Value\": \"" + value + "\""));
        EXPECT_EQ(std::to_string(value.size()), unitOf(reply, "result"));
    }
    std::string lines = service->output().substr(before);
    std::string shown = "] Value: " + std::string(256, 'v') + "... (2097152 bytes)\n";
    EXPECT_EQ(static_cast<size_t>(kCalls), countOccurrences(lines, shown)) << lines.substr(0, 2000);
    EXPECT_LT(lines.size(), kCalls * 16384u) << "the value is not in the lines whole";
}
