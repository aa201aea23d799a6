// The programs the doctor's checks run: what a program leaves behind in its
// process group ends with it, whether it exits by itself or is stopped at
// its time limit.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "service/Doctor.h"

namespace {

struct LeftChildCase {
    const char *name;
    const char *script; // prints the pid of a child it leaves running
    bool isTimedOut;
    int exitStatus;
};

// Whether the process pid, a child of this process by now (a child
// subreaper), was killed; waits up to two seconds and reaps it.
bool isKilledChild(pid_t pid)
{
    for (int i = 0; i < 200; i++) {
        int status = 0;
        pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        if (ended < 0)
            return false;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

} // namespace

TEST(DoctorRun, WhatTheProgramLeftInItsGroupEndsWithIt)
{
    const LeftChildCase kCases[] = {
        {"the program exits", "sleep 600 </dev/null >/dev/null 2>&1 & echo $!; exit 3", false, 3},
        {"the program passes its time limit",
         "sleep 600 </dev/null >/dev/null 2>&1 & echo $!; exec sleep 600", true, -1},
    };
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    for (const LeftChildCase &c : kCases) {
        SCOPED_TRACE(c.name);
        DoctorRun run = Doctor_run({"/bin/sh", "-c", c.script}, 1000);
        ASSERT_TRUE(run.isStarted);
        EXPECT_EQ(c.isTimedOut, run.isTimedOut);
        EXPECT_EQ(c.exitStatus, run.exitStatus);
        pid_t child = static_cast<pid_t>(atoi(run.output.c_str()));
        ASSERT_GT(child, 0) << run.output;
        EXPECT_TRUE(isKilledChild(child));
    }
}
