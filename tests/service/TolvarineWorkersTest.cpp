#include "service/TolvarineWorkers.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A gate that pieces of work wait at until it opens, counting who arrived.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool isOpen = false;

    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        arrived++;
        changed.notify_all();
        changed.wait(lock, [this] { return isOpen; });
    }
    bool waitForArrivals(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= count; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        isOpen = true;
        changed.notify_all();
    }
};

struct Piece {
    Gate *gate;
    std::atomic<bool> isDone{false};
    std::thread::id thread;
};

void passGate(void *context)
{
    Piece *piece = static_cast<Piece *>(context);
    piece->thread = std::this_thread::get_id();
    piece->gate->pass();
    piece->isDone.store(true);
}

bool runOnWorker(TolvarineWorkers &workers, Piece *piece)
{
    if (!TolvarineWorkers_reserve(workers))
        return false;
    TolvarineWorkers_run(workers, passGate, piece);
    return true;
}

// Starts each of pieces on a worker, held at gate; false when one could not
// start.
template <size_t N>
bool runAllAtGate(TolvarineWorkers &workers, Piece (&pieces)[N], Gate *gate)
{
    for (Piece &piece : pieces) {
        piece.gate = gate;
        if (!runOnWorker(workers, &piece))
            return false;
    }
    return true;
}

// Waits until piece has run to its end.
void waitUntilDone(const Piece &piece)
{
    while (!piece.isDone.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Waits (up to ten seconds) until count workers are idle.
void waitForIdle(TolvarineWorkers &workers, size_t count)
{
    for (int i = 0; i < 10000 && TolvarineWorkers_idleCount(workers) < count; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Starts piece on a worker and waits until it runs, held at gate.
bool runHeldAtGate(TolvarineWorkers &workers, Piece *piece, Gate *gate)
{
    piece->gate = gate;
    return runOnWorker(workers, piece) && gate->waitForArrivals(1);
}

// Each test has a pool of its own, closed at its end (and freed once
// nothing runs on it).
class Workers : public testing::Test {
protected:
    TolvarineWorkers &workers = *new TolvarineWorkers();

    void TearDown() override
    {
        if (TolvarineWorkers_close(workers, 10000) && TolvarineWorkers_count(workers) == 0)
            delete &workers;
    }
};

} // namespace

// Each piece gets a worker of its own: none waits for another to finish,
// so a long one holds up nothing but itself. None runs on the caller.
TEST_F(Workers, EveryPieceRunsAtOnceOffTheCallersThread)
{
    const int kPieces = 12;
    Gate gate;
    Piece pieces[kPieces];
    ASSERT_TRUE(runAllAtGate(workers, pieces, &gate));
    EXPECT_TRUE(gate.waitForArrivals(kPieces)) << "only " << gate.arrived << " running";
    EXPECT_EQ(static_cast<size_t>(kPieces), TolvarineWorkers_count(workers));
    gate.open();
    for (Piece &piece : pieces) {
        waitUntilDone(piece);
        EXPECT_NE(std::this_thread::get_id(), piece.thread);
    }
}

// An idle worker takes the next piece: a stream of pieces one after the
// other needs one worker, not one each.
TEST_F(Workers, IdleWorkersAreReused)
{
    Gate gate;
    gate.open();
    for (int i = 0; i < 50; i++) {
        Piece piece;
        piece.gate = &gate;
        ASSERT_TRUE(runOnWorker(workers, &piece));
        waitUntilDone(piece);
        // The worker is idle again once it has taken the lock back.
        waitForIdle(workers, 1);
    }
    EXPECT_EQ(1u, TolvarineWorkers_count(workers));
}

// Closing waits for the work still running, then takes no more: the
// caller does the work itself from then on.
TEST_F(Workers, CloseWaitsForRunningWorkThenRefuses)
{
    Gate gate;
    Piece piece;
    ASSERT_TRUE(runHeldAtGate(workers, &piece, &gate));
    std::thread opener([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate.open();
    });

    EXPECT_TRUE(TolvarineWorkers_close(workers, 10000));
    EXPECT_TRUE(piece.isDone.load());
    EXPECT_EQ(0u, TolvarineWorkers_count(workers));
    EXPECT_FALSE(TolvarineWorkers_reserve(workers));
    opener.join();
}

// Work that does not finish in time (an adapter that never returns) makes
// close report that the listeners must not be stopped.
TEST_F(Workers, CloseGivesUpOnWorkThatDoesNotFinish)
{
    Gate gate;
    Piece piece;
    ASSERT_TRUE(runHeldAtGate(workers, &piece, &gate));

    EXPECT_FALSE(TolvarineWorkers_close(workers, 100));
    EXPECT_FALSE(piece.isDone.load());
    EXPECT_FALSE(TolvarineWorkers_reserve(workers));
    gate.open();
    EXPECT_TRUE(TolvarineWorkers_close(workers, 10000));
    EXPECT_TRUE(piece.isDone.load());
}

// A worker may end as soon as its job is done (here the workers close), and
// its wake-up ends with it: the threads that handed the jobs over must be
// done with the worker once the hand-over returns, even while they never
// touch the workers again. The handing threads are joined only after the
// workers have ended, so nothing else orders their last steps before the
// workers' end (a ThreadSanitizer build reports a wake-up signalled after
// the hand-over let go of the workers).
TEST_F(Workers, AWorkerMayEndRightAfterTheHandOver)
{
    const int kWorkers = 4;
    Gate start;
    Piece first[kWorkers];
    ASSERT_TRUE(runAllAtGate(workers, first, &start));
    ASSERT_TRUE(start.waitForArrivals(kWorkers));
    start.open();
    waitForIdle(workers, kWorkers);
    ASSERT_EQ(static_cast<size_t>(kWorkers), TolvarineWorkers_idleCount(workers));

    Gate open;
    open.open();
    Piece second[kWorkers];
    std::vector<std::thread> handingThreads;
    for (Piece &piece : second) {
        piece.gate = &open;
        handingThreads.emplace_back([this, &piece] { EXPECT_TRUE(runOnWorker(workers, &piece)); });
    }
    for (Piece &piece : second)
        waitUntilDone(piece);
    EXPECT_TRUE(TolvarineWorkers_close(workers, 10000));
    EXPECT_EQ(0u, TolvarineWorkers_count(workers));
    for (std::thread &handing : handingThreads)
        handing.join();
}
