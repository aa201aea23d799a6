// The whole service: build/bin/tolvarine started in a private network
// namespace with a private /tmp (root only; skipped otherwise), called over
// real HTTPS on its fixed ports.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "ServicePage.h"
#include "ServiceTestClient.h"
#include "tests/support/JournalSocket.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestSupport.h"
#include "util/ToolConsole.h"

// Starts the built service as a separate process inside a sandbox and judges it from outside, by
// its output lines, HTTPS replies, exit status, files in /tmp, notify datagrams and journal
// entries. The fixture enters the sandbox and writes a profile before a test body runs. A test
// then starts a Service or a ServiceProcess, waits for a sign that it is up, sends requests built
// by pageRequest and picks values out of the replies with unitOf. Ports, copy folder and output
// file are fixed paths and numbers, so one service has to exit before the next one can serve.
// Checks on shutdown lines and leftover files come after waitForExit, when nothing can change any
// more.
static const char kServicePath[] = TOLVARINE_BIN_DIR "/tolvarine";
// The profile and the adapter copies share this folder. A test that needs the path free, for the
// command-line texts or for another user to take, calls removeServiceProfile first.
static const char kCopyFolder[] = "/tmp/KTTolvarine";
// One file for one service at a time: a test that runs two side by side gives the second another
// path. The journal tests also derive JOURNAL_STREAM from this path, so that it matches where the
// service really writes.
static const char kOutputPath[] = "/tmp/tolvarine-service-output.txt";
// The usual way to open a session: a good reply has result "0" and a SessionID. The PathID appears
// again in the message the journal test expects, so the two change together.
static const char kEchoSample[] =
    "{\"FunctionName\": \"TolvarineEcho\", \"PathID\": \"B9A2A7E26A8B8ECD659F271C9E2C88BC\", "
    "\"minServerVersion\": \"1.0.0.0\"}";
// The order is the one in the expected "Support port" and "Releasing port" lines. Some tests pick
// a port with an index modulo 3, so a change in the number of entries has to reach them too.
static const int kPorts[] = {56306, 56316, 56336};

// The service binary of this build, or a copy of it at path, with its
// output in kOutputPath (or on outputFd).
class Service : public ServiceProcess {
public:
    // The environment list is passed empty; a test that needs variables or arguments for the
    // service uses ServiceProcess directly.
    explicit Service(const std::string &path = kServicePath, int outputFd = -1)
        : ServiceProcess(path, kOutputPath, {}, outputFd)
    {
    }
};

// Checks that the fragments occur in text in this order.
static void expectInOrder(const std::string &text, const std::vector<std::string> &fragments)
{
    // The search position moves behind each match, so a repeated fragment needs a second
    // occurrence. In "abab" the fragments "ab", "ab" are found at 0 and 2, and a third "ab" is
    // missing because the search starts at 4.
    size_t at = 0;
    for (const std::string &fragment : fragments) {
        size_t found = text.find(fragment, at);
        EXPECT_NE(std::string::npos, found) << "missing or out of order: " << fragment << "\n" << text;
        // Stops at the first miss: adding a size to npos would wrap round and restart the search
        // near the beginning, giving misleading follow-up failures.
        if (found == std::string::npos)
            return;
        at = found + fragment.size();
    }
}

// The adapter copies the service left in its copy folder (the folder also
// holds the profile).
static std::vector<std::string> copyFolderEntries()
{
    std::vector<std::string> copies = listDir(kCopyFolder);
    // SetUp puts the profile here before a service runs, so without this step the checks for an
    // empty folder after shutdown would fail on the profile.
    std::erase_if(copies, [](const std::string &name) { return name == "KTTolvarine.ini"; });
    return copies;
}

// A fake systemd notify socket in the private /tmp: the service's
// datagrams, one text each.
class NotifySocket {
public:
    // A failure is not reported here but leaves fd_ at -1, which isOpen shows and receive answers
    // with "". The object has to exist before the service starts, because a datagram sent to a
    // path nobody has bound is lost.
    NotifySocket()
    {
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        // bind fails on a path that already exists, so a socket file left by an earlier run is
        // removed first.
        unlink(path_.c_str());
        // The structure starts zeroed and one byte less than its room is copied, so the path stays
        // terminated.
        strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
        // Datagrams keep their boundaries, so one recv gives one whole notification. SOCK_CLOEXEC
        // keeps this end out of the service that is started later.
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            close(fd_);
        // Closing a Unix socket leaves its name in the file system.
        unlink(path_.c_str());
    }
    // A copy would close the same descriptor and remove the same path a second time.
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    const std::string &path() const { return path_; }
    bool isOpen() const { return fd_ >= 0; }

    // The next datagram, or "" when none comes within seconds.
    std::string receive(int seconds = kServiceStepSeconds)
    {
        char buffer[4096];
        struct pollfd watched = {fd_, POLLIN, 0};
        // With seconds at 0 poll returns at once, which tells whether a datagram is already
        // queued. Timeout, error and an unopened socket all give "".
        if (fd_ < 0 || poll(&watched, 1, seconds * 1000) <= 0)
            return "";
        // A datagram longer than the buffer is cut to 4096 bytes, and the rest of it is lost.
        ssize_t got = recv(fd_, buffer, sizeof(buffer), 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
    }

private:
    std::string path_ = "/tmp/tolvarine-notify.sock";
    int fd_ = -1;
};

// Both a skip and a failed assertion in SetUp keep the test body from running, so the bodies can
// take the sandbox, the binary and the profile for granted.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before the profile is written, which would otherwise land in the machine's
        // real /tmp. An empty reason means the sandbox was entered.
        std::string reason = enterServiceSandbox({TOLVARINE_BIN_DIR, TOLVARINE_TEST_DATA_DIR});
        if (!reason.empty())
            GTEST_SKIP() << "needs a private network namespace and /tmp: " << reason;
        ASSERT_EQ(0, access(kServicePath, X_OK)) << kServicePath;
        ASSERT_TRUE(writeServiceProfile());
    }
};

TEST_F(ServiceTest, StartupLinesComeInTheirOrder)
{
    Service service;
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    // One snapshot serves the whole comparison, so lines written later cannot disturb it.
    std::string lines = service.output();

    // Other lines may stand between these. Lines that differ from build to build or run to run,
    // such as the compile time, are given by their head alone, without the newline that pins the
    // others to their full text.
    expectInOrder(lines,
                  {
                      "[KTTolvarine][Normal] Log state: ",
                      "*************************************Tolvarine*********************************\n",
                      "[KTTolvarine][Normal] Execute setting: KT\n",
                      "[Normal] Compile time: ",
                      "[Normal] Git time: ",
                      "[Normal] CopyPath: /tmp/KTTolvarine\n",
                      std::string("[Normal] Execute path: ") + TOLVARINE_BIN_DIR + "\n",
                      "[Normal] Support port: 56306 56316 56336\n",
                      "[Normal] Tolvarine Version: " TOLVARINE_VERSION "\n",
                      "[Normal] Identity: Made a new identity for this user\n",
                      "[Normal] CA certificate: " + serviceCaPath() + "\n",
                      "[Normal] Trust it in your browsers: tolvarine-trust add\n",
                      "[Normal] Cipher suites for NORMAL:!VERS-TLS-ALL:!SHA1:+VERS-TLS1.2:+VERS-TLS1.3\n",
                      "[Normal] KTTolvarine at 127.0.0.1:56306 launch state: Success\n",
                      "[Normal] KTTolvarine at [::1]:56306 launch state: Success\n",
                      "[Normal] KTTolvarine at 127.0.0.1:56316 launch state: Success\n",
                      "[Normal] KTTolvarine at [::1]:56316 launch state: Success\n",
                      "[Normal] KTTolvarine at 127.0.0.1:56336 launch state: Success\n",
                      "[Normal] KTTolvarine at [::1]:56336 launch state: Success\n",
                      "[Normal] Destroy key\n",
                      "[Normal] Destroy cert\n",
                      "[Normal] HTTPS Mode\n",
                      "[Normal] KTTolvarine initialization: Success\n",
                      "===============================================================================\n",
                  });
}

TEST_F(ServiceTest, AllSixListenersAnswer)
{
    Service service;
    ASSERT_TRUE(service.waitUntilServing()) << service.output();

    for (int port : kPorts) {
        // Three ports times two address families make the six listeners.
        for (int family : {4, 6}) {
            SCOPED_TRACE(std::to_string(port) + " IPv" + std::to_string(family));
            // Starts from an ordinary page request and turns it into the preflight a browser sends
            // before a cross-origin call: no parameter, method OPTIONS, and the request headers
            // replaced as a whole.
            HttpRequest preflight = pageRequest(port, family, "");
            preflight.hasParameter = false;
            preflight.method = "OPTIONS";
            preflight.headers = {"Access-Control-Request-Method: POST",
                                 "Access-Control-Request-Private-Network: true"};
            EXPECT_EQ(204, sendRequest(preflight).status);
        }
    }
}

