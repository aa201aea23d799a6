// expect: calling function 'wait' requires holding mutex 'table.lock'
#include "util/ThreadSafety.h"

struct Table {
    Mutex lock;
    CondVar changed;
};

void waitForChange(Table &table)
{
    table.changed.wait(table.lock);
}
