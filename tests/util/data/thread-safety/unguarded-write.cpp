// expect: writing variable 'count' requires holding mutex 'table.lock'
#include "util/ThreadSafety.h"

struct Table {
    Mutex lock;
    int count GUARDED_BY(lock) = 0;
};

void add(Table &table)
{
    table.count++;
}