// One data file: its name and its "key: value" lines. The test needs port and family as numbers;
// host and unit are optional and are looked up with count first.
struct ServiceCase {
    std::string name;
    std::map<std::string, std::string> fields;
};

// Returns an empty list when the folder cannot be opened; the caller asserts that there are cases,
// so a wrong data path fails instead of passing with nothing tested.
static std::vector<ServiceCase> readCases()
{
    std::vector<ServiceCase> cases;
    std::string folder = std::string(TOLVARINE_TEST_DATA_DIR) + "/cases";
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return cases;
    for (struct dirent *entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The length test keeps size() - 5 from wrapping on short names and asks for at least one
        // character before the ending: "a.case" is taken, ".case" is not.
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".case") != 0)
            continue;
        ServiceCase made{name, {}};
        std::ifstream file(folder + "/" + name);
        std::string line;
        while (std::getline(file, line)) {
            // Splits at the first ": ", so the value may hold more of them: "line: [Normal] State:
            // 0" gives the key "line" and the value "[Normal] State: 0". A line without the
            // separator is skipped without a word.
            size_t colon = line.find(": ");
            if (line.empty() || line[0] == '#' || colon == std::string::npos)
                continue;
            // The marker is 9 characters long, and the search starts from the front again after
            // each replacement, so the version text must not contain the marker itself.
            std::string value = line.substr(colon + 2);
            // @VERSION@ stands for the service's version in expected texts.
            for (size_t at = value.find("@VERSION@"); at != std::string::npos; at = value.find("@VERSION@"))
                value.replace(at, 9, TOLVARINE_VERSION);
            // A key given twice keeps its last value.
            made.fields[line.substr(0, colon)] = value;
        }
        cases.push_back(made);
    }
    closedir(dir);
    // readdir gives names in no fixed order. The cases share one service, so sorting by name makes
    // each run go through them in the same sequence.
    std::sort(cases.begin(), cases.end(),
              [](const ServiceCase &a, const ServiceCase &b) { return a.name < b.name; });
    return cases;
}

TEST_F(ServiceTest, CasesFromTheDataFolder)
{
    std::vector<ServiceCase> cases = readCases();
    ASSERT_FALSE(cases.empty());
    // One process answers the cases one after another, so state left by an earlier case can still
    // be there for a later one.
    Service service;
    ASSERT_TRUE(service.waitUntilServing()) << service.output();

    for (ServiceCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A missing port reads as an empty text, on which std::stoi throws, so the test fails
        // there rather than calling some default port.
        int port = std::stoi(c.fields["port"]);
        HttpRequest request = pageRequest(port, std::stoi(c.fields["family"]), c.fields["parameter"]);
        if (c.fields.count("host"))
            request.headers.push_back("Host: " + c.fields["host"]);
        // The first header is the origin set by pageRequest. It is overwritten rather than
        // appended so that one Origin is sent; the Host header above goes to the end and leaves
        // this index alone.
        request.headers[0] = "Origin: " + c.fields["origin"];
        // Marks where the output stands, so the expected line has to come from this case and not
        // from an earlier one with the same text.
        size_t outputBefore = service.output().size();

        HttpReply reply = sendRequest(request);

        EXPECT_EQ(200, reply.status) << reply.body;
        EXPECT_EQ(c.fields["result"], unitOf(reply, "result")) << reply.body;
        if (c.fields.count("unit")) {
            std::string unit = c.fields["unit"];
            size_t equals = unit.find('=');
            EXPECT_EQ(unit.substr(equals + 1), unitOf(reply, unit.substr(0, equals))) << reply.body;
        }
        std::string lines = service.output().substr(outputBefore);
        EXPECT_NE(std::string::npos, lines.find(c.fields["line"])) << lines;
    }
}

TEST_F(ServiceTest, TakenPortsGiveSixFailsAndExitOne)
{
    // Bound before the start although nothing should arrive: the check for silence below means
    // something only if a message could have been received.
    NotifySocket notify;
    std::vector<int> holders;
    for (int port : kPorts) {
        struct sockaddr_in ipv4 = {};
        struct sockaddr_in6 ipv6 = {};
        int one = 1;
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(static_cast<uint16_t>(port));
        ipv4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(static_cast<uint16_t>(port));
        ipv6.sin6_addr = in6addr_loopback;
        // Kept from the service it starts: the holder it names is this process alone.
        int fd4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int fd6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Linux accepts this option only before bind.
        setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
        ASSERT_EQ(0, bind(fd4, reinterpret_cast<struct sockaddr *>(&ipv4), sizeof(ipv4)));
        ASSERT_EQ(0, bind(fd6, reinterpret_cast<struct sockaddr *>(&ipv6), sizeof(ipv6)));
        listen(fd4, 1);
        listen(fd6, 1);
        holders.push_back(fd4);
        holders.push_back(fd6);
    }

    // Started while the six sockets above are held, so no listener finds a free address.
    ServiceProcess service(kServicePath, kOutputPath, {{"NOTIFY_SOCKET", notify.path()}});
    int status = service.waitForExit();
    std::string lines = service.output();
    // The addresses are let go only after the service has ended; freeing them earlier could let a
    // late bind succeed.
    for (int fd : holders)
        close(fd);

    EXPECT_EQ(1, status) << "a start without a listener is a failure for systemd\n" << lines;
    // The service has exited, so a message from it would already be queued and no waiting is
    // needed.
    EXPECT_EQ("", notify.receive(0)) << "a failed start never says it is ready";
    // This test process holds the addresses; every launch line names it.
    const std::string holder = " launch state: Fail, the address is held by " + selfAsHolder() + "\n";
    // Three ports on two addresses give six lines, and all six must name the holder; the next
    // count shows that no address was bound.
    EXPECT_EQ(6u, countOccurrences(lines, holder)) << lines;
    EXPECT_EQ(0u, countOccurrences(lines, " launch state: Success\n")) << lines;
    // The ports are reported as released even though none was bound: a failed start goes through
    // the same ending as a normal stop.
    expectInOrder(lines, {"[Normal] HTTPS Mode\n", "[Warning] KTTolvarine initialization: Fail\n",
                          "[Normal] Releasing port: 56306\n", "[Normal] Releasing port: 56316\n",
                          "[Normal] Releasing port: 56336\n"});
    std::string ending = "[Normal] KTTolvarine terminated.\n";
    // Without this the subtraction below would wrap on output shorter than the ending, and substr
    // would throw.
    ASSERT_GE(lines.size(), ending.size());
    EXPECT_EQ(ending, lines.substr(lines.size() - ending.size()));
}

TEST_F(ServiceTest, WithoutIpv6TheServiceRunsOnIpv4Alone)
{
    // Only this test's network namespace loses IPv6.
    std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "1\n";
    // Has to start after the write above, so that ::1 is already gone when the listeners are
    // opened.
    Service service;
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    std::string lines = service.output();

    EXPECT_EQ(3u, countOccurrences(lines, "[Warning] KTTolvarine at [::1]:")) << lines;
    // The newline straight after "Fail" matters: these lines name no holder, unlike those for an
    // address that is taken.
    EXPECT_EQ(3u, countOccurrences(lines, " launch state: Fail\n")) << lines;
    EXPECT_EQ(3u, countOccurrences(lines, "[Normal] KTTolvarine at 127.0.0.1:")) << lines;
    // Half of the listeners are enough for a successful start; the loss is told by a warning that
    // follows the success line.
    expectInOrder(
        lines, {"[Normal] KTTolvarine initialization: Success\n", "[Warning] Serving on 3 of 6 addresses\n"});
    EXPECT_EQ("0", unitOf(sendRequest(pageRequest(56336, 4, kEchoSample)), "result"));
}

TEST_F(ServiceTest, Tls11IsRefused)
{
    Service service;
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    int alert = -1;

    // The priority string removes every protocol version and adds one back, so the client cannot
    // fall back to another version and the result speaks for TLS 1.1 alone.
    int tls11 = tlsHandshake("127.0.0.1", 56306, "NORMAL:-VERS-ALL:+VERS-TLS1.1", &alert);
    // The counter-check: the same address and string with TLS 1.2 must succeed, so the refusal
    // above is about the version and not about the connection.
    int tls12 = tlsHandshake("127.0.0.1", 56306, "NORMAL:-VERS-ALL:+VERS-TLS1.2", &alert);

    // The server may end the handshake by closing the connection or by sending an alert; either
    // one counts as a refusal.
    EXPECT_TRUE(tls11 == GNUTLS_E_PREMATURE_TERMINATION || tls11 == GNUTLS_E_FATAL_ALERT_RECEIVED)
        << gnutls_strerror(tls11);
    EXPECT_EQ(0, tls12) << gnutls_strerror(tls12);
}

