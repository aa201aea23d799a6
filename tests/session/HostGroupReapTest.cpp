// The reaping of a host and of what its adapter forked: a host is never
// reaped before its group has been ended, however its end falls between
// the service's looks. This executable is linked with --wrap=waitid, so a
// test can let the host end right after the service has looked at it.
#include <errno.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "session/AdapterHost.h"

extern "C" int __real_waitid(idtype_t type, id_t id, siginfo_t *info, int options);

namespace {

// Runs once, after the next waitid that found the process still running.
std::function<void()> afterRunningLook;

} // namespace

extern "C" int __wrap_waitid(idtype_t type, id_t id, siginfo_t *info, int options)
{
    int answer = __real_waitid(type, id, info, options);
    if (answer == 0 && info->si_pid == 0 && afterRunningLook) {
        std::function<void()> step;
        step.swap(afterRunningLook);
        step();
    }
    return answer;
}

namespace {

// A stand-in host: the leader of a process group of its own, with one
// child in that group (what an adapter forks), and a pipe that ends the
// leader when written to. The child is reaped by this process (a child
// subreaper) once its leader is gone.
struct HostGroup {
    pid_t leader = -1;
    pid_t child = -1;
    int endFd = -1;

    bool start()
    {
        int control[2];
        int report[2];
        if (pipe(control) != 0 || pipe(report) != 0)
            return false;
        leader = fork();
        if (leader == 0) {
            setpgid(0, 0);
            pid_t forked = fork();
            if (forked == 0) {
                for (;;)
                    pause();
            }
            (void)!write(report[1], &forked, sizeof(forked));
            char byte;
            (void)!read(control[0], &byte, 1);
            _exit(0);
        }
        setpgid(leader, leader);
        close(control[0]);
        close(report[1]);
        endFd = control[1];
        bool isReported = read(report[0], &child, sizeof(child)) == static_cast<ssize_t>(sizeof(child));
        close(report[0]);
        return leader > 0 && isReported && child > 0;
    }

    // Lets the leader exit and waits until it has (it stays unreaped).
    void endLeader()
    {
        (void)!write(endFd, "x", 1);
        siginfo_t info = {};
        while (__real_waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR)
            ;
    }

    // Whether the child was killed, waiting for that up to two seconds; one
    // that ended is reaped.
    bool isChildKilled()
    {
        for (int i = 0; i < 200; i++) {
            int status = 0;
            pid_t ended = waitpid(child, &status, WNOHANG);
            if (ended == child) {
                child = -1;
                return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
            }
            if (ended < 0 && errno != EINTR)
                return false;
            usleep(10000);
        }
        return false;
    }

    ~HostGroup()
    {
        if (child > 0 && kill(child, SIGKILL) == 0)
            waitpid(child, nullptr, 0);
        if (leader > 0 && kill(leader, SIGKILL) == 0)
            waitpid(leader, nullptr, 0);
        if (endFd >= 0)
            close(endFd);
    }
};

class HostGroupReap : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1)); }
    void TearDown() override { afterRunningLook = nullptr; }
};

} // namespace

TEST_F(HostGroupReap, AnEndedHostIsReapedWithItsGroup)
{
    HostGroup host;
    ASSERT_TRUE(host.start());
    host.endLeader();
    int status = -1;
    ASSERT_EQ(host.leader, adapterHostReapGroup(host.leader, &status, WNOHANG));
    host.leader = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(host.isChildKilled()) << "what the adapter forked ends with its host";
}

TEST_F(HostGroupReap, ARunningHostIsLeftAsItIs)
{
    HostGroup host;
    ASSERT_TRUE(host.start());
    EXPECT_EQ(0, adapterHostReapGroup(host.leader, nullptr, WNOHANG));
    EXPECT_EQ(0, kill(host.leader, 0));
    EXPECT_EQ(0, kill(host.child, 0));
    // Without WNOHANG the call waits for the end.
    std::thread ender([&] {
        usleep(50000);
        (void)!write(host.endFd, "x", 1);
    });
    pid_t reaped = adapterHostReapGroup(host.leader, nullptr, 0);
    ender.join();
    ASSERT_EQ(host.leader, reaped);
    host.leader = -1;
    EXPECT_TRUE(host.isChildKilled());
}

// The host ends just after the look that found it running: that call must
// not reap it, or its group would be left behind with nobody to end it.
TEST_F(HostGroupReap, AHostEndingAfterTheLookIsNotReapedWithoutItsGroup)
{
    HostGroup host;
    ASSERT_TRUE(host.start());
    afterRunningLook = [&] { host.endLeader(); };
    pid_t first = adapterHostReapGroup(host.leader, nullptr, WNOHANG);
    ASSERT_FALSE(afterRunningLook) << "the host ended between the looks";
    if (first == host.leader) {
        host.leader = -1;
        EXPECT_TRUE(host.isChildKilled()) << "reaped, but its group lives on";
    } else {
        EXPECT_EQ(0, first);
        EXPECT_EQ(0, kill(host.child, 0)) << "nothing was ended yet";
        ASSERT_EQ(host.leader, adapterHostReapGroup(host.leader, nullptr, WNOHANG));
        host.leader = -1;
        EXPECT_TRUE(host.isChildKilled());
    }
}

TEST_F(HostGroupReap, AProcessThatIsNoChildIsNotReaped)
{
    EXPECT_EQ(-1, adapterHostReapGroup(getpid(), nullptr, WNOHANG));
}
