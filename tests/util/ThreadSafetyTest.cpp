// The mutex, scoped lock and condition variable of util/ThreadSafety.h at
// run time; tests/util/thread-safety-test.sh checks what the analysis makes
// of their annotations.
#include "util/ThreadSafety.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Gate {
    Mutex lock;
    CondVar opened;
    bool isOpen GUARDED_BY(lock) = false;
};

} // namespace

TEST(CondVar, WaitUntilReportsTheDeadlineWhenNobodySignals)
{
    Gate gate;
    MutexLock held(gate.lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    // A wait may wake without a signal and report one; it reports the
    // deadline once it has passed.
    bool isSignalled = true;
    for (int i = 0; isSignalled && i < 1000; i++)
        isSignalled = gate.opened.waitUntil(gate.lock, deadline);
    EXPECT_FALSE(isSignalled);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
    EXPECT_FALSE(gate.isOpen);
}

TEST(CondVar, SignalWakesTheWaiterWithTheLockHeld)
{
    Gate gate;
    std::atomic<bool> isWaiting{false};
    std::thread opener([&] {
        while (!isWaiting.load())
            std::this_thread::yield();
        MutexLock held(gate.lock);
        gate.isOpen = true;
        gate.opened.notifyAll();
    });
    {
        MutexLock held(gate.lock);
        isWaiting.store(true);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!gate.isOpen && std::chrono::steady_clock::now() < deadline)
            gate.opened.waitUntil(gate.lock, deadline);
        EXPECT_TRUE(gate.isOpen);
    }
    opener.join();
}

// Whether another thread can take lock now (it gives it back at once).
static bool isFreeForOthers(Mutex &lock)
{
    bool isFree = false;
    std::thread([&] {
        if (lock.tryLock()) {
            isFree = true;
            lock.unlock();
        }
    }).join();
    return isFree;
}

TEST(MutexLock, UnlockGivesTheMutexBackWithinTheScope)
{
    Gate gate;
    MutexLock held(gate.lock);
    EXPECT_FALSE(isFreeForOthers(gate.lock));
    held.unlock();
    EXPECT_TRUE(isFreeForOthers(gate.lock));
    held.lock();
    EXPECT_FALSE(isFreeForOthers(gate.lock));
}

TEST(MutexLock, AdoptedLockIsGivenBackAtTheEndOfTheScope)
{
    Gate gate;
    gate.lock.lock();
    {
        MutexLock held(gate.lock, std::adopt_lock);
        EXPECT_FALSE(isFreeForOthers(gate.lock));
    }
    EXPECT_TRUE(isFreeForOthers(gate.lock));
}