TEST_F(ServiceTest, PeerBoundTo127002IsRefused)
{
    Service service;
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    HttpRequest request = pageRequest(56306, 4, kEchoSample);
    request.interface = "host!127.0.0.2";

    HttpReply reply = sendRequest(request);

    // Status 0 means that no HTTP reply came at all, not even an error page.
    EXPECT_EQ(0, reply.status);
    // Waits for the line, since the client can see its connection fail before the service has
    // written the warning.
    EXPECT_TRUE(service.waitForLine("[Warning] Illegal connection ip: 127.0.0.2\n")) << service.output();
    // An echo that is processed writes "Test Mode", so its absence shows that the request never
    // got that far.
    EXPECT_EQ(std::string::npos, service.output().find("Test Mode"));
}

struct SignalCase {
    // Compared with the name the service prints in its "Stop requested" line, so the spelling
    // counts.
    const char *name;
    int signalNumber;
};

static const SignalCase kSignals[] = {
    {"SIGTERM", SIGTERM},
    {"SIGINT", SIGINT},
    {"SIGHUP", SIGHUP},
};

TEST_F(ServiceTest, TerminationSignalsReleaseEverySessionAndExitZero)
{
    for (const SignalCase &c : kSignals) {
        SCOPED_TRACE(c.name);
        // A new process for each signal. The one before has exited by then, which leaves the fixed
        // ports free again.
        Service service;
        ASSERT_TRUE(service.waitUntilServing()) << service.output();
        // Opens one session, so that the shutdown has something to release; it is the "session
        // index: 0" expected below.
        HttpReply echo = sendRequest(pageRequest(56306, 4, kEchoSample));
        ASSERT_EQ("0", unitOf(echo, "result")) << echo.body;
        EXPECT_FALSE(copyFolderEntries().empty()) << "the session has its private copy";

        service.sendSignal(c.signalNumber);
        int status = service.waitForExit();
        std::string lines = service.output();

        EXPECT_EQ(0, status) << lines;
        // The service names the sender of the signal, which is this test process, hence getpid().
        std::string stopLine = std::string("[Normal] Stop requested: ") + c.name + " from pid " +
                               std::to_string(getpid()) + "\n";
        // Fixes the order of the shutdown: adapters are released before the ports, and the
        // terminated line is last.
        expectInOrder(lines, {stopLine, "[Normal] [TolvarineFinal] Start release all adapters\n",
                              "[Normal] Release session index: 0\n",
                              "[Normal] [TolvarineFinal] Release adapters success\n",
                              "[Normal] [TolvarineFinal] Ready to suicide\n",
                              "[Normal] Releasing port: 56306\n", "[Normal] Releasing port: 56316\n",
                              "[Normal] Releasing port: 56336\n", "[Normal] KTTolvarine terminated.\n"});
        // Read only after the exit, when the service can no longer be in the middle of deleting
        // its copies.
        std::vector<std::string> left = copyFolderEntries();
        EXPECT_TRUE(left.empty()) << "left behind: " << (left.empty() ? "" : left[0]);
    }
}

// Copies the service to a folder whose path makes the executable's path
// exactly pathLength characters long; returns that path.
static std::string copyServiceToDepth(size_t pathLength)
{
    static const char kName[] = "/tolvarine";
    std::string folder = "/tmp/deep";
    // The name with its slash takes 10 characters, so a path of 4095 needs a folder of 4085. The
    // loop below only lengthens "/tmp/deep", so pathLength must leave room for at least those 9
    // characters.
    size_t folderLength = pathLength - strlen(kName);

    // A folder that exists already is fine, so the function can be called again in the same /tmp
    // and reuses the levels it has in common.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return "";
    while (folder.size() < folderLength) {
        // Each part is "/" and up to 200 letters; never leave a rest of 1,
        // which no part could fill.
        size_t rest = folderLength - folder.size();
        // The slash takes one character of the rest. For 4085 the first rest is 4076: twenty parts
        // of 201 characters use 4020, and a last part of "/" and 55 letters fills the remaining
        // 56.
        size_t part = std::min<size_t>(200, rest - 1);
        // Happens when rest is 202: 200 letters and the slash would leave 1. With 199 letters 2
        // are left, which the next round fills with "/" and one letter.
        if (rest - 1 - part == 1)
            part--;
        folder += "/" + std::string(part, 'd');
        // Each level is made before the next one is appended, because mkdir does not create
        // missing parents.
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return "";
    }
    std::string path = folder + kName;
    std::ifstream source(kServicePath, std::ios::binary);
    std::ofstream target(path, std::ios::binary);
    target << source.rdbuf();
    // Flushes the copy and gives up the write handle: Linux refuses to execute a file that is
    // still open for writing.
    target.close();
    // The stream created a plain file without execute permission.
    chmod(path.c_str(), 0700);
    return path;
}

TEST_F(ServiceTest, ExecutablePathThatFillsTheLinkBufferIsUnreadable)
{
    // With its ending zero this path takes 4096 bytes, the PATH_MAX of Linux, so it is the longest
    // path that can still be started. readlink gives no sign when it cuts a result, so one that
    // fills its room cannot be told from a cut one.
    std::string path = copyServiceToDepth(4095);
    // Also catches the empty path that copyServiceToDepth returns when a folder could not be made.
    ASSERT_EQ(4095u, path.size());

    Service service(path);
    int status = service.waitForExit();
    std::string lines = service.output();

    EXPECT_EQ(1, status) << lines;
    EXPECT_EQ(2u, countOccurrences(lines, "[Error] Extract execute path: Fail\n")) << lines;
    // The start ends before port numbers are set, so the three release lines show 0 and no
    // listener is even tried.
    EXPECT_EQ(3u, countOccurrences(lines, "[Normal] Releasing port: 0\n")) << lines;
    EXPECT_EQ(std::string::npos, lines.find("launch state")) << lines;
}

TEST_F(ServiceTest, ExecutablePathOneShorterIsRead)
{
    // One character less is the longest path that must be read, so the two tests together pin the
    // limit from both sides.
    std::string path = copyServiceToDepth(4094);
    ASSERT_EQ(4094u, path.size());

    Service service(path);
    // Waits for the path line alone and not for serving, so the signal may arrive in the middle of
    // the start; the exit status must be 0 even then.
    ASSERT_TRUE(service.waitForLine("[Normal] Execute path: ")) << service.output();
    service.sendSignal(SIGTERM);
    int status = service.waitForExit();
    std::string lines = service.output();

    EXPECT_EQ(0, status);
    // The service prints the folder of its executable, so the name after the last slash is cut off
    // before comparing.
    EXPECT_NE(std::string::npos,
              lines.find("[Normal] Execute path: " + path.substr(0, path.rfind('/')) + "\n"))
        << lines.substr(0, 3000);
}

// Reads fd until fragment has come; false when it does not come in time.
static bool readUntil(int fd, const std::string &fragment, std::string *seen)
{
    // One deadline for the whole wait: a fresh timeout for each read would let a slow trickle of
    // output go on for ever.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kServiceStepSeconds);
    char buffer[4096];

    // Looks at what has already been read first, and searches the whole text each time, so a
    // fragment split over two reads is found.
    while (seen->find(fragment) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        struct pollfd watched = {fd, POLLIN, 0};
        // The remaining time is tested before poll, because a negative timeout makes poll wait
        // without end.
        if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0)
            return false;
        ssize_t got = read(fd, buffer, sizeof(buffer));
        // Zero means that every writer has closed the pipe, so the fragment can no longer come.
        if (got <= 0)
            return false;
        seen->append(buffer, static_cast<size_t>(got));
    }
    return true;
}

TEST_F(ServiceTest, SignalAfterTheOutputPipeClosedStillReleasesEverySession)
{
    // As in "make run | tee log" ended with Ctrl-C: the reader of the
    // output goes first, then the service gets the signal.
    int output[2] = {-1, -1};
    // O_CLOEXEC keeps the reading end out of the service. If it inherited that end, the pipe would
    // still have a reader after the close below, and the broken pipe under test would not arise.
    ASSERT_EQ(0, pipe2(output, O_CLOEXEC));
    Service service(kServicePath, output[1]);
    // The service has its own copy of the writing end; with this one open too, a service that died
    // early would never show as end of file.
    close(output[1]);
    std::string seen;
    // The lines go to the pipe and not to the output file, so readiness has to be read from here.
    ASSERT_TRUE(readUntil(output[0], "KTTolvarine initialization: ", &seen)) << seen;
    HttpReply echo = sendRequest(pageRequest(56306, 4, kEchoSample));
    ASSERT_EQ("0", unitOf(echo, "result")) << echo.body;
    ASSERT_FALSE(copyFolderEntries().empty()) << "the session has its private copy";

    // Closed before the signal, so every line of the shutdown meets a pipe without a reader.
    // Neither SIGPIPE nor the failed writes may stop the release of the sessions.
    close(output[0]);
    service.sendSignal(SIGINT);
    int status = service.waitForExit();

    EXPECT_EQ(0, status);
    std::vector<std::string> left = copyFolderEntries();
    EXPECT_TRUE(left.empty()) << "left behind: " << (left.empty() ? "" : left[0]);
}

