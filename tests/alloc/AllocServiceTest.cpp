// Allocation failures of the whole service's start-up: build/bin/tolvarine
// of the allocation-fault build, run with TOLVARINE_ALLOC_FAIL_AT=1, 2, ...
// in a private network namespace and a private /tmp (root only; skipped
// otherwise), until a run starts serving without reaching its failing
// allocation. Every run must end by itself or on SIGTERM, without a
// sanitizer report (leaks included); a run that took its failure prints
// the memory lines.
#include <signal.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/ServiceSandbox.h"

static const char kServicePath[] = TOLVARINE_BIN_DIR "/tolvarine";
static const char kOutputPath[] = "/tmp/tolvarine-alloc-service.txt";
static const char kServing[] = "KTTolvarine initialization: ";
static const int kStepSeconds = 30;

struct ServiceRun {
    int status = -1;        // exit status; -1 when killed or ended by a signal
    bool isServing = false; // it reached the end of its start-up
    std::string output;
};

// Starts the service with allocation nth failing; stops it with SIGTERM once
// it serves; kills it when a step takes longer than kStepSeconds.
static ServiceRun runService(unsigned long long nth)
{
    ServiceRun run;
    ServiceProcess service(kServicePath, kOutputPath, {{"TOLVARINE_ALLOC_FAIL_AT", std::to_string(nth)}});
    run.isServing = service.waitForLine(kServing, kStepSeconds);
    if (run.isServing)
        service.sendSignal(SIGTERM);
    // A run that neither served nor ended within its step is not waited for
    // again: the destructor kills it.
    run.status = service.waitForExit(run.isServing ? kStepSeconds : 0);
    run.output = service.output();
    return run;
}

TEST(AllocationFailure, ServiceStartUpFailsCleanly)
{
    if (std::string reason = enterServiceSandbox({TOLVARINE_BIN_DIR}); !reason.empty())
        GTEST_SKIP() << "needs a private network namespace and /tmp: " << reason;
    ASSERT_EQ(0, access(kServicePath, X_OK)) << kServicePath;

    unsigned long long nth = 1;
    for (; nth < 500; nth++) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " failing");
        ServiceRun run = runService(nth);
        bool isTaken = run.output.find("Memory allocate fail at file: ") != std::string::npos;
        // A start-up that could not serve ends with status 1, one stopped by
        // the signal with 0; the sanitizers end it with their own status.
        EXPECT_EQ(run.isServing ? 0 : 1, run.status) << run.output;
        for (const char *report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
            EXPECT_EQ(std::string::npos, run.output.find(report)) << run.output;
        if (isTaken) {
            size_t file = run.output.find("Memory allocate fail at file: ");
            EXPECT_NE(std::string::npos, run.output.find("Memory allocate fail at line: ", file))
                << run.output;
        }
        EXPECT_NE(std::string::npos, run.output.find("KTTolvarine terminated.")) << run.output;
        if (testing::Test::HasFailure() || (!isTaken && run.isServing))
            break;
    }
    EXPECT_GT(nth, 5u) << "the start-up makes more allocations than that";
}
