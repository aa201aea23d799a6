// expect: cannot call function 'add' while mutex 'table.lock' is held
#include "util/ThreadSafety.h"

struct Table {
    Mutex lock;
    int count GUARDED_BY(lock) = 0;
};

void add(Table &table) EXCLUDES(table.lock)
{
    MutexLock held(table.lock);
    table.count++;
}

void addTwice(Table &table)
{
    MutexLock held(table.lock);
    add(table);
}