// An installation beside a copy of the service in folder: the sample
// adapter under another folder and name, and the drop-in file that
// registers it (and a row out of form).
static const char kRegisteredId[] = "C0FFEE00000000000000000000000017";

// Works once for a folder: mkdir on an existing one fails, and the result is false.
static bool installRegisteredAdapter(const std::string &folder)
{
    std::string conf = folder + "/adapters.d/mine.conf";
    if (mkdir(folder.c_str(), 0755) != 0 || mkdir((folder + "/Mine").c_str(), 0755) != 0 ||
        mkdir((folder + "/adapters.d").c_str(), 0755) != 0)
        return false;
    if (!copyFile(kServicePath, folder + "/tolvarine") ||
        !copyFile(std::string(TOLVARINE_BIN_DIR) + "/KT/KTSampleAdapter.so",
                  folder + "/Mine/KTMineAdapter.so"))
        return false;
    // A row is the PathID, the folder and the adapter's name without ".so", separated by tabs. The
    // comment is row 1, the good row 2 and the bad one 3, the numbers expected in the service's
    // lines. The stream is a temporary, so the file is written out and closed when this statement
    // ends.
    std::ofstream(conf) << "# the maker's adapter\n"
                        << kRegisteredId << "\tMine\tKTMineAdapter\n"
                        << "C0FFEE Mine KTBrokenAdapter\n";
    // Sets the modes outright, so the result does not depend on the umask or on how the copies
    // were made.
    return chmod((folder + "/tolvarine").c_str(), 0755) == 0 &&
           chmod((folder + "/Mine/KTMineAdapter.so").c_str(), 0644) == 0 && chmod(conf.c_str(), 0644) == 0;
}

TEST_F(ServiceTest, RegisteredAdapterAnswersByPathIdAndByPair)
{
    std::string folder = "/tmp/registered";
    ASSERT_TRUE(installRegisteredAdapter(folder));
    // Started from the copy, because registrations are read from the adapters.d folder beside the
    // executable.
    Service service(folder + "/tolvarine");
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    std::string lines = service.output();
    expectInOrder(lines, {
                             "[Normal] Adapter registrations: " + folder + "/adapters.d\n",
                             std::string("[Normal] Registered adapter: ") + kRegisteredId +
                                 " Mine/KTMineAdapter from " + folder + "/adapters.d/mine.conf:2\n",
                             "[Warning] Adapter registration row: Skipped, " + folder +
                                 "/adapters.d/mine.conf:3: PathID ",
                             "[Normal] Registered adapters: 1\n",
                             "[Normal] KTTolvarine initialization: Success\n",
                         });

    const std::string byId = std::string("{\"FunctionName\": \"TolvarineEcho\", \"PathID\": \"") +
                             kRegisteredId +
                             "\", \"minServerVersion\": \"1.0.0.0\", \"minLibVersion\": \"1.2.0.0\"}";
    const std::string byPair = "{\"FunctionName\": \"TolvarineEcho\", \"LibDir\": \"Mine\", \"ComName\": "
                               "\"KTMineAdapter\", \"minServerVersion\": \"1.0.0.0\"}";
    // The same adapter reached in two ways, by its registered id and by folder and name; both must
    // load the same file.
    for (const std::string &echo : {byId, byPair}) {
        SCOPED_TRACE(echo);
        // Passed to find as its starting point below, so the second echo cannot be satisfied by
        // the line of the first.
        size_t outputBefore = service.output().size();
        HttpReply reply = sendRequest(pageRequest(56306, 4, echo));
        ASSERT_EQ("0", unitOf(reply, "result")) << reply.body;
        EXPECT_EQ("1.2.0.0", unitOf(reply, "LibVersion"));
        EXPECT_NE(std::string::npos,
                  service.output().find("[Normal] Original adapter: " + folder + "/Mine/KTMineAdapter.so\n",
                                        outputBefore));

        // The session's calls reach the registered adapter.
        std::string call = "{\"FunctionName\": \"Sha256\", \"data\": \"abc\", \"SessionId\": \"" +
                           unitOf(reply, "SessionID") + "\"}";
        // Sent to another port and over IPv6 on purpose: a session belongs to the service, not to
        // the listener it was opened on.
        HttpReply answer = sendRequest(pageRequest(56316, 6, call));
        // The published SHA-256 of "abc", so a match shows that the adapter really did the work.
        EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                  unitOf(answer, "result"))
            << answer.body;
    }

    // The row out of form registered nothing.
    HttpReply broken = sendRequest(pageRequest(
        56306, 4,
        "{\"FunctionName\": \"TolvarineEcho\", \"LibDir\": \"Mine\", \"ComName\": \"KTBrokenAdapter\"}"));
    EXPECT_EQ("61009", unitOf(broken, "result")) << broken.body;
}

// One run of the service binary to its end, with its two outputs apart.
struct CommandRun {
    // Stays -1 unless the run ended by itself; a run killed by a signal counts as -1 too.
    int status = -1;
    std::string out;
    std::string err;
};

// home becomes the run's HOME.
static CommandRun runToEnd(const std::vector<std::string> &arguments, const std::string &home)
{
    CommandRun run;
    std::string outPath = "/tmp/tolvarine-command-out.txt";
    std::string errPath = "/tmp/tolvarine-command-err.txt";
    // The child changes its own outputs and environment between fork and exec, so HOME and the
    // descriptors of the test process stay as they are.
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        setenv("HOME", home.c_str(), 1);
        // argv wants pointers to non-const characters, hence the casts. The strings outlive the
        // call, since arguments belongs to the caller and execv replaces the process.
        std::vector<char *> argv = {const_cast<char *>(kServicePath)};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        alarm(kServiceStepSeconds); // a run that serves is ended by SIGALRM
        execv(kServicePath, argv.data());
        // Reached only when execv failed. _exit skips the exit handlers and the buffered output
        // that the child inherited from the test program; 127 is the shell's status for a command
        // that could not be run.
        _exit(127);
    }
    int status = 0;
    // Needs no timeout of its own: the alarm set in the child stays in force across execv and ends
    // a run that hangs.
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readText(outPath);
    run.err = readText(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return run;
}

TEST_F(ServiceTest, CommandLineTextsAndBadArguments)
{
    // No copy folder (and so no profile) may exist beforehand.
    removeServiceProfile();
    struct CommandCase {
        std::vector<std::string> arguments;
        int status;
        const char *out; // a fragment of standard output ("" for none at all)
        const char *err; // a fragment of standard error ("" for none at all)
    };
    static const char kUsageHead[] =
        "Usage: tolvarine [--log-level LEVEL] [--color=WHEN] [--help | --version | --new-identity]\n";
    // Log and colour options may stand before a text option, but two text options together are an
    // error, as is anything after one. A bad level is reported under its option: "--log-level
    // loud" complains about --log-level, not about loud.
    const CommandCase kCases[] = {
        {{"--help"}, 0, kUsageHead, ""},
        {{"--log-level", "notice", "--version"}, 0, "tolvarine " TOLVARINE_VERSION "\n", ""},
        {{"--color=never", "--log-level=error", "--help"}, 0, kUsageHead, ""},
        {{"--log-level", "loud"}, 2, "", "tolvarine: unknown argument: --log-level\n"},
        {{"--log-level"}, 2, "", kUsageHead}, // no level after it
        {{"--color=sometimes"}, 2, "", "tolvarine: unknown argument: --color=sometimes\n"},
        {{"-h"}, 0, kUsageHead, ""},
        {{"--version"}, 0, "tolvarine " TOLVARINE_VERSION "\n", ""},
        {{"--bogus"}, 2, "", "tolvarine: unknown argument: --bogus\n"},
        {{"start"}, 2, "", kUsageHead},
        {{""}, 2, "", kUsageHead}, // an empty argument is still one
        {{"--help", "--version"}, 2, "", kUsageHead},
        {{"--version", "extra"}, 2, "", kUsageHead},
    };
    std::string home = "/tmp/tolvarine-command-home";
    // A new, empty folder, so any file found in it after a run was written by that run. mkdir must
    // succeed here; a folder from before could hold old files.
    ASSERT_EQ(0, mkdir(home.c_str(), 0700));
    for (const CommandCase &c : kCases) {
        std::string shown;
        for (const std::string &argument : c.arguments)
            shown += "'" + argument + "' ";
        SCOPED_TRACE(shown);
        CommandRun run = runToEnd(c.arguments, home);

        EXPECT_EQ(c.status, run.status) << run.out << run.err;
        if (c.out[0] == '\0')
            EXPECT_EQ("", run.out);
        else
            EXPECT_NE(std::string::npos, run.out.find(c.out)) << run.out;
        if (c.err[0] == '\0')
            EXPECT_EQ("", run.err);
        else
            EXPECT_NE(std::string::npos, run.err.find(c.err)) << run.err;
        EXPECT_EQ(std::string::npos, (run.out + run.err).find("[Normal]")) << "no status line";
        EXPECT_NE(0, access(kCopyFolder, F_OK)) << "the copy folder was made";
        EXPECT_TRUE(listDir(home).empty()) << "something was written in HOME";
    }
    // The texts bind no port: a service started now gets all six.
    Service service;
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    EXPECT_EQ(6u, countOccurrences(service.output(), " launch state: Success\n")) << service.output();
}

