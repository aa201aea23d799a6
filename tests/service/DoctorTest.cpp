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
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServicePage.h"
#include "ServiceTestClient.h"
#include "tests/support/ServiceSandbox.h"
#include "tests/support/TestSupport.h"

static const char kServicePath[] = TOLVARINE_BIN_DIR "/tolvarine";
static const char kOutputPath[] = "/tmp/tolvarine-doctor-output.txt";
static const uid_t kOtherUid = 65534;

static size_t countOf(const std::string &text, const std::string &fragment)
{
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos;
         at = text.find(fragment, at + fragment.size()))
        count++;
    return count;
}

// Whether something listens on 127.0.0.1:port.
static bool isListening(int port)
{
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool isOpen = connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) == 0;
    close(fd);
    return isOpen;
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

// A port held by another program: its launch line names the program, pid
// and uid; the service serves on the other five and says so after the
// start-up line.
TEST_F(DoctorTest, AddressHeldByAnotherProgramIsNamedInTheLaunchLine)
{
    PortSquatter squatter(56306, geteuid());
    ASSERT_TRUE(isListening(56306));
    ServiceProcess service(kServicePath, kOutputPath);
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    const std::string lines = service.output();

    const std::string held = "KTTolvarine at 127.0.0.1:56306 launch state: Fail, the address is held by " +
                             squatter.command() + " (pid " + std::to_string(squatter.pid()) + ", uid " +
                             std::to_string(geteuid()) + ")\n";
    EXPECT_EQ("python3", squatter.command());
    EXPECT_EQ(1u, countOf(lines, held)) << lines;
    EXPECT_EQ(5u, countOf(lines, " launch state: Success\n")) << lines;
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
    ASSERT_EQ(0, mkdir(home.c_str(), 0700));
    ASSERT_EQ(0, chown(home.c_str(), kOtherUid, kOtherUid));
    {
        std::string script = "#!/bin/sh\nexec setpriv --reuid=" + std::to_string(kOtherUid) +
                             " --regid=" + std::to_string(kOtherUid) + " --clear-groups " + kServicePath +
                             "\n";
        int fd = open(wrapper.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(static_cast<ssize_t>(script.size()), write(fd, script.data(), script.size()));
        close(fd);
    }
    ServiceProcess service(wrapper, kOutputPath, {{"HOME", home}});
    ASSERT_TRUE(service.waitUntilServing()) << service.output();
    const std::string lines = service.output();

    EXPECT_EQ(
        1u, countOf(lines, "KTTolvarine at 127.0.0.1:56306 launch state: Fail, the address is held by uid " +
                               std::to_string(geteuid()) + "\n"))
        << lines;
    EXPECT_EQ(1u, countOf(lines, "[Warning] Serving on 5 of 6 addresses\n")) << lines;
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
        EXPECT_EQ(1u, countOf(lines, "[Normal] Log search path: " + folder + "/tolvarine.ini\n")) << lines;
        EXPECT_EQ(1u, countOf(lines, "[Normal] Adapter timeout seconds: 77\n")) << lines;
        EXPECT_EQ(1u, countOf(lines, "[Normal] Log state: Enable\n")) << lines;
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
    EXPECT_LE(1u, countOf(lines, "[Normal] Log search path: /tmp/KTTolvarine/KTTolvarine.ini\n")) << lines;
    EXPECT_EQ(0u, countOf(lines, folder + "/tolvarine.ini")) << lines;
    EXPECT_EQ(1u, countOf(lines, "[Normal] Adapter timeout seconds: 33\n")) << lines;
}
