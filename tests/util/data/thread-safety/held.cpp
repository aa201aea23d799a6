// Every use of the guarded fields is under the lock: compiles clean.
#include "util/ThreadSafety.h"

struct Table {
    Mutex lock;
    CondVar changed;
    int count GUARDED_BY(lock) = 0;
};

static void addLocked(Table &table) REQUIRES(table.lock)
{
    table.count++;
}

void add(Table &table) EXCLUDES(table.lock)
{
    MutexLock held(table.lock);
    addLocked(table);
    held.unlock();
    held.lock();
    while (table.count == 0)
        table.changed.wait(table.lock);
}

bool addIfFree(Table &table)
{
    if (!table.lock.tryLock())
        return false;
    MutexLock held(table.lock, std::adopt_lock);
    table.count++;
    return true;
}