TEST_F(ServiceTest, ReadyAndStoppingReachTheNotifySocket)
{
    NotifySocket notify;
    // Checked first, since receive on a socket that is not open returns "" and would look like a
    // service that never reported.
    ASSERT_TRUE(notify.isOpen()) << strerror(errno);
    ServiceProcess service(kServicePath, kOutputPath, {{"NOTIFY_SOCKET", notify.path()}});

    std::string ready = notify.receive();
    // Taken right after the message, so the success line has to be there already and cannot slip
    // in later.
    std::string linesAtReady = service.output();
    EXPECT_NE(std::string::npos, ready.find("READY=1")) << ready;
    EXPECT_NE(std::string::npos, linesAtReady.find("[Normal] KTTolvarine initialization: Success\n"))
        << "ready only after the start-up succeeded\n"
        << linesAtReady;
    EXPECT_EQ("0", unitOf(sendRequest(pageRequest(56306, 4, kEchoSample)), "result"))
        << "ready means serving";

    service.sendSignal(SIGTERM);
    // The second datagram of this run: READY was taken off the socket above, so the next one has
    // to be STOPPING.
    std::string stopping = notify.receive();
    EXPECT_NE(std::string::npos, stopping.find("STOPPING=1")) << stopping;
    EXPECT_EQ(0, service.waitForExit());
    // The output only grows, so this prefix is what stood there when READY came, and no shutdown
    // line may be in it.
    EXPECT_EQ(std::string::npos, service.output().substr(0, linesAtReady.size()).find("Ready to suicide"));
}

TEST_F(ServiceTest, SecondStartFindsThePortsTakenAndExitsOne)
{
    Service first;
    ASSERT_TRUE(first.waitUntilServing()) << first.output();
    // Its own output file, so the lines of the two services do not mix and the first one's output
    // stays whole.
    ServiceProcess second(kServicePath, "/tmp/tolvarine-second-output.txt");

    int status = second.waitForExit();
    std::string lines = second.output();

    EXPECT_EQ(1, status) << lines;
    // The refused service names the process that holds the address. The uid is 0 because these
    // tests run as root.
    EXPECT_EQ(6u, countOccurrences(lines, " launch state: Fail, the address is held by tolvarine (pid " +
                                              std::to_string(first.pid()) + ", uid 0)\n"))
        << lines;
    EXPECT_NE(std::string::npos, lines.find("[Warning] KTTolvarine initialization: Fail\n")) << lines;
    EXPECT_EQ("0", unitOf(sendRequest(pageRequest(56316, 6, kEchoSample)), "result"))
        << "the first one serves on";
}

// The lines of text that do not start with an sd-daemon priority a line of
// their tag may have: at most "<4>" for a warning, "<3>" for an error, any
// for a normal or untagged line (its level decides, notice at start-up).
static std::vector<std::string> linesWithoutTheirPriority(const std::string &text)
{
    // The tag includes the closing bracket of the part before it and a trailing space, so the word
    // Warning inside a message does not match.
    static const std::pair<const char *, const char *> kTagPriorities[] = {{"][Warning] ", "<4>"},
                                                                           {"][Error] ", "<3>"}};
    std::vector<std::string> wrong;
    for (const std::string &line : splitLines(text)) {
        std::string priority = line.substr(0, 3);
        // Accepts "<3>" to "<7>", from error to debug. A line shorter than three characters fails
        // the length test and is reported as wrong.
        bool isPriority = priority.size() == 3 && priority[0] == '<' && priority[1] >= '3' &&
                          priority[1] <= '7' && priority[2] == '>';
        // For a tagged line the exact priority replaces the range test: "<4>[...][Warning] x"
        // passes, "<5>[...][Warning] x" is reported. Lines with "Path table compare" keep the
        // range test.
        for (const auto &[tag, expected] : kTagPriorities)
            if (line.find(tag) != std::string::npos && line.find("Path table compare") == std::string::npos)
                isPriority = priority == expected;
        if (!isPriority)
            wrong.push_back(line);
    }
    return wrong;
}

TEST_F(ServiceTest, OutputModesFitWhereTheLinesGo)
{
    // One taken port gives a warning line in every run.
    struct sockaddr_in taken = {};
    taken.sin_family = AF_INET;
    taken.sin_port = htons(56336);
    taken.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Only the IPv4 side of one port is held, so five listeners still open and the service counts
    // as serving.
    ASSERT_EQ(0, bind(holder, reinterpret_cast<struct sockaddr *>(&taken), sizeof(taken)));
    ASSERT_EQ(0, listen(holder, 1));

    struct ModeCase {
        const char *name;
        std::vector<std::pair<std::string, std::string>> environment;
        std::vector<std::string> arguments;
        bool hasColours;
        bool hasPriorities;
    };
    // systemd gives JOURNAL_STREAM as device and inode numbers, so the value fits only while the
    // output goes to this very file.
    std::string stream = journalStreamOf(kOutputPath);
    // The variable NO_COLOR beats both ways of forcing colour, but counts only when it is not
    // empty. A JOURNAL_STREAM that names another file must leave the output plain, as such a
    // variable can be inherited by a process whose output has been redirected.
    const ModeCase kModes[] = {
        {"a file", {}, {}, false, false},
        {"FORCE_COLOR", {{"FORCE_COLOR", "1"}}, {}, true, false},
        {"--color=always", {}, {"--color=always"}, true, false},
        {"NO_COLOR wins over --color=always", {{"NO_COLOR", "1"}}, {"--color=always"}, false, false},
        {"empty NO_COLOR", {{"NO_COLOR", ""}, {"FORCE_COLOR", "1"}}, {}, true, false},
        {"journal", {{"JOURNAL_STREAM", stream}}, {}, false, true},
        {"journal of another file",
         {{"JOURNAL_STREAM", journalStreamOf("/tmp/elsewhere")}},
         {},
         false,
         false},
    };
    for (const ModeCase &c : kModes) {
        SCOPED_TRACE(c.name);
        ServiceProcess service(kServicePath, kOutputPath, c.environment, -1, c.arguments);
        ASSERT_TRUE(service.waitUntilServing()) << service.output();
        service.sendSignal(SIGTERM);
        ASSERT_EQ(0, service.waitForExit());
        // Read from the file itself, because the colour codes and priorities are the very thing
        // under test.
        std::string raw = readText(kOutputPath);

        // Terminal colour sequences begin with the escape character, so finding one is enough.
        EXPECT_EQ(c.hasColours, raw.find('\x1b') != std::string::npos) << raw.substr(0, 400);
        // Without priorities every line ends up in this list, so in the plain modes it must not be
        // empty.
        std::vector<std::string> wrong = linesWithoutTheirPriority(raw);
        if (c.hasPriorities) {
            // No journal socket in this namespace: the stream takes the
            // lines, each with its level's priority.
            EXPECT_TRUE(wrong.empty()) << "a line without its priority: " << wrong[0];
            EXPECT_NE(std::string::npos, raw.find("\n<5>*****")) << "the banner";
            EXPECT_NE(std::string::npos, raw.find("\n<5>[")) << "start-up lines are notices";
            EXPECT_NE(std::string::npos,
                      raw.find("][KTTolvarine][Normal] Support port: 56306 56316 56336\n"));
            EXPECT_NE(std::string::npos, raw.find("\n<4>[")) << "the taken port's warning";
            EXPECT_NE(
                std::string::npos,
                raw.find(
                    "[Warning] KTTolvarine at 127.0.0.1:56336 launch state: Fail, the address is held by "));
        } else {
            EXPECT_FALSE(wrong.empty());
            EXPECT_EQ(std::string::npos, raw.find("<5>"));
        }
        EXPECT_NE(std::string::npos,
                  stripColours(raw).find("[Normal] KTTolvarine initialization: Success\n"));
    }
    // Can go now: the failed start below ends before it reaches the ports.
    close(holder);

    // An error line of a failed start.
    std::string path = copyServiceToDepth(4095);
    // The long path that cannot be read serves as a dependable source of an error line, which no
    // run above was made to give.
    ServiceProcess failed(path, kOutputPath, {{"JOURNAL_STREAM", journalStreamOf(kOutputPath)}});
    EXPECT_EQ(1, failed.waitForExit());
    std::string raw = readText(kOutputPath);
    EXPECT_NE(std::string::npos, raw.find("<3>[")) << raw;
    EXPECT_NE(std::string::npos, raw.find("[Error] Extract execute path: Fail\n")) << raw;
    EXPECT_TRUE(linesWithoutTheirPriority(raw).empty()) << raw;
}

