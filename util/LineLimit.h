// LineLimit: warning lines that a flood could repeat without end (refused
// connections), printed at most once per second for each reason, followed by
// one line with the number of those not shown.
#pragma once

#include <stdint.h>

#include "util/ThreadSafety.h"
#include "util/ToolConsole.h"

// One reason's limit: its label, the reason's name for the count line, and
// the second it last printed in. Define each as a static with
// LINE_LIMIT_INIT; it must live as long as the process.
struct LineLimit {
    const char *label;
    const char *reason;
    int64_t second GUARDED_BY(lock);            // monotonic second of the last line shown; -1 none
    unsigned long long hidden GUARDED_BY(lock); // lines not shown since
    bool isListed GUARDED_BY(lock);             // on the list flushLimitedLines walks
    // The next on that list: written once, under both locks, before the
    // limit is put at the list's head, and never again.
    LineLimit *next;
    ConsoleEvent event; // the journal's MESSAGE_ID of its lines (none: NONE)
    Mutex lock;
};
#define LINE_LIMIT_INIT(label, reason) LINE_LIMIT_EVENT_INIT(label, reason, CONSOLE_EVENT_NONE)
// A limit whose lines (the count line too) are journal entries of event.
#define LINE_LIMIT_EVENT_INIT(label, reason, event)                                                          \
    {                                                                                                        \
        label, reason, -1, 0, false, nullptr, event, {}                                                      \
    }

// printLimitedWarningLine: the warning line label + value (at the warning
// level, with the limit's event), unless limit has
// shown one in the current second; then it only counts the line. The first
// line of a later second is preceded by the count line of the earlier one:
// warning label + "<n> more not shown (<reason>)".
//   limit  borrowed for good; null prints the line unlimited.
//   value  may be null (the empty text).
// Safe from any thread.
void printLimitedWarningLine(LineLimit *limit, const char *value);

// flushLimitedLines: prints the count line of every limit whose second has
// ended with lines not shown, so a flood that stops is still counted. The
// service's wait loop calls it between its naps. Safe from any thread.
void flushLimitedLines();

// LineLimitClock: a source of monotonic seconds. Test seam:
// setLineLimitClock(null) restores CLOCK_MONOTONIC.
typedef int64_t (*LineLimitClock)();
void setLineLimitClock(LineLimitClock clock);
