// expect: calling function 'addLocked' requires holding mutex 'table.lock'
#include "util/ThreadSafety.h"

struct Table {
    Mutex lock;
    int count GUARDED_BY(lock) = 0;
};

static void addLocked(Table &table) REQUIRES(table.lock)
{
    table.count++;
}

void add(Table &table)
{
    addLocked(table);
}
