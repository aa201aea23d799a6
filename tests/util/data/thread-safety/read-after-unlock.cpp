// expect: reading variable 'count' requires holding mutex 'table.lock'
#include "util/ThreadSafety.h"

struct Table {
    Mutex lock;
    int count GUARDED_BY(lock) = 0;
};

int read(Table &table)
{
    MutexLock held(table.lock);
    held.unlock();
    return table.count;
}