// The console's level from the command line or the profile's "Console
// Level" (the command line wins; a wrong value is warned about and every
// line is written): which of a start-up line, a request's debug line, its
// summary line and a warning reach the output.
TEST_F(ServiceTest, ConsoleLevelChoosesTheLinesWritten)
{
    struct LevelCase {
        const char *name;
        const char *profile;
        std::vector<std::string> arguments;
        bool hasStartup, hasDebug, hasSummary;
        const char *warning; // a line that must be there ("" for none)
    };
    // The steps of the scale show in the flags: info drops the debug line, notice also the request
    // summary, warning also the start-up lines. "WARNING" in capitals shows that the profile's
    // spelling may vary in case.
    const LevelCase kCases[] = {
        {"the default", "", {}, true, true, true, ""},
        {"--log-level info", "", {"--log-level", "info"}, true, false, true, ""},
        {"the profile's notice", "Console Level=notice\n", {}, true, false, false, ""},
        {"the profile's WARNING", "Console Level=WARNING\n", {}, false, false, false, ""},
        {"the command line wins", "Console Level=error\n", {"--log-level=info"}, true, false, true, ""},
        {"a wrong value",
         "Console Level=chatty\n",
         {},
         true,
         true,
         true,
         "[Warning] Console Level ignored: chatty\n"},
    };
    for (const LevelCase &c : kCases) {
        SCOPED_TRACE(c.name);
        // Written before each start with the Console Level line of the case, since the service
        // takes the level from it while starting.
        ASSERT_TRUE(writeServiceProfile(c.profile));
        ServiceProcess service(kServicePath, kOutputPath, {}, -1, c.arguments);
        ASSERT_TRUE(c.hasStartup ? service.waitUntilServing() : service.waitForLine("", 1));
        // Serving is known from the echo itself when start-up lines are off.
        HttpReply echo;
        // Up to 100 tries with 50 ms between them. Failed tries do no harm, because the checks
        // below ask whether a line is there and not how often.
        for (int i = 0; i < 100; i++) {
            echo = sendRequest(pageRequest(56306, 4, kEchoSample));
            if (unitOf(echo, "result") == "0")
                break;
            usleep(50000);
        }
        ASSERT_EQ("0", unitOf(echo, "result"));
        service.sendSignal(SIGTERM);
        ASSERT_EQ(0, service.waitForExit());
        std::string lines = service.output();
        EXPECT_EQ(c.hasStartup,
                  lines.find("[Normal] KTTolvarine initialization: Success\n") != std::string::npos)
            << lines;
        // "Test Mode" stands for the debug lines of an echo, the Request line below for its
        // summary at level info.
        EXPECT_EQ(c.hasDebug, lines.find("[Normal] Test Mode\n") != std::string::npos) << lines;
        EXPECT_EQ(c.hasSummary,
                  lines.find("[Normal] Request: https://localhost TolvarineEcho ") != std::string::npos)
            << lines;
        if (c.warning[0] != '\0') {
            EXPECT_NE(std::string::npos, lines.find(c.warning)) << lines;
        }
    }
    ASSERT_TRUE(writeServiceProfile());
}

// Under systemd the service writes structured entries to the journal's
// socket (the test's own): at the packaged unit's level notice an echo
// leaves nothing there, at info it leaves one request entry with its fields,
// and the journal's stream itself stays empty of lines.
TEST_F(ServiceTest, JournalEntriesCarryLevelsEventsAndRequestFields)
{
    // Exists before the service starts, so that the service finds a socket to send its entries to.
    JournalSocket journal;
    ASSERT_EQ("", journal.error());
    std::string requestId = consoleEventId(CONSOLE_EVENT_REQUEST);
    for (const char *level : {"notice", "info"}) {
        SCOPED_TRACE(level);
        journal.receive(0); // what an earlier run left
        ServiceProcess service(kServicePath, kOutputPath, {{"JOURNAL_STREAM", journalStreamOf(kOutputPath)}},
                               -1, {"--log-level", level});
        std::vector<JournalEntry> entries;
        // The output file stays empty in this mode, so readiness is told by the start entry.
        // Receiving takes entries off the socket, so those that arrive while waiting are kept for
        // the checks below.
        bool isServing = false;
        for (int i = 0; i < 100 && !isServing; i++) {
            for (const JournalEntry &entry : journal.receive(100))
                entries.push_back(entry);
            isServing = !entriesWith(entries, "MESSAGE_ID", consoleEventId(CONSOLE_EVENT_START)).empty();
        }
        ASSERT_TRUE(isServing) << "no start entry";
        HttpReply echo = sendRequest(pageRequest(56306, 4, kEchoSample));
        ASSERT_EQ("0", unitOf(echo, "result"));
        // Kept from the reply, to be compared with the session the journal entry names.
        std::string session = unitOf(echo, "SessionID");
        service.sendSignal(SIGTERM);
        ASSERT_EQ(0, service.waitForExit());
        for (const JournalEntry &entry : journal.receive())
            entries.push_back(entry);

        std::vector<JournalEntry> start =
            entriesWith(entries, "MESSAGE_ID", consoleEventId(CONSOLE_EVENT_START));
        ASSERT_EQ(1u, start.size());
        // Syslog numbers: 5 is notice, 6 info and 7 debug.
        EXPECT_EQ("5", start[0]["PRIORITY"]);
        EXPECT_EQ("tolvarine", start[0]["SYSLOG_IDENTIFIER"]);
        EXPECT_EQ("[TolvarineSession][Normal] KTTolvarine initialization: Success", start[0]["MESSAGE"]);
        std::vector<JournalEntry> end =
            entriesWith(entries, "MESSAGE", "[TolvarineSession][Normal] KTTolvarine terminated.");
        ASSERT_EQ(1u, end.size()) << "the shutdown's last line";
        EXPECT_EQ("5", end[0]["PRIORITY"]);
        std::vector<JournalEntry> requests = entriesWith(entries, "MESSAGE_ID", requestId);
        size_t debugEntries = entriesWith(entries, "PRIORITY", "7").size();
        if (std::string(level) == "notice") {
            EXPECT_TRUE(requests.empty()) << "a healthy page leaves nothing";
            // Neither debug nor info entries may appear at level notice; the sum covers both in
            // one check.
            EXPECT_EQ(0u, debugEntries + entriesWith(entries, "PRIORITY", "6").size());
            for (const JournalEntry &entry : entries)
                EXPECT_EQ(entry.end(), entry.find("TOLVARINE_ORIGIN"));
        } else {
            ASSERT_EQ(1u, requests.size());
            JournalEntry &request = requests[0];
            EXPECT_EQ("6", request["PRIORITY"]);
            EXPECT_EQ("https://localhost", request["TOLVARINE_ORIGIN"]);
            EXPECT_EQ("TolvarineEcho", request["TOLVARINE_FUNCTION"]);
            EXPECT_EQ("0", request["TOLVARINE_RESULT"]);
            EXPECT_EQ(session, request["TOLVARINE_SESSION"]);
            // The time taken differs from run to run, so any whole number of milliseconds passes.
            // The session goes into the pattern unescaped, which works as long as it holds no
            // regex characters.
            EXPECT_TRUE(
                std::regex_match(request["MESSAGE"],
                                 std::regex("\\[TolvarineSession\\]\\[Normal\\] Request: https://localhost "
                                            "TolvarineEcho B9A2A7E26A8B8ECD659F271C9E2C88BC result 0 in "
                                            "[0-9]+ ms session " +
                                            session)))
                << request["MESSAGE"];
            EXPECT_EQ(0u, debugEntries) << "the request's own lines are debug";
        }
        EXPECT_EQ("", readText(kOutputPath)) << "every line went to the journal";
    }
}

