// AllocSweep: runs an operation once for every allocation it makes, with that
// allocation failing, and checks that each run fails cleanly: the memory
// lines printed, the heap as it was, nothing left open.
#pragma once

#include <functional>
#include <string>

#include "tests/support/TestSupport.h"

// One run of a sweep: the count of the allocation that failed, whether the
// operation reached it, and the status lines it printed (colours removed).
struct SweepRun {
    unsigned long long nth = 0;
    bool isTaken = false;
    std::string output;
};

// sweepAllocations: runs op first without a failure (the reference run,
// judged with nth 0), then with allocation 1, 2, 3, ... failing, until a run
// no longer reaches the failing allocation (or limit runs). op keeps what it
// observed in the caller's variables; judge looks at them after each run,
// and forget then drops them, so that every run must leave the heap as it
// found it (bytes in use compared before and after). Every run that took
// its failure must have printed "Memory allocate fail at file: " and
// "Memory allocate fail at line: " in that order. The sweep stops at the
// first run with a failed expectation and shows its lines. Returns the
// number of allocations the operation makes (the runs that took a failure).
unsigned long long sweepAllocations(const std::function<void()> &op,
                                    const std::function<void(const SweepRun &)> &judge,
                                    const std::function<void()> &forget, unsigned long long limit = 20000);

// Heap accounting can be switched off for operations whose libraries keep
// caches of their own (threads of a listener); LSan still judges at exit.
void setSweepHeapCheck(bool isOn);

// A new empty folder of mode 0700 under $TMPDIR or /tmp, named
// tolvarine-alloc-<tag>-XXXXXX ("" when none could be made); removeTree of
// tests/support/TestSupport.h removes it with all it holds, and
// countEntries and countOpenFiles come from there too.
std::string makeSweepDir(const char *tag);

// Enables the file log from a private profile (level 0) under a temporary
// folder, removed at exit, so that setLog in the dispatcher never reads the
// service's own profile. Once per process, before TolvarineSession_Init.
void usePrivateLogProfile();
