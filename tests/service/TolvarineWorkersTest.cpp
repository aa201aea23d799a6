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

bool runOnWorker(Piece *piece)
{
    if (!TolvarineWorkers_reserve())
        return false;
    TolvarineWorkers_run(passGate, piece);
    return true;
}

// Starts piece on a worker and waits until it runs, held at gate.
bool runHeldAtGate(Piece *piece, Gate *gate)
{
    piece->gate = gate;
    return runOnWorker(piece) && gate->waitForArrivals(1);
}

} // namespace

// Each piece gets a worker of its own: none waits for another to finish,
// so a long one holds up nothing but itself. None runs on the caller.
TEST(Workers, EveryPieceRunsAtOnceOffTheCallersThread)
{
    const int kPieces = 12;
    Gate gate;
    Piece pieces[kPieces];
    for (Piece &piece : pieces) {
        piece.gate = &gate;
        ASSERT_TRUE(runOnWorker(&piece));
    }
    EXPECT_TRUE(gate.waitForArrivals(kPieces)) << "only " << gate.arrived << " running";
    EXPECT_EQ(static_cast<size_t>(kPieces), TolvarineWorkers_count());
    gate.open();
    for (Piece &piece : pieces) {
        while (!piece.isDone.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_NE(std::this_thread::get_id(), piece.thread);
    }
}

// An idle worker takes the next piece: a stream of pieces one after the
// other needs one worker, not one each.
TEST(Workers, IdleWorkersAreReused)
{
    Gate gate;
    gate.open();
    for (int i = 0; i < 50; i++) {
        Piece piece;
        piece.gate = &gate;
        ASSERT_TRUE(runOnWorker(&piece));
        while (!piece.isDone.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The worker is idle again once it has taken the lock back.
        for (int j = 0; j < 10000 && TolvarineWorkers_idleCount() == 0; j++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(1u, TolvarineWorkers_count());
}

// Closing waits for the work still running, then takes no more: the
// caller does the work itself from then on.
TEST(Workers, CloseWaitsForRunningWorkThenRefuses)
{
    Gate gate;
    Piece piece;
    ASSERT_TRUE(runHeldAtGate(&piece, &gate));
    std::thread opener([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gate.open();
    });

    EXPECT_TRUE(TolvarineWorkers_close(10000));
    EXPECT_TRUE(piece.isDone.load());
    EXPECT_EQ(0u, TolvarineWorkers_count());
    EXPECT_FALSE(TolvarineWorkers_reserve());
    opener.join();
}

// Work that does not finish in time (an adapter that never returns) makes
// close report that the listeners must not be stopped.
TEST(Workers, CloseGivesUpOnWorkThatDoesNotFinish)
{
    Gate gate;
    Piece piece;
    ASSERT_TRUE(runHeldAtGate(&piece, &gate));

    EXPECT_FALSE(TolvarineWorkers_close(100));
    EXPECT_FALSE(piece.isDone.load());
    EXPECT_FALSE(TolvarineWorkers_reserve());
    gate.open();
    EXPECT_TRUE(TolvarineWorkers_close(10000));
    EXPECT_TRUE(piece.isDone.load());
}

// A worker may end as soon as its job is done (here the workers close), and
// its wake-up ends with it: the threads that handed the jobs over must be
// done with the worker once the hand-over returns, even while they never
// touch the workers again. The handing threads are joined only after the
// workers have ended, so nothing else orders their last steps before the
// workers' end (a ThreadSanitizer build reports a wake-up signalled after
// the hand-over let go of the workers).
TEST(Workers, AWorkerMayEndRightAfterTheHandOver)
{
    const int kWorkers = 4;
    Gate start;
    Piece first[kWorkers];
    for (Piece &piece : first) {
        piece.gate = &start;
        ASSERT_TRUE(runOnWorker(&piece));
    }
    ASSERT_TRUE(start.waitForArrivals(kWorkers));
    start.open();
    for (int i = 0; i < 10000 && TolvarineWorkers_idleCount() < static_cast<size_t>(kWorkers); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(static_cast<size_t>(kWorkers), TolvarineWorkers_idleCount());

    Gate open;
    open.open();
    Piece second[kWorkers];
    std::vector<std::thread> handingThreads;
    for (Piece &piece : second) {
        piece.gate = &open;
        handingThreads.emplace_back([&piece] { EXPECT_TRUE(runOnWorker(&piece)); });
    }
    for (Piece &piece : second) {
        while (!piece.isDone.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(TolvarineWorkers_close(10000));
    EXPECT_EQ(0u, TolvarineWorkers_count());
    for (std::thread &handing : handingThreads)
        handing.join();
}