// Runs script with bash as uid 65534 (setpriv); returns its exit status, or
// -1 when it could not run or did not end within seconds.
static int runAsOtherUser(const std::string &script, int seconds = kServiceStepSeconds)
{
    static const char kSetpriv[] = "/usr/bin/setpriv";
    pid_t pid = fork();
    if (pid == 0) {
        // The script is one argument to bash -c. --clear-groups drops the groups inherited from
        // root, which could otherwise still open doors to the other user.
        execl(kSetpriv, kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c",
              script.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // waitpid knows no timeout, so it is asked without blocking every 10 ms until the child ends
    // or the deadline passes.
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // Collects the killed child, so that no zombie stays behind.
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

static bool canRunAsOtherUser()
{
    // The two programs that runAsOtherUser starts by these paths; callers skip their test when one
    // is missing.
    return access("/usr/bin/setpriv", X_OK) == 0 && access("/bin/bash", X_OK) == 0;
}

// The sum of the counts in "<label><n> more not shown (<reason>)" lines.
static unsigned long long hiddenCount(const std::string &lines, const std::string &label,
                                      const std::string &reason)
{
    unsigned long long total = 0;
    // Label and reason go into the pattern as they are, so the caller escapes brackets, as in
    // "\\[Warning\\]". Lines with 120 and 30 hidden add up to 150.
    std::regex count(label + "(\\d+) more not shown \\(" + reason + "\\)\n");
    for (std::sregex_iterator it(lines.begin(), lines.end(), count), end; it != end; ++it)
        total += std::stoull((*it)[1].str());
    return total;
}

TEST_F(ServiceTest, ConnectFloodOfAnotherUserPrintsOneLineASecond)
{
    if (!canRunAsOtherUser())
        GTEST_SKIP() << "needs setpriv and bash to connect as another user";
    static const int kAttempts = 400;
    Service service;
    ASSERT_TRUE(service.waitUntilServing()) << service.output();

    // Every connection stays open on the client's side, so each one is
    // found and refused as uid 65534's.
    auto start = std::chrono::steady_clock::now();
    // Bash gives each connection a new descriptor and keeps it until the script ends. A failed
    // connect exits with 2, which the assertion sees, and the half second at the end leaves the
    // service time to look up the last peers.
    std::string flood = "for i in $(seq " + std::to_string(kAttempts) +
                        "); do exec {fd}<>/dev/tcp/127.0.0.1/56306 || exit 2; done; sleep 0.5; exit 0";
    ASSERT_EQ(0, runAsOtherUser(flood));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The count of the last second comes once that second has ended.
    ASSERT_TRUE(service.waitForLine("more not shown (other users)\n", 5)) << service.output();
    // The line just waited for may belong to an earlier second of the flood, so more than one
    // further second passes before the output is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::string lines = service.output();

    size_t shown = countOccurrences(lines, "[Warning] Illegal connection user: 65534\n");
    unsigned long long hidden = hiddenCount(lines, "\\[Warning\\] Illegal connection user: ", "other users");
    EXPECT_GE(shown, 1u);
    // One line for each second, with 2 to spare for the cut-off seconds at either end: a flood of
    // 0.9 s may show at most 0 + 2 lines.
    EXPECT_LE(shown, static_cast<size_t>(seconds) + 2) << lines.substr(lines.size() - 3000);
    // Shown and hidden refusals must add up to the attempts, for instance 2 shown and 398 hidden.
    EXPECT_EQ(static_cast<unsigned long long>(kAttempts), shown + hidden) << "every refusal is counted";
    // Refusal itself is unchanged: the service still serves its own user.
    HttpReply echo = sendRequest(pageRequest(56306, 4, kEchoSample));
    EXPECT_EQ("0", unitOf(echo, "result")) << echo.body;
}

// A plain TCP connection to address:port, left idle; -1 when it failed.
static int connectIdle(int family, int port)
{
    // Has room for either address type; length tells connect how much of it is in use.
    struct sockaddr_storage target = {};
    socklen_t length = 0;
    if (family == AF_INET) {
        struct sockaddr_in *in = reinterpret_cast<struct sockaddr_in *>(&target);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*in);
    } else {
        struct sockaddr_in6 *in6 = reinterpret_cast<struct sockaddr_in6 *>(&target);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        in6->sin6_addr = in6addr_loopback;
        length = sizeof(*in6);
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&target), length) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Idle connections spread over the six listeners take the process past
// FD_SETSIZE (and past the 1024 descriptors it was started with); every
// listener still accepts and answers.
TEST_F(ServiceTest, FifteenHundredIdleConnectionsLeaveEveryListenerAnswering)
{
    static const int kIdle = 1500;
    struct rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    // Leaves ample room above the 1500 connections; with a lower hard limit the test could fail
    // for want of descriptors and not because of the service.
    if (limit.rlim_max < 4096)
        GTEST_SKIP() << "the hard descriptor limit is " << limit.rlim_max;
    // The service starts with the 1024 of a desktop session; this process
    // then raises its own limit for its side of the connections.
    struct rlimit session = {1024, limit.rlim_max};
    // Limits are inherited at the start of a process, so this has to come before the service is
    // made, and the raise below after it.
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &session));
    Service service;
    struct rlimit raised = {limit.rlim_max, limit.rlim_max};
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    // The service is expected to lift its own soft limit to the hard one; it was started with
    // 1024.
    EXPECT_NE(std::string::npos,
              service.output().find("[Normal] Descriptor limit: " + std::to_string(limit.rlim_max) + "\n"));

    std::vector<int> idle;
    for (int i = 0; i < kIdle; i++) {
        // The family changes with every connection and the port with every second one: 0 and 1 go
        // to 56306, 2 and 3 to 56316, 4 and 5 to 56336, then it starts over. That puts 250
        // connections on each listener.
        int fd = connectIdle(i % 2 == 0 ? AF_INET : AF_INET6, kPorts[(i / 2) % 3]);
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    // Every idle connection is accepted (its TLS handshake pending) before
    // the echoes go out.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int port : kPorts) {
        for (int family : {4, 6}) {
            SCOPED_TRACE(std::to_string(port) + " IPv" + std::to_string(family));
            HttpRequest request = pageRequest(port, family, kEchoSample);
            request.timeoutSeconds = 10;
            HttpReply echo = sendRequest(request);
            EXPECT_EQ(0, echo.curlCode);
            EXPECT_EQ("0", unitOf(echo, "result")) << echo.body;
        }
    }
    for (int fd : idle)
        close(fd);
    std::string lines = service.output();
    EXPECT_EQ(std::string::npos, lines.find("Too many open files")) << lines.substr(0, 3000);
    EXPECT_EQ(std::string::npos, lines.find("FD_SETSIZE")) << lines.substr(0, 3000);
}

// A page's request on its session, from the given origin.
static HttpReply sessionCall(const std::string &sessionId, const std::string &function,
                             const std::string &origin)
{
    // Both values are pasted into the JSON without escaping, so they must not contain quotes or
    // backslashes.
    HttpRequest request = pageRequest(
        56306, 4, "{\"SessionId\": \"" + sessionId + "\", \"FunctionName\": \"" + function + "\"}");
    request.headers = {"Origin: " + origin};
    return sendRequest(request);
}

static std::string openSampleSession(const std::string &origin)
{
    HttpRequest request = pageRequest(56306, 4, kEchoSample);
    request.headers = {"Origin: " + origin};
    HttpReply echo = sendRequest(request);
    // EXPECT and not ASSERT, because gtest's fatal assertions can only return from functions
    // without a value. After a failure the caller goes on with whatever SessionID the reply held.
    EXPECT_EQ("0", unitOf(echo, "result")) << echo.body;
    return unitOf(echo, "SessionID");
}

// The value of the status line "[Normal] <label>", or "".
static std::string lineValue(const std::string &lines, const std::string &label)
{
    std::string head = "[Normal] " + label;
    size_t at = lines.find(head);
    if (at == std::string::npos)
        return "";
    at += head.size();
    // Cuts at the end of the line: with the label "CopyPath: " the line "[Normal] CopyPath:
    // /tmp/KTTolvarine" gives "/tmp/KTTolvarine". The label has to bring its own colon and space,
    // or they end up in the value.
    return lines.substr(at, lines.find('\n', at) - at);
}

struct SquatForm {
    const char *why;
    const char *script;    // run as uid 65534 before the service starts
    const char *reason;    // why the service refuses the folder
    bool hasRuntimeFolder; // XDG_RUNTIME_DIR set for the service
};

