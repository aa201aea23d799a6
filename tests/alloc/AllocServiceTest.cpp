// Allocation failures of the whole service's start-up: build/bin/tolvarine
// of the allocation-fault build, run with TOLVARINE_ALLOC_FAIL_AT=1, 2, ...
// in a private network namespace and a private /tmp (root only; skipped
// otherwise), until a run starts serving without reaching its failing
// allocation. Every run must end by itself or on SIGTERM, without a
// sanitizer report (leaks included); a run that took its failure prints
// the memory lines.
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

static const char kServicePath[] = TOLVARINE_BIN_DIR "/tolvarine";
static const char kOutputPath[] = "/tmp/tolvarine-alloc-service.txt";
static const char kServing[] = "KTTolvarine initialization: ";
static const int kStepSeconds = 30;

// The first folder under /tmp on the way to path, or "".
static std::string topFolderUnderTmp(const std::string &path)
{
    if (path.rfind("/tmp/", 0) != 0)
        return "";
    size_t end = path.find('/', 5);
    return end == std::string::npos ? path : path.substr(0, end);
}

// Moves this process into a new network namespace with loopback up and a
// new mount namespace with an empty tmpfs on /tmp; a build that lies under
// /tmp is bound back at its place. Returns "" or the reason it could not.
static std::string isolate()
{
    if (geteuid() != 0)
        return "not root";
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("unshare: ") + strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + strerror(errno);
    std::string keep = topFolderUnderTmp(TOLVARINE_BIN_DIR);
    if (!keep.empty() && (mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0700") != 0 || mkdir("/mnt/keep", 0700) != 0 ||
                          mount(keep.c_str(), "/mnt/keep", nullptr, MS_BIND | MS_REC, nullptr) != 0))
        return "staging " + keep + ": " + strerror(errno);
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return std::string("tmpfs on /tmp: ") + strerror(errno);
    if (!keep.empty() && (mkdir(keep.c_str(), 0755) != 0 ||
                          mount("/mnt/keep", keep.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0))
        return "binding back " + keep + ": " + strerror(errno);
    struct ifreq request = {};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        return std::string("loopback flags: ") + strerror(errno);
    request.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        return std::string("loopback up: ") + strerror(errno);
    close(fd);
    return "";
}

static std::string readOutput()
{
    std::ifstream file(kOutputPath);
    std::stringstream text;
    text << file.rdbuf();
    std::string plain;
    const std::string raw = text.str();
    for (size_t i = 0; i < raw.size(); i++) {
        if (raw[i] == '\x1b') {
            size_t end = raw.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        plain += raw[i];
    }
    return plain;
}

struct ServiceRun {
    int status = -1;         // exit status; -1 when killed or ended by a signal
    bool isServing = false;  // it reached the end of its start-up
    std::string output;
};

// Starts the service with allocation nth failing; stops it with SIGTERM once
// it serves; kills it when a step takes longer than kStepSeconds.
static ServiceRun runService(unsigned long long nth)
{
    ServiceRun run;
    close(open(kOutputPath, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    std::string countdown = std::to_string(nth);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(kOutputPath, O_WRONLY | O_APPEND);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out, 1);
        dup2(out, 2);
        setenv("TOLVARINE_ALLOC_FAIL_AT", countdown.c_str(), 1);
        execl(kServicePath, kServicePath, static_cast<char *>(nullptr));
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStepSeconds);
    bool isSignalled = false;
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (!isSignalled && readOutput().find(kServing) != std::string::npos) {
            run.isServing = true;
            isSignalled = true;
            kill(pid, SIGTERM);
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kStepSeconds);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.output = readOutput();
    return run;
}

TEST(AllocationFailure, ServiceStartUpFailsCleanly)
{
    if (std::string reason = isolate(); !reason.empty())
        GTEST_SKIP() << "needs a private network namespace and /tmp: " << reason;
    ASSERT_EQ(0, access(kServicePath, X_OK)) << kServicePath;

    unsigned long long nth = 1;
    for (; nth < 500; nth++) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " failing");
        ServiceRun run = runService(nth);
        bool isTaken = run.output.find("Memory allocate fail at file: ") != std::string::npos;
        // The start-up ends with status 0 whatever went wrong; the sanitizers
        // end it with their own status and report.
        EXPECT_EQ(0, run.status) << run.output;
        for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
            EXPECT_EQ(std::string::npos, run.output.find(report)) << run.output;
        if (isTaken) {
            size_t file = run.output.find("Memory allocate fail at file: ");
            EXPECT_NE(std::string::npos, run.output.find("Memory allocate fail at line: ", file)) << run.output;
        }
        EXPECT_NE(std::string::npos, run.output.find("KTTolvarine terminated.")) << run.output;
        if (testing::Test::HasFailure() || (!isTaken && run.isServing))
            break;
    }
    EXPECT_GT(nth, 5u) << "the start-up makes more allocations than that";
}
