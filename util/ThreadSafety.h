// ThreadSafety: a mutex, its scoped lock and a condition variable that
// Clang's thread-safety analysis understands, and the annotations that say
// which lock guards which field and which function needs which lock.
//
// Under Clang with -Wthread-safety (tools/ci-thread-safety.sh) every read or
// write of a GUARDED_BY field without its lock, every call of a REQUIRES
// function without the lock and every call of an EXCLUDES function with it
// is an error. Under g++ the annotations expand to nothing and the types are
// thin wrappers of std::mutex and std::condition_variable.
//
//   struct Table {
//       Mutex lock;
//       int count GUARDED_BY(lock) = 0;
//   };
//   static void addLocked(Table &table) REQUIRES(table.lock) { table.count++; }
//   void add(Table &table) EXCLUDES(table.lock)
//   {
//       MutexLock held(table.lock);
//       addLocked(table);
//   }
//
// The analysis does not look into lambdas: a wait's condition is written as
// a loop in the function that holds the lock (while (!ready) cv.wait(lock);)
// so that the condition's reads are checked too.
#ifndef TOLVARINE_UTIL_THREADSAFETY_H
#define TOLVARINE_UTIL_THREADSAFETY_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define THREAD_ANNOTATION(x) __attribute__((x))
#else
#define THREAD_ANNOTATION(x)
#endif

// On a type: it is a lock (a "capability" of the analysis).
#define CAPABILITY(name) THREAD_ANNOTATION(capability(name))
// On a type: an object that holds a lock for its scope.
#define SCOPED_CAPABILITY THREAD_ANNOTATION(scoped_lockable)
// On a field: read and written only with lock held.
#define GUARDED_BY(lock) THREAD_ANNOTATION(guarded_by(lock))
// On a pointer field: what it points to is read and written only with lock held.
#define PT_GUARDED_BY(lock) THREAD_ANNOTATION(pt_guarded_by(lock))
// On a lock field: taken after (inside) the locks named.
#define ACQUIRED_AFTER(...) THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds the locks named.
#define REQUIRES(...) THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// On a function: the caller does not hold the locks named (the function
// takes them, or waits in a way that must not hold them).
#define EXCLUDES(...) THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it takes the locks named (or, on a member of a lock, the
// lock itself) and returns holding them.
#define ACQUIRE(...) THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// On a function: it gives the locks named back.
#define RELEASE(...) THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// On a function: it takes the lock when it returns the value named.
#define TRY_ACQUIRE(...) THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: when it returns, the lock named is held (it tells the
// analysis what the caller knows, e.g. that two names are one lock).
#define ASSERT_CAPABILITY(lock) THREAD_ANNOTATION(assert_capability(lock))
// On a function: it returns the lock named (for a getter of a lock).
#define RETURN_CAPABILITY(lock) THREAD_ANNOTATION(lock_returned(lock))
// On a function: the analysis skips it. Only where a comment says why.
#define NO_THREAD_SAFETY_ANALYSIS THREAD_ANNOTATION(no_thread_safety_analysis)

// Mutex: a std::mutex the analysis knows as a lock. Not recursive; never
// copied or moved.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() ACQUIRE() { mutex.lock(); }
    void unlock() RELEASE() { mutex.unlock(); }
    // Takes the lock when it is free now; true when it was taken.
    bool tryLock() TRY_ACQUIRE(true) { return mutex.try_lock(); }

private:
    friend class CondVar;
    std::mutex mutex;
};

// MutexLock: holds a Mutex from its construction to the end of its scope;
// unlock() and lock() give it back and take it again within the scope (the
// destructor then gives it back only if it is held).
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex &mutex) ACQUIRE(mutex) : held(mutex) { held.lock(); }
    // Adopts a lock the caller has already taken.
    MutexLock(Mutex &mutex, std::adopt_lock_t) REQUIRES(mutex) : held(mutex) {}
    ~MutexLock() RELEASE()
    {
        if (isHeld)
            held.unlock();
    }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

    void unlock() RELEASE()
    {
        held.unlock();
        isHeld = false;
    }
    void lock() ACQUIRE()
    {
        held.lock();
        isHeld = true;
    }

private:
    Mutex &held;
    bool isHeld = true;
};

// CondVar: a condition variable waited on with a Mutex held. Each wait gives
// the mutex back while it sleeps and holds it again when it returns, and may
// return without a signal: callers wait in a loop on their condition.
class CondVar {
public:
    CondVar() = default;
    CondVar(const CondVar &) = delete;
    CondVar &operator=(const CondVar &) = delete;

    void wait(Mutex &mutex) REQUIRES(mutex)
    {
        std::unique_lock<std::mutex> lock(mutex.mutex, std::adopt_lock);
        condition.wait(lock);
        lock.release();
    }
    // Returns false when deadline passed (steady clock).
    bool waitUntil(Mutex &mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex)
    {
        std::unique_lock<std::mutex> lock(mutex.mutex, std::adopt_lock);
        bool isSignalled = condition.wait_until(lock, deadline) == std::cv_status::no_timeout;
        lock.release();
        return isSignalled;
    }
    void notifyOne() { condition.notify_one(); }
    void notifyAll() { condition.notify_all(); }

private:
    std::condition_variable condition;
};

#endif // TOLVARINE_UTIL_THREADSAFETY_H