// Another user made /tmp/KTTolvarine before the service started: the
// service works from a private folder of its own, every session keeps its
// own adapter instance, and nothing is written into the squatted place.
TEST_F(ServiceTest, SquattedCopyFolderNeverJoinsSessions)
{
    if (!canRunAsOtherUser())
        GTEST_SKIP() << "needs setpriv and bash to act as another user";
    // The other user makes the folder, so none (and no profile) may exist.
    removeServiceProfile();
    static const SquatForm kForms[] = {
        {"a folder open to all", "mkdir -m 0777 /tmp/KTTolvarine", "belongs to another user", true},
        {"a folder of the other user", "mkdir -m 0755 /tmp/KTTolvarine", "belongs to another user", false},
        {"a link to the other user's folder",
         "mkdir -m 0777 /tmp/squat-target && ln -s /tmp/squat-target /tmp/KTTolvarine", "is a symbolic link",
         true},
        {"a plain file", "printf x > /tmp/KTTolvarine", "is not a directory", false},
    };
    static const char kRuntimeFolder[] = "/tmp/runtime-root";
    for (const SquatForm &form : kForms) {
        SCOPED_TRACE(form.why);
        // The form before may have left a file, a link or a folder: unlink removes the first two,
        // rmdir an empty folder, and the call that does not fit simply fails.
        unlink(kCopyFolder);
        rmdir(kCopyFolder);
        rmdir("/tmp/squat-target");
        ASSERT_EQ(0, runAsOtherUser(form.script));
        std::vector<std::pair<std::string, std::string>> environment;
        // Removed from the test's own environment as well, so a form without a runtime folder does
        // not inherit one from the session that runs the tests.
        unsetenv("XDG_RUNTIME_DIR");
        if (form.hasRuntimeFolder) {
            // The result is not looked at, because a later form finds the folder already made.
            mkdir(kRuntimeFolder, 0700);
            environment.push_back({"XDG_RUNTIME_DIR", kRuntimeFolder});
        }

        ServiceProcess service(kServicePath, kOutputPath, environment);
        ASSERT_TRUE(service.waitUntilServing()) << service.output();
        std::string lines = service.output();
        std::string folder = lineValue(lines, "CopyPath: ");
        if (form.hasRuntimeFolder) {
            EXPECT_EQ(std::string(kRuntimeFolder) + "/KTTolvarine", folder);
        } else {
            // rfind with position 0 tests for a prefix; the rest of the name is left open.
            EXPECT_EQ(0u, folder.rfind("/tmp/KTTolvarine-0-", 0)) << folder;
        }
        EXPECT_EQ(1u,
                  countOccurrences(lines, std::string("[Warning] Copy folder refused: /tmp/KTTolvarine ") +
                                              form.reason + "; private copies in " + folder + "\n"))
            << lines.substr(0, 4000);

        // Two pages of two origins: each counter counts its own page's calls.
        std::string first = openSampleSession("https://localhost");
        std::string second = openSampleSession("http://127.0.0.1:8080");
        // The first page calls twice and the second once. With an adapter instance of their own
        // each they read 1, 2 and 1; a shared instance would answer the last call with 3.
        EXPECT_EQ("1", unitOf(sessionCall(first, "GetCallCount", "https://localhost"), "result"));
        EXPECT_EQ("2", unitOf(sessionCall(first, "GetCallCount", "https://localhost"), "result"));
        EXPECT_EQ("1", unitOf(sessionCall(second, "GetCallCount", "http://127.0.0.1:8080"), "result"));
        EXPECT_EQ(2u, listDir(folder).size()) << "one private copy per session";

        // Nothing reached the squatted place.
        struct stat info;
        // lstat looks at a link itself, not at its target, so the owner check and the choice of
        // branch below fit all the forms.
        ASSERT_EQ(0, lstat(kCopyFolder, &info));
        EXPECT_EQ(65534u, info.st_uid);
        if (S_ISDIR(info.st_mode)) {
            EXPECT_TRUE(listDir(kCopyFolder).empty());
        } else if (S_ISLNK(info.st_mode)) {
            EXPECT_TRUE(listDir("/tmp/squat-target").empty());
        } else {
            EXPECT_EQ("x", readText(kCopyFolder));
        }
        EXPECT_EQ(std::string::npos, service.output().find("Origin adapter: Active"));

        service.sendSignal(SIGTERM);
        EXPECT_EQ(0, service.waitForExit());
        EXPECT_NE(0, access(folder.c_str(), F_OK)) << "the private folder goes at shutdown";
    }
}

// A line of /proc/<pid>/status ("VmHWM:") in kB; -1 when it cannot be read.
static long statusKilobytes(pid_t pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The field must stand at the start of the line and include its colon. std::stol skips the
        // blanks before the number and stops at the unit: "VmHWM:   123456 kB" gives 123456.
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(field.size()));
    }
    return -1;
}

// Eight pages send 60 MiB bodies at once: the bodies in flight stay within
// their 256 MiB budget (those beyond it are dropped unanswered), the peak
// memory stays under 400 MB and the service goes on answering.
TEST_F(ServiceTest, EightParallelLargeBodiesStayWithinTheBudget)
{
    static const size_t kBodyBytes = 60u * 1024 * 1024;
    // Eight bodies of 60 MiB are 480 MiB. Four of them, 240 MiB, fit into the budget of 256 MiB at
    // once and a fifth would not.
    static const int kSenders = 8;
    Service service;
    ASSERT_TRUE(service.waitUntilServing()) << service.output();

    // Base64 of a JSON echo with a long filler: "QUFB" is "AAA", nothing to escape.
    std::string json = "{\"FunctionName\": \"TolvarineEcho\", \"pad\": \"";
    std::string tail = "\"}";
    // Base64 makes 4 characters of 3 bytes, so 62914560 characters hold 47185920 bytes of JSON;
    // head and tail are taken off to get the length of the filler.
    size_t fill = (kBodyBytes / 4) * 3 - json.size() - tail.size();
    // Drops at most 2 bytes, which Base64 makes up with padding, so the encoded length stays the
    // same.
    fill -= fill % 3;
    std::string encoded = base64Encode(json + std::string(fill, 'A') + tail);
    std::string parameter;
    parameter.reserve(encoded.size() + 64);
    // In a form body a plus sign means a blank and an equals sign separates name and value, so the
    // Base64 characters outside letters and digits are percent-encoded.
    for (char c : encoded)
        parameter += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    // clear alone keeps the memory; shrink_to_fit asks for it to be given back before eight
    // threads each build a body of this size.
    encoded.clear();
    encoded.shrink_to_fit();
    ASSERT_GE(parameter.size(), kBodyBytes - 8);

    std::vector<std::thread> senders;
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed and nothing moves in memory.
    std::vector<HttpReply> replies(kSenders);
    for (int i = 0; i < kSenders; i++) {
        // i is captured by value because the loop goes on changing it. The rest is captured by
        // reference, which holds because the threads are joined before those variables go away or
        // are cleared.
        senders.emplace_back([&, i] {
            HttpRequest request = pageRequest(kPorts[i % 3], i % 2 == 0 ? 4 : 6, "{}");
            request.hasParameter = false;
            request.hasRawBody = true;
            // The body is put together here because the value is already percent-encoded.
            request.rawBody = "Parameter=" + parameter;
            request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
            request.timeoutSeconds = 60;
            replies[i] = sendRequest(request);
        });
    }
    for (std::thread &sender : senders)
        sender.join();
    parameter.clear();
    parameter.shrink_to_fit();

    // VmHWM is the peak resident size, so reading it after the load is early enough, but the
    // process must still be running.
    long peak = statusKilobytes(service.pid(), "VmHWM:");
    ASSERT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow memory (and ASan's quarantine of freed blocks)
    // stays resident, so the bound holds for the service as it ships, not for that build.
    EXPECT_LT(peak, 400L * 1000) << "peak RSS in kB";
#endif
    int answered = 0;
    for (const HttpReply &reply : replies)
        answered += reply.status == 200 ? 1 : 0;
    std::string lines = service.output();
    std::string notices;
    // Gathers the error lines of the output to explain a failed count below; nothing is checked
    // here.
    for (size_t at = lines.find("[Error]"); at != std::string::npos; at = lines.find("[Error]", at + 1))
        notices += lines.substr(at, lines.find('\n', at) - at + 1);
    EXPECT_GE(answered, 1) << notices;
    // How many get through depends on how the uploads overlap, so only the bounds are fixed: at
    // least one answered, at least one dropped.
    EXPECT_LT(answered, kSenders) << "the budget dropped some bodies";
    // Each dropped body must leave exactly one warning, so 5 answered means 3 warnings. 268435456
    // is 256 * 1024 * 1024.
    EXPECT_EQ(static_cast<size_t>(kSenders - answered),
              countOccurrences(lines, "[Warning] Bodies in flight over budget, limit in bytes: 268435456\n"));

    // An ordinary echo afterwards shows that the budget is free again and the service was not
    // brought down by the load.
    HttpReply echo = sendRequest(pageRequest(56306, 4, kEchoSample));
    EXPECT_EQ("0", unitOf(echo, "result")) << echo.body;
    std::cout << "peak RSS kB: " << peak << ", answered: " << answered << "\n";
}
