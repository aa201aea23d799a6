/*
 * Isolates the calling test from the host and runs a service binary inside that isolation.
 * enterServiceSandbox should come first: it leaves the host's network and mounts and has
 * mountPrivateTmp replace /tmp, so the fixed home folder made afterwards lands in the private one.
 * ServiceProcess then forks the binary, and its waits poll two sources, the output file through
 * output() and the child's state through hasEnded(). Set-up failures travel as text, with an empty
 * string for success.
 */
#include "tests/support/ServiceSandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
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
#include <thread>

#include "tests/support/TestSupport.h"

// How long the waits sleep between two looks.
static const int kPollMilliseconds = 10;

std::string topFolderUnderTmp(const std::string &path)
{
    if (path.rfind("/tmp/", 0) != 0)
        return "";
    // The search starts behind the five characters of "/tmp/": for "/tmp/a/b" it finds the slash
    // at 6, and the first 6 characters give "/tmp/a".
    size_t end = path.find('/', 5);
    return end == std::string::npos ? path : path.substr(0, end);
}

std::string mountPrivateTmp(const std::vector<std::string> &paths)
{
    std::vector<std::string> keep;
    for (const std::string &path : paths) {
        std::string top = topFolderUnderTmp(path);
        if (!top.empty() && std::find(keep.begin(), keep.end(), top) == keep.end())
            keep.push_back(top);
    }
    if (!keep.empty() && mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0700") != 0)
        return std::string("tmpfs on /mnt: ") + strerror(errno);
    // Staging has to finish before the tmpfs goes over /tmp, because that mount hides the sources
    // of these binds. The index names the stage, so both loops must walk keep in the same order.
    for (size_t i = 0; i < keep.size(); i++) {
        std::string stage = "/mnt/" + std::to_string(i);
        if (mkdir(stage.c_str(), 0700) != 0 ||
            mount(keep[i].c_str(), stage.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return "staging " + keep[i] + ": " + strerror(errno);
    }
    // Mode 1777 is that of an ordinary /tmp, so a service running as another user can create its
    // files there too.
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0)
        return std::string("tmpfs on /tmp: ") + strerror(errno);
    for (size_t i = 0; i < keep.size(); i++) {
        std::string stage = "/mnt/" + std::to_string(i);
        if (mkdir(keep[i].c_str(), 0755) != 0 ||
            mount(stage.c_str(), keep[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return "binding back " + keep[i] + ": " + strerror(errno);
    }
    return "";
}

std::string enterServiceSandbox(const std::vector<std::string> &keep)
{
    struct ifreq request = {};
    int fd = -1;

    if (geteuid() != 0)
        return "not root";
    // unshare moves the calling thread, and children forked from it inherit the namespaces.
    // Threads that already run stay behind, so call this before starting others.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return std::string("unshare: ") + strerror(errno);
    // A new mount namespace inherits shared propagation. Without this step the tmpfs mounts that
    // follow could spread to the host's /tmp and /mnt.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private mounts: ") + strerror(errno);
    if (std::string reason = mountPrivateTmp(keep); !reason.empty())
        return reason;
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that setting IFF_UP below keeps the others as they are. Loopback
    // starts down in a new network namespace.
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        return std::string("loopback flags: ") + strerror(errno);
    request.ifr_flags |= IFF_UP;
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        return std::string("loopback up: ") + strerror(errno);
    close(fd);
    return "";
}

std::string serviceHome()
{
    static const char home[] = "/tmp/tolvarine-service-home";
    // The result is ignored because the folder already exists on every call after the first.
    mkdir(home, 0700);
    return home;
}

std::string serviceCaPath(const std::string &home)
{
    return home + "/.local/share/tolvarine/tolvarine-ca.pem";
}

bool makeOtherUserService(uid_t uid, const std::string &program, const std::string &home,
                          const std::string &wrapperPath)
{
    if (mkdir(home.c_str(), 0700) != 0 || chown(home.c_str(), uid, uid) != 0)
        return false;
    const std::string id = std::to_string(uid);
    const std::string script =
        "#!/bin/sh\nexec setpriv --reuid=" + id + " --regid=" + id + " --clear-groups " + program + "\n";
    int fd = open(wrapperPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0)
        return false;
    bool isWritten = write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    // close stands first so that it runs even after a short write. chmod follows because the umask
    // may have narrowed the mode given to open, and an existing file keeps its old one.
    return close(fd) == 0 && isWritten && chmod(wrapperPath.c_str(), 0755) == 0;
}

ServiceProcess::ServiceProcess(const std::string &path, const std::string &outputPath,
                               const std::vector<std::pair<std::string, std::string>> &environment,
                               int outputFd, const std::vector<std::string> &arguments)
    : outputPath_(outputPath)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    // The parent truncates before the fork, so output() cannot show an earlier run's lines even
    // when it is called before the child has run.
    close(open(outputPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    std::string home = serviceHome();
    pid_ = fork();
    if (pid_ == 0) {
        int out = outputFd >= 0 ? outputFd : open(outputPath_.c_str(), O_WRONLY | O_APPEND);
        // The kernel kills the child when the thread that forked it ends, so a crashed test leaves
        // no service behind.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out, 1);
        dup2(out, 2);
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_DATA_HOME");
        for (const auto &[name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        execv(path.c_str(), argv.data());
        // Reached when execv fails; waitForExit then reports 127. _exit skips the exit handlers
        // and stdio buffers copied from the test process.
        _exit(127);
    }
}

ServiceProcess::~ServiceProcess()
{
    // Once the child is reaped its id may belong to another process, so hasExited_ guards both
    // calls.
    if (pid_ > 0 && !hasExited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string ServiceProcess::output() const
{
    return stripColours(readText(outputPath_));
}

bool ServiceProcess::hasEnded()
{
    int status = 0;
    if (pid_ <= 0)
        return true; // never started: status_ stays -1
    // WNOHANG makes waitpid return 0 while the child runs. The child can be reaped once, so the
    // result is kept: exit code 3 gives status_ 3, death by a signal gives -1.
    if (!hasExited_ && waitpid(pid_, &status, WNOHANG) == pid_) {
        hasExited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return hasExited_;
}

bool ServiceProcess::waitForLine(const std::string &fragment, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (output().find(fragment) != std::string::npos)
            return true;
        // Whatever the child wrote is in the file once it has ended.
        if (hasEnded())
            return output().find(fragment) != std::string::npos;
        // The deadline is tested after a look at the output, so 0 seconds still finds a line that
        // is already there.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
    }
}

void ServiceProcess::sendSignal(int signalNumber) const
{
    // This method does not reap, so hasExited_ may lag behind. That does no harm: an ended child
    // that is not yet reaped still holds its id, and the signal has no effect.
    if (pid_ > 0 && !hasExited_)
        kill(pid_, signalNumber);
}

int ServiceProcess::waitForExit(int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (hasEnded())
            return status_;
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
    }
}
