#include "AllocSweep.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "tests/support/HeapCount.h"
#include "util/Tool.h"

static bool isHeapChecked = true;

// Runs op with allocation nth failing (0: none) and captures its lines.
static SweepRun runOnce(const std::function<void()> &op, unsigned long long nth)
{
    SweepRun run;
    run.nth = nth;
    testing::internal::CaptureStdout();
    setNewMemFailAt(nth);
    op();
    setNewMemFailAt(0);
    run.output = stripColours(testing::internal::GetCapturedStdout());
    run.isTaken = run.output.find("Memory allocate fail at file: ") != std::string::npos;
    return run;
}

// What a text holds on the heap, in the unit heapInUse counts.
static long long heldBy(const std::string &text)
{
    if (text.capacity() <= std::string().capacity())
        return 0; // kept inside the string itself
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<long long>(text.capacity()) + 1;
#else
    return 1;
#endif
}

// gtest keeps the traces of SCOPED_TRACE in a vector that grows the first
// time traces nest deeper: let it grow now, not inside a counted run.
static void deepenTraceStack(int depth)
{
    SCOPED_TRACE("");
    if (depth > 1)
        deepenTraceStack(depth - 1);
}

unsigned long long sweepAllocations(const std::function<void()> &op,
                                    const std::function<void(const SweepRun &)> &judge,
                                    const std::function<void()> &forget, unsigned long long limit)
{
    // Lazily made library state (the time zone of the first time stamp,
    // stdio buffers) must not be taken for a leak: one line of each kind
    // first, then the first run, which also gives the reference.
    deepenTraceStack(8);
    testing::internal::CaptureStdout();
    printfColorLine("", "");
    printfColorWarningLine("", 0);
    printfColorErrorLine("", "");
    testing::internal::GetCapturedStdout();
    {
        SweepRun reference = runOnce(op, 0);
        EXPECT_FALSE(reference.isTaken) << "the reference run ran out of memory";
        judge(reference);
        forget();
    }
    // A run is judged and its observations dropped before the heap is
    // counted again; only its captured lines may still be held then.
    long long before = heapInUse();
    {
        SweepRun reference = runOnce(op, 0);
        forget();
        if (isHeapChecked) {
            EXPECT_EQ(0, heapInUse() - before - heldBy(reference.output))
                << "a run without a failure keeps heap memory";
        }
    }

    unsigned long long nth = 1;
    for (; nth <= limit; nth++) {
        SCOPED_TRACE("allocation " + std::to_string(nth) + " failing");
        before = heapInUse();
        SweepRun run = runOnce(op, nth);
        if (run.isTaken) {
            size_t file = run.output.find("Memory allocate fail at file: ");
            EXPECT_NE(std::string::npos, run.output.find("Memory allocate fail at line: ", file))
                << "the second memory line is missing";
        }
        judge(run);
        forget();
        long long change = heapInUse() - before - heldBy(run.output);
        if (isHeapChecked && change != 0 && !testing::Test::HasFailure()) {
            // A path taken for the first time may grow a cache of the C
            // library for good (its list of exit handlers, say); a leak
            // leaks again when the same run is repeated.
            before = heapInUse();
            {
                SweepRun again = runOnce(op, nth);
                forget();
                change = heapInUse() - before - heldBy(again.output);
            }
            EXPECT_EQ(0, change) << "heap left behind (bytes under ASan, else blocks)";
        }
        if (testing::Test::HasFailure()) {
            ADD_FAILURE() << "the lines of the failing run:\n" << run.output;
            break;
        }
        if (!run.isTaken)
            break;
    }
    EXPECT_LE(nth, limit) << "the operation never ran out of allocations to fail";
    return nth - 1;
}

void setSweepHeapCheck(bool isOn)
{
    isHeapChecked = isOn;
}

std::string makeSweepDir(const char *tag)
{
    return makeTempFolder(std::string("tolvarine-alloc-") + tag);
}

static std::string *logRoot = nullptr;

static void removeLogRoot()
{
    removeTree(*logRoot);
}

void usePrivateLogProfile()
{
    if (logRoot != nullptr)
        return;
    logRoot = new std::string(makeSweepDir("log"));
    atexit(removeLogRoot);
    ASSERT_FALSE(logRoot->empty()) << "no temporary folder for the log profile";
    testing::internal::CaptureStdout();
    bool isEnabled = enablePrivateLog(*logRoot, "sweep.log", "TolvarineAlloc");
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(isEnabled) << "the private log profile was not taken";
}
