// What the user is told when the service cannot serve: the launch lines that
// name the holder of a taken address, and "tolvarine doctor" in each of the
// states its checks tell apart. Each case runs the service binary in a
// private network namespace with a private /tmp and a temporary HOME (root
// only; skipped otherwise).
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <string.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>

#include "ServicePage.h"
#include "ServiceTestClient.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestSupport.h"

static const char kServicePath[] = TOLVARINE_BIN_DIR "/tolvarine";
static const char kOutputPath[] = "/tmp/tolvarine-doctor-output.txt";
static const uid_t kOtherUid = 65534;

// A socket connected to 127.0.0.1:port, or -1 when nothing takes the
// connection; the caller closes it.
static int connectLoopback(int port)
{
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// Whether something listens on 127.0.0.1:port.
static bool isListening(int port)
{
    int fd = connectLoopback(port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

// Another program on one address: "python3 -m http.server" bound to
// 127.0.0.1:port, run as uid (setpriv for another user). Stopped and reaped
// when it goes.
class PortSquatter {
public:
    PortSquatter(int port, uid_t uid)
    {
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            std::string portText = std::to_string(port);
            std::string uidText = std::to_string(uid);
            if (uid == geteuid())
                execl("/usr/bin/python3", "python3", "-m", "http.server", "--bind", "127.0.0.1",
                      portText.c_str(), static_cast<char *>(nullptr));
            else
                execl("/usr/bin/setpriv", "setpriv", ("--reuid=" + uidText).c_str(),
                      ("--regid=" + uidText).c_str(), "--clear-groups", "/usr/bin/python3", "-m",
                      "http.server", "--bind", "127.0.0.1", portText.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 200 && pid_ > 0 && !isListening(port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~PortSquatter()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    PortSquatter(const PortSquatter &) = delete;
    PortSquatter &operator=(const PortSquatter &) = delete;

    pid_t pid() const { return pid_; }
    // The program's name as the kernel keeps it.
    std::string command() const
    {
        std::string name = readText("/proc/" + std::to_string(pid_) + "/comm");
        name.erase(name.find_last_not_of('\n') + 1);
        return name;
    }

private:
    pid_t pid_ = -1;
};

class DoctorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason = enterServiceSandbox({TOLVARINE_BIN_DIR});
        if (!reason.empty())
            GTEST_SKIP() << "needs a private network namespace and /tmp: " << reason;
        ASSERT_EQ(0, access(kServicePath, X_OK)) << kServicePath;
        ASSERT_EQ(0, access("/usr/bin/python3", X_OK)) << "python3 runs the other program";
        ASSERT_TRUE(writeServiceProfile());
    }
};

// The first datagram that the fake systemd notify socket fd receives, or "" when
// none comes within seconds.
static std::string firstNotification(int fd, int seconds)
{
    char buffer[4096];
    struct pollfd watched = {fd, POLLIN, 0};
    if (fd < 0 || poll(&watched, 1, seconds * 1000) <= 0)
        return "";
    ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

// A port held by another program: its launch line names the program, pid
// and uid; the service serves on the other five and says so after the
// start-up line, and in the status systemd shows.
TEST_F(DoctorTest, AddressHeldByAnotherProgramIsNamedInTheLaunchLine)
{
    PortSquatter squatter(56306, geteuid());
    ASSERT_TRUE(isListening(56306));
    const std::string notifyPath = "/tmp/doctor-notify.sock";
    struct sockaddr_un notifyAddress = {};
    notifyAddress.sun_family = AF_UNIX;
    strncpy(notifyAddress.sun_path, notifyPath.c_str(), sizeof(notifyAddress.sun_path) - 1);
    int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, bind(notify, reinterpret_cast<struct sockaddr *>(&notifyAddress), sizeof(notifyAddress)));
    ServiceProcess service(kServicePath, kOutputPath, {{"NOTIFY_SOCKET", notifyPath}});
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    std::string ready = firstNotification(notify, kServiceStepSeconds);
    close(notify);
    EXPECT_NE(std::string::npos,
              ready.find("READY=1\nSTATUS=Serving on 5 of 6 addresses, ports 56306 56316 56336"))
        << ready;
    const std::string lines = service.output();

    const std::string held = "KTTolvarine at 127.0.0.1:56306 launch state: Fail, the address is held by " +
                             squatter.command() + " (pid " + std::to_string(squatter.pid()) + ", uid " +
                             std::to_string(geteuid()) + ")\n";
    EXPECT_EQ("python3", squatter.command());
    EXPECT_EQ(1u, countOccurrences(lines, held)) << lines;
    EXPECT_EQ(5u, countOccurrences(lines, " launch state: Success\n")) << lines;
    size_t success = lines.find("[Normal] KTTolvarine initialization: Success\n");
    size_t warning = lines.find("[Warning] Serving on 5 of 6 addresses\n");
    ASSERT_NE(std::string::npos, success) << lines;
    EXPECT_NE(std::string::npos, warning) << lines;
    EXPECT_LT(success, warning) << lines;
}

// A service of another user cannot see the holder's process (root's
// program): the line names the uid alone.
TEST_F(DoctorTest, HolderThatCannotBeSeenIsNamedByItsUid)
{
    PortSquatter squatter(56306, geteuid());
    ASSERT_TRUE(isListening(56306));
    const std::string home = "/tmp/other-home";
    const std::string wrapper = "/tmp/as-other-user.sh";
    ASSERT_TRUE(makeOtherUserService(kOtherUid, kServicePath, home, wrapper));
    ServiceProcess service(wrapper, kOutputPath, {{"HOME", home}});
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    const std::string lines = service.output();

    EXPECT_EQ(1u,
              countOccurrences(
                  lines, "KTTolvarine at 127.0.0.1:56306 launch state: Fail, the address is held by uid " +
                             std::to_string(geteuid()) + "\n"))
        << lines;
    EXPECT_EQ(1u, countOccurrences(lines, "[Warning] Serving on 5 of 6 addresses\n")) << lines;
}

// The local date as eight digits, as the file log's name carries it.
static std::string today()
{
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    char text[16];
    strftime(text, sizeof(text), "%Y%m%d", &local);
    return text;
}

static bool writeFile(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool isWritten = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && isWritten;
}

// Without a profile in the copy folder the service reads the user's
// configuration folder; a "Log Level" without "Log File" writes into the
// state folder. A profile in the copy folder still comes first.
TEST_F(DoctorTest, ProfileInTheConfigurationFolderIsReadWhenTheCopyFolderHasNone)
{
    removeServiceProfile();
    const std::string home = serviceHome();
    const std::string folder = home + "/.config/tolvarine";
    ASSERT_EQ(0, system(("mkdir -p -m 0700 '" + folder + "'").c_str()));
    ASSERT_TRUE(writeFile(folder + "/tolvarine.ini", "[KTTolvarine]\nAdapter Timeout=77\nLog Level=5\n"));
    {
        ServiceProcess service(kServicePath, kOutputPath);
        ASSERT_TRUE(service.waitUntilServing()) << service.output();
        const std::string lines = service.output();
        EXPECT_EQ(1u, countOccurrences(lines, "[Normal] Log search path: " + folder + "/tolvarine.ini\n"))
            << lines;
        EXPECT_EQ(1u, countOccurrences(lines, "[Normal] Adapter timeout seconds: 77\n")) << lines;
        EXPECT_EQ(1u, countOccurrences(lines, "[Normal] Log state: Enable\n")) << lines;
        service.sendSignal(SIGTERM);
        EXPECT_EQ(0, service.waitForExit());
    }
    const std::string log = readText(home + "/.local/state/tolvarine/tolvarine_" + today() + ".log");
    EXPECT_NE(std::string::npos, log.find("Adapter timeout seconds: "))
        << "the file log is in the state folder";

    ASSERT_TRUE(writeServiceProfile("Adapter Timeout=33\n"));
    ServiceProcess service(kServicePath, kOutputPath);
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    const std::string lines = service.output();
    // Without a "Log Level" the session's start looks once more, at the same file.
    EXPECT_LE(1u, countOccurrences(lines, "[Normal] Log search path: /tmp/KTTolvarine/KTTolvarine.ini\n"))
        << lines;
    EXPECT_EQ(0u, countOccurrences(lines, folder + "/tolvarine.ini")) << lines;
    EXPECT_EQ(1u, countOccurrences(lines, "[Normal] Adapter timeout seconds: 33\n")) << lines;
}

// ---------------------------------------------------------------------------
// tolvarine doctor
// ---------------------------------------------------------------------------

// One run of a program to its end.
struct DoctorRun {
    int status = -1;
    std::string out;
};

// "<program> <arguments>" with its output (standard output and error
// together); home becomes the run's HOME, environment is set on top.
static DoctorRun runProgram(const std::string &program, const std::vector<std::string> &arguments,
                            const std::string &home,
                            const std::vector<std::pair<std::string, std::string>> &environment = {})
{
    DoctorRun run;
    const std::string outPath = "/tmp/tolvarine-doctor-out.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        for (const auto &[name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        std::vector<char *> argv = {const_cast<char *>(program.c_str())};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        alarm(kServiceStepSeconds);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readText(outPath);
    unlink(outPath.c_str());
    return run;
}

// "<program> doctor <arguments>".
static DoctorRun runDoctor(const std::string &program, std::vector<std::string> arguments,
                           const std::string &home,
                           const std::vector<std::pair<std::string, std::string>> &environment = {})
{
    arguments.insert(arguments.begin(), "doctor");
    return runProgram(program, arguments, home, environment);
}

// The line of check in the doctor's text output, and the fix line after it
// ("" when there is none).
static std::string checkLine(const std::string &out, const std::string &check, std::string *fix = nullptr)
{
    std::vector<std::string> lines = splitLines(out);
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        if (line.size() > 6 && line.compare(6, check.size() + 1, check + " ") == 0) {
            if (fix != nullptr)
                *fix = i + 1 < lines.size() && lines[i + 1].rfind("  fix: ", 0) == 0 ? lines[i + 1].substr(7)
                                                                                     : "";
            return line;
        }
    }
    return "";
}

static bool startsWith(const std::string &text, const std::string &head)
{
    return text.rfind(head, 0) == 0;
}

// The trust tool beside the build, as the doctor finds it.
static const std::string kTrustTool = std::string(TOLVARINE_BIN_DIR) + "/../../tools/tolvarine-trust";

// Nothing listens: the service check fails and says how to start it; the
// JSON form says the same in its fields.
TEST_F(DoctorTest, NotRunningFailsTheServiceCheckWithItsFix)
{
    DoctorRun run = runDoctor(kServicePath, {}, serviceHome());
    std::string fix;
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_EQ("FAIL  service   not running: nothing listens on 127.0.0.1 or ::1, ports 56306 56316 56336",
              checkLine(run.out, "service", &fix))
        << run.out;
    EXPECT_EQ("systemctl --user start tolvarine.service (or run tolvarine in a terminal)", fix);
    for (const char *check : {"identity", "trust", "unit", "config", "adapters", "browser"})
        EXPECT_NE("", checkLine(run.out, check)) << check << " has its line\n" << run.out;

    DoctorRun json = runDoctor(kServicePath, {"--json"}, serviceHome());
    EXPECT_EQ(1, json.status);
    EXPECT_TRUE(startsWith(json.out,
                           "[\n  {\"check\": \"service\", \"state\": \"fail\", \"detail\": \"not running: "))
        << json.out;
    EXPECT_NE(std::string::npos,
              json.out.find(
                  "\"fix\": \"systemctl --user start tolvarine.service (or run tolvarine in a terminal)\"}"));
    EXPECT_EQ(7u, countOccurrences(json.out, "{\"check\": ")) << json.out;
    EXPECT_EQ(std::string::npos, json.out.find("\"state\": \"FAIL\"")) << "states are lower case";
    // A JSON reader takes it whole: seven objects of the four keys, in the
    // order of the text form.
    std::ofstream("/tmp/doctor.json") << json.out;
    DoctorRun parsed =
        runProgram("/usr/bin/python3",
                   {"-c", "import json; d = json.load(open('/tmp/doctor.json')); "
                          "assert all(sorted(o) == ['check', 'detail', 'fix', 'state'] for o in d); "
                          "assert all(o['state'] in ('ok', 'fail', 'skip') for o in d); "
                          "print(' '.join(o['check'] for o in d))"},
                   serviceHome());
    EXPECT_EQ(0, parsed.status) << parsed.out << json.out;
    EXPECT_EQ("service identity trust unit config adapters browser\n", parsed.out);

    DoctorRun wrong = runDoctor(kServicePath, {"--bogus"}, serviceHome());
    EXPECT_EQ(2, wrong.status);
    EXPECT_NE(std::string::npos, wrong.out.find("unknown argument: --bogus")) << wrong.out;
}

// A running service whose CA this user trusts, with nothing amiss: every
// check is ok or skipped, and the status is 0.
TEST_F(DoctorTest, AllWellExitsZero)
{
    if (access("/usr/bin/certutil", X_OK) != 0)
        GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    ServiceProcess service(kServicePath, kOutputPath);
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    DoctorRun add = runProgram(kTrustTool, {"add"}, serviceHome());
    ASSERT_EQ(0, add.status) << add.out;

    DoctorRun run = runDoctor(kServicePath, {}, serviceHome());
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(
        "ok    service   6 of 6 addresses answer the echo naming no adapter (61009), tolvarine " TOLVARINE_VERSION
        " (pid " +
            std::to_string(service.pid()) + ")",
        checkLine(run.out, "service"))
        << run.out;
    EXPECT_TRUE(startsWith(checkLine(run.out, "identity"),
                           "ok    identity  " + serviceHome() + "/.local/share/tolvarine: CA "))
        << run.out;
    EXPECT_NE(std::string::npos, checkLine(run.out, "identity").find("names localhost, 127.0.0.1"))
        << run.out;
    EXPECT_EQ(
        "ok    trust     1 of 1 stores trust the CA; Firefox not found (no profile in ~/.config/mozilla/firefox, "
        "~/.mozilla/firefox, ~/snap/firefox/common/.config/mozilla/firefox, "
        "~/snap/firefox/common/.mozilla/firefox, ~/.var/app/org.mozilla.firefox/config/mozilla/firefox, "
        "~/.var/app/org.mozilla.firefox/.config/mozilla/firefox, ~/.var/app/org.mozilla.firefox/.mozilla/firefox); "
        "~/.pki/nssdb (Chromium, Chrome): trusted",
        checkLine(run.out, "trust"))
        << run.out;
    EXPECT_TRUE(startsWith(checkLine(run.out, "unit"), "skip  unit      no user manager answers")) << run.out;
    EXPECT_TRUE(
        startsWith(checkLine(run.out, "adapters"), "ok    adapters  1 of 28 built-in adapters installed"))
        << run.out;
    EXPECT_EQ(0u, countOccurrences(run.out, "FAIL")) << run.out;
}

// Another program on one address: the service check names it and how to
// free the address.
TEST_F(DoctorTest, PortHeldByAnotherProgramFailsTheServiceCheckNamingIt)
{
    PortSquatter squatter(56306, geteuid());
    ASSERT_TRUE(isListening(56306));
    ServiceProcess service(kServicePath, kOutputPath);
    ASSERT_TRUE(service.waitUntilServing()) << service.output();

    DoctorRun run = runDoctor(kServicePath, {}, serviceHome());
    std::string fix;
    std::string line = checkLine(run.out, "service", &fix);
    const std::string pid = std::to_string(squatter.pid());
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_EQ("FAIL  service   127.0.0.1:56306 is held by python3 (pid " + pid + ", uid " +
                  std::to_string(geteuid()) + "); 5 of 6 addresses answer",
              line)
        << run.out;
    EXPECT_EQ("stop python3 (kill " + pid + "), then: systemctl --user restart tolvarine.service", fix);
}

// The CA not trusted in the profile that firefox-esr made itself on its
// first headless start: the trust check names the profile and the fix;
// after the fix it passes.
TEST_F(DoctorTest, FirefoxProfileThatDoesNotTrustTheCaFailsTheTrustCheck)
{
    const std::string firefox = "/usr/bin/firefox-esr";
    if (access(firefox.c_str(), X_OK) != 0 || access("/usr/bin/certutil", X_OK) != 0)
        GTEST_SKIP() << "needs firefox-esr and certutil (tools/setup-deps.sh installs them)";
    ServiceProcess service(kServicePath, kOutputPath);
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    DoctorRun first = runProgram(
        "/usr/bin/timeout",
        {"60", firefox, "--headless", "--screenshot", "/tmp/first-start.png", "about:blank"}, serviceHome());
    ASSERT_EQ(0, first.status) << first.out;
    ASSERT_EQ(0, access((serviceHome() + "/.config/mozilla/firefox/profiles.ini").c_str(), F_OK))
        << "firefox-esr keeps its profiles in the XDG folder";

    DoctorRun run = runDoctor(kServicePath, {}, serviceHome());
    std::string fix;
    std::string line = checkLine(run.out, "trust", &fix);
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_TRUE(startsWith(line, "FAIL  trust     0 of ")) << run.out;
    EXPECT_NE(std::string::npos, line.find("~/.config/mozilla/firefox/")) << line;
    EXPECT_NE(std::string::npos, line.find("(Firefox): not trusted")) << line;
    EXPECT_EQ("tolvarine-trust add, then restart the browser", fix);

    DoctorRun add = runProgram(kTrustTool, {"add"}, serviceHome());
    ASSERT_EQ(0, add.status) << add.out;
    run = runDoctor(kServicePath, {}, serviceHome());
    line = checkLine(run.out, "trust");
    EXPECT_TRUE(startsWith(line, "ok    trust     ")) << run.out;
    EXPECT_EQ(std::string::npos, line.find("not trusted")) << line;
}

// The service laid out in folder as an installation: the executable, the
// sample adapter and a drop-in file with the rows given.
static bool layOutService(const std::string &folder, const std::string &rows)
{
    if (mkdir(folder.c_str(), 0755) != 0 || mkdir((folder + "/KT").c_str(), 0755) != 0 ||
        mkdir((folder + "/adapters.d").c_str(), 0755) != 0)
        return false;
    if (!copyFile(kServicePath, folder + "/tolvarine") ||
        !copyFile(std::string(TOLVARINE_BIN_DIR) + "/KT/KTSampleAdapter.so",
                  folder + "/KT/KTSampleAdapter.so"))
        return false;
    std::ofstream(folder + "/adapters.d/maker.conf") << rows;
    return chmod((folder + "/tolvarine").c_str(), 0755) == 0 &&
           chmod((folder + "/KT/KTSampleAdapter.so").c_str(), 0644) == 0 &&
           chmod((folder + "/adapters.d/maker.conf").c_str(), 0644) == 0;
}

// The adapters check: a registered adapter whose library is missing, a
// library anyone may write, a row out of form; and an installation without
// any of them.
TEST_F(DoctorTest, AdaptersCheckNamesMissingRefusedAndMalformed)
{
    struct AdapterCase {
        const char *reason;
        std::string rows;
        const char *libraryMode; // of KT/KTSampleAdapter.so
        std::string expected;    // in the line
        bool isFailed;
    };
    const std::string id = "0123456789ABCDEF0123456789ABCDEF";
    const AdapterCase cases[] = {
        {"a registered adapter whose library is missing", id + " Maker KTGoneAdapter\n", "0644",
         "Adapter not installed: /tmp/layout0/Maker/KTGoneAdapter.so (registered as PathID " + id + ")",
         true},
        {"a library that anyone may write", "", "0666",
         "Adapter library refused: /tmp/layout1/KT/KTSampleAdapter.so is writable by group or others", true},
        {"a row out of form", "C0FFEE Maker KTGoneAdapter\n", "0644",
         "/tmp/layout2/adapters.d/maker.conf:1: PathID is not 32 hex digits 0-9 A-F", true},
        {"all well", "# nothing registered\n", "0644",
         "ok    adapters  1 of 28 built-in adapters installed, 0 registered (KT/KTSampleAdapter.so)", false},
    };
    int round = 0;
    for (const AdapterCase &c : cases) {
        SCOPED_TRACE(c.reason);
        std::string folder = "/tmp/layout" + std::to_string(round++);
        ASSERT_TRUE(layOutService(folder, c.rows));
        ASSERT_EQ(0, chmod((folder + "/KT/KTSampleAdapter.so").c_str(), strtol(c.libraryMode, nullptr, 8)));
        DoctorRun run = runDoctor(folder + "/tolvarine", {}, serviceHome());
        std::string fix;
        std::string line = checkLine(run.out, "adapters", &fix);
        EXPECT_NE(std::string::npos, line.find(c.expected)) << run.out;
        EXPECT_EQ(c.isFailed, startsWith(line, "FAIL")) << line;
        EXPECT_EQ(c.isFailed, !fix.empty()) << run.out;
    }
}

// The unit check through the user manager, which a test namespace lacks: a
// systemctl on PATH that answers as a user manager would in each state.
TEST_F(DoctorTest, UnitCheckTellsInstalledEnabledAndActiveApart)
{
    struct UnitCase {
        const char *reason;
        const char *answer; // systemctl show's lines, or the text of a failure
        int status;
        const char *expected;
    };
    const UnitCase cases[] = {
        {"no user manager", "Failed to connect to bus: No medium found", 1,
         "skip  unit      no user manager answers (Failed to connect to bus: No medium found)"},
        {"not installed", "LoadState=not-found\nUnitFileState=\nActiveState=inactive\nSubState=dead", 0,
         "FAIL  unit      the user unit tolvarine.service is not installed (not-found)"},
        {"not enabled", "LoadState=loaded\nUnitFileState=disabled\nActiveState=inactive\nSubState=dead", 0,
         "FAIL  unit      tolvarine.service is installed, not enabled (disabled); inactive"},
        {"not active", "LoadState=loaded\nUnitFileState=enabled\nActiveState=failed\nSubState=failed", 0,
         "FAIL  unit      tolvarine.service is enabled, not active (failed/failed)"},
        {"all well", "LoadState=loaded\nUnitFileState=enabled\nActiveState=active\nSubState=running", 0,
         "ok    unit      tolvarine.service installed, enabled, active (running)"},
    };
    ASSERT_EQ(0, mkdir("/tmp/fake-bin", 0755));
    for (const UnitCase &c : cases) {
        SCOPED_TRACE(c.reason);
        std::ofstream("/tmp/fake-bin/systemctl")
            << "#!/bin/sh\n[ \"$1 $2 $3\" = \"--user show tolvarine.service\" ] || exit 3\ncat <<'EOF'\n"
            << c.answer << "\nEOF\nexit " << c.status << "\n";
        ASSERT_EQ(0, chmod("/tmp/fake-bin/systemctl", 0755));
        DoctorRun run = runDoctor(kServicePath, {}, serviceHome(), {{"PATH", "/tmp/fake-bin:/usr/bin:/bin"}});
        EXPECT_EQ(c.expected, checkLine(run.out, "unit")) << run.out;
    }
}

// The identity and config checks on what a user may have changed by hand.
TEST_F(DoctorTest, IdentityAndConfigChecksSayWhatIsWrong)
{
    ServiceProcess service(kServicePath, kOutputPath);
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    service.sendSignal(SIGTERM);
    ASSERT_EQ(0, service.waitForExit());
    const std::string identity = serviceHome() + "/.local/share/tolvarine";

    ASSERT_EQ(0, chmod(identity.c_str(), 0755));
    DoctorRun run = runDoctor(kServicePath, {}, serviceHome());
    std::string fix;
    EXPECT_EQ("FAIL  identity  " + identity + " is open to group or others (mode 755)",
              checkLine(run.out, "identity", &fix))
        << run.out;
    EXPECT_EQ("chmod 0700 " + identity, fix);
    ASSERT_EQ(0, chmod(identity.c_str(), 0700));

    struct ConfigCase {
        const char *reason;
        const char *text;
        mode_t mode;
        std::string expected;
    };
    const std::string profile = "/tmp/KTTolvarine/KTTolvarine.ini";
    const ConfigCase cases[] = {
        {"a profile others may write", "[KTTolvarine]\n", 0666,
         "FAIL  config    " + profile + " is ignored: " + profile + " is writable by group or others"},
        {"a timeout out of range", "[KTTolvarine]\nAdapter Timeout=0\n", 0600,
         "FAIL  config    profile " + profile + "; Adapter Timeout ignored: 0 (1 to 86400 seconds)"},
        {"an idle timeout out of range", "[KTTolvarine]\nSession Idle Timeout=-1\n", 0600,
         "FAIL  config    profile " + profile +
             "; Session Idle Timeout ignored: -1 (0, or 1 to 527040 minutes)"},
        {"a memory limit and a console level out of range",
         "[KTTolvarine]\nAdapter Memory Limit=8\nConsole Level=loud\n", 0600,
         "FAIL  config    profile " + profile +
             "; Adapter Memory Limit ignored: 8 (0, or 16 to 1048576 MiB); Console Level ignored: loud (error, "
             "warning, notice, info or debug)"},
        {"a log without a file", "[KTTolvarine]\nLog Level=5\n", 0600,
         "ok    config    profile " + profile + "; log in " + serviceHome() + "/.local/state/tolvarine/"},
    };
    for (const ConfigCase &c : cases) {
        SCOPED_TRACE(c.reason);
        std::ofstream(profile) << c.text;
        ASSERT_EQ(0, chmod(profile.c_str(), c.mode));
        run = runDoctor(kServicePath, {}, serviceHome());
        EXPECT_EQ(c.expected, checkLine(run.out, "config")) << run.out;
    }
}

// ---------------------------------------------------------------------------
// TLS failures
// ---------------------------------------------------------------------------

// A client that refuses the service's certificate the way a browser that
// does not trust the CA does: its check of the certificate fails, and it
// sends the fatal alert given (-1: none, it just closes).
static int refusingClient(int port, int alert)
{
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_allocate_credentials(&credentials);
    gnutls_certificate_set_verify_function(credentials, [](gnutls_session_t) { return -1; });
    gnutls_init(&session, GNUTLS_CLIENT);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    int fd = connectLoopback(port);
    int result = -1;
    if (fd >= 0) {
        gnutls_transport_set_int(session, fd);
        do {
            result = gnutls_handshake(session);
        } while (result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED);
        if (result < 0 && alert >= 0)
            gnutls_alert_send(session, GNUTLS_AL_FATAL, static_cast<gnutls_alert_description_t>(alert));
        // Closed politely: whatever the service sent is read first, so that
        // the close never resets the connection before the alert is read.
        shutdown(fd, SHUT_WR);
        struct timeval wait = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
        char buffer[4096];
        while (read(fd, buffer, sizeof(buffer)) > 0) {
        }
        close(fd);
    }
    gnutls_deinit(session);
    gnutls_certificate_free_credentials(credentials);
    return result;
}

static const char kUntrusted[] = "[Warning] TLS: a client did not trust this service's certificate (run "
                                 "tolvarine-trust add; tolvarine doctor)\n";

// Each handshake failure says its cause, in one line at most a second; the
// library's own line about it ("Error: received handshake message out of
// context.") never reaches the console bare.
TEST_F(DoctorTest, TlsFailuresSayWhy)
{
    ServiceProcess service(kServicePath, kOutputPath);
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    struct AlertCase {
        const char *reason;
        int alert;
        std::string expected;
    };
    const AlertCase cases[] = {
        {"unknown_ca", GNUTLS_A_UNKNOWN_CA, kUntrusted},
        {"bad_certificate", GNUTLS_A_BAD_CERTIFICATE, kUntrusted},
        {"certificate_unknown", GNUTLS_A_CERTIFICATE_UNKNOWN, kUntrusted},
        {"another alert", GNUTLS_A_HANDSHAKE_FAILURE,
         "[Warning] TLS handshake failed: GNUTLS_E_FATAL_ALERT_RECEIVED\n"},
    };
    for (const AlertCase &c : cases) {
        SCOPED_TRACE(c.reason);
        // A second of its own for each case, so that the limit of the one
        // before lets its line through.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        size_t before = service.output().size();
        EXPECT_EQ(GNUTLS_E_CERTIFICATE_ERROR, refusingClient(56306, c.alert));
        ASSERT_TRUE(service.waitForLine(c.expected, 5)) << service.output().substr(before);
        EXPECT_EQ(1u, countOccurrences(service.output().substr(before), c.expected))
            << service.output().substr(before);
    }

    // A burst of refusals prints one line and then the count of the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    size_t before = service.output().size();
    for (int i = 0; i < 20; i++)
        refusingClient(56316, GNUTLS_A_UNKNOWN_CA);
    ASSERT_TRUE(service.waitForLine("more not shown (untrusting clients)", 5))
        << service.output().substr(before);
    std::string burst = service.output().substr(before);
    EXPECT_LE(countOccurrences(burst, kUntrusted), 2u) << burst;

    // A connection closed before any word (a browser's spare one) is no
    // failure: a debug line, no warning.
    // It waits a little before the close, so that the listener has taken
    // the connection and starts its handshake on the close.
    before = service.output().size();
    {
        int fd = connectLoopback(56306);
        ASSERT_GE(fd, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        close(fd);
    }
    ASSERT_TRUE(service.waitForLine("[Normal] TLS handshake ended: the client closed the connection\n", 5))
        << service.output().substr(before);
    EXPECT_EQ(std::string::npos, service.output().find("GNUTLS_E_PREMATURE_TERMINATION")) << service.output();

    // A client of TLS 1.1 alone gets the GnuTLS name of why.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    int alert = -1;
    tlsHandshake("127.0.0.1", 56336, "NORMAL:-VERS-ALL:+VERS-TLS1.1", &alert);
    ASSERT_TRUE(service.waitForLine("[Warning] TLS handshake failed: GNUTLS_E_", 5)) << service.output();

    // Every line printed while serving (after the separator) is a status
    // line with its time stamp.
    const std::string lines = service.output();
    const std::string separator(79, '=');
    size_t serving = lines.find(separator + "\n");
    ASSERT_NE(std::string::npos, serving) << lines;
    for (const std::string &line : splitLines(lines.substr(serving + separator.size() + 1)))
        EXPECT_TRUE(line.rfind("[20", 0) == 0) << "a line without its time stamp: " << line;
    EXPECT_EQ(std::string::npos, lines.find("received handshake message out of context")) << lines;
}

// --adapters runs the adapter check on each installed library: the sample
// passes, a registered file that is no library fails.
TEST_F(DoctorTest, AdaptersRunChecksEachLibrary)
{
    const std::string id = "0123456789ABCDEF0123456789ABCDEF";
    struct RunCase {
        const char *reason;
        bool hasBrokenLibrary;
        std::string expected;
    };
    const RunCase cases[] = {
        {"every library passes", false,
         "ok    adapters  1 of 28 built-in adapters installed, 0 registered (KT/KTSampleAdapter.so); each passes "
         "tolvarine-adapter-check"},
        {"a file that is no library", true, "Maker/KTBrokenAdapter.so fails tolvarine-adapter-check"},
    };
    int round = 0;
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.reason);
        std::string folder = "/tmp/checked" + std::to_string(round++);
        ASSERT_TRUE(layOutService(folder, c.hasBrokenLibrary ? id + " Maker KTBrokenAdapter\n" : ""));
        ASSERT_TRUE(copyFile(std::string(TOLVARINE_BIN_DIR) + "/tolvarine-adapter-check",
                             folder + "/tolvarine-adapter-check"));
        ASSERT_EQ(0, chmod((folder + "/tolvarine-adapter-check").c_str(), 0755));
        if (c.hasBrokenLibrary) {
            ASSERT_EQ(0, mkdir((folder + "/Maker").c_str(), 0755));
            std::ofstream(folder + "/Maker/KTBrokenAdapter.so") << "not a shared library\n";
            ASSERT_EQ(0, chmod((folder + "/Maker/KTBrokenAdapter.so").c_str(), 0644));
        }
        DoctorRun plain = runDoctor(folder + "/tolvarine", {}, serviceHome());
        EXPECT_EQ(std::string::npos, checkLine(plain.out, "adapters").find("tolvarine-adapter-check"))
            << "without --adapters no library is run";
        DoctorRun run = runDoctor(folder + "/tolvarine", {"--adapters"}, serviceHome());
        std::string line = checkLine(run.out, "adapters");
        EXPECT_NE(std::string::npos, line.find(c.expected)) << run.out;
        EXPECT_EQ(c.hasBrokenLibrary, startsWith(line, "FAIL")) << line;
    }
}

// Another user's service on the ports: its certificate is not this user's
// CA's, and the service check names it with its uid.
TEST_F(DoctorTest, AnotherUsersServiceOnThePortsIsNamed)
{
    const std::string home = "/tmp/other-home";
    const std::string wrapper = "/tmp/as-other-user.sh";
    ASSERT_TRUE(makeOtherUserService(kOtherUid, kServicePath, home, wrapper));
    // This user's identity first, so that the doctor has a CA to check with.
    {
        ServiceProcess own(kServicePath, kOutputPath);
        ASSERT_TRUE(own.waitUntilServing()) << own.output();
        own.sendSignal(SIGTERM);
        ASSERT_EQ(0, own.waitForExit());
    }
    ServiceProcess other(wrapper, "/tmp/other-output.txt", {{"HOME", home}});
    ASSERT_TRUE(other.waitUntilServing()) << other.output();

    DoctorRun run = runDoctor(kServicePath, {}, serviceHome());
    std::string fix;
    std::string line = checkLine(run.out, "service", &fix);
    const std::string held =
        "127.0.0.1:56306 is held by tolvarine (pid " + std::to_string(other.pid()) + ", uid 65534)";
    EXPECT_EQ(1, run.status) << run.out;
    EXPECT_TRUE(startsWith(line, "FAIL  service   " + held)) << run.out;
    EXPECT_NE(std::string::npos, line.find("0 of 6 addresses answer")) << line;
    EXPECT_TRUE(startsWith(fix, "stop tolvarine (kill " + std::to_string(other.pid()) + ")")) << fix;
}
