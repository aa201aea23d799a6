// LineLimit: at most one warning line per second and reason, and a count of
// the lines a flood did not get to print.
#include "util/LineLimit.h"

#include <stdio.h>
#include <time.h>

#include <atomic>

#include "util/Tool.h"

// Room for "<count> more not shown (<reason>)".
#define COUNT_TEXT_SIZE 128

static int64_t monotonicSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec);
}

static std::atomic<LineLimitClock> currentClock{monotonicSeconds};

// Every limit that has printed, newest first; entries are never removed.
static Mutex listLock;
static LineLimit *limits GUARDED_BY(listLock) = nullptr;

static void printCount(const LineLimit *limit, unsigned long long hidden)
{
    char text[COUNT_TEXT_SIZE];
    snprintf(text, sizeof text, "%llu more not shown (%s)", hidden,
             limit->reason != nullptr ? limit->reason : "");
    printEventLine(limit->event, CONSOLE_LEVEL_WARNING, LINE_WARNING, limit->label, text, nullptr);
}

// Ends the window of limit when now lies past it. Returns the count that
// the caller prints (0: none).
static unsigned long long closeWindowLocked(LineLimit *limit, int64_t now) REQUIRES(limit->lock)
{
    unsigned long long hidden = 0;
    if (limit->second != now) {
        hidden = limit->hidden;
        limit->hidden = 0;
        if (hidden > 0)
            limit->second = -1;
    }
    return hidden;
}

void printLimitedWarningLine(LineLimit *limit, const char *value)
{
    if (limit == nullptr) {
        printLevelLine(CONSOLE_LEVEL_WARNING, LINE_WARNING, "", value);
        return;
    }
    int64_t now = currentClock.load()();
    bool isShown = false;
    unsigned long long hidden = 0;

    limit->lock.lock();
    if (!limit->isListed) {
        MutexLock listed(listLock);
        limit->next = limits;
        limits = limit;
        limit->isListed = true;
    }
    hidden = closeWindowLocked(limit, now);
    if (limit->second != now) {
        limit->second = now;
        isShown = true;
    } else {
        limit->hidden++;
    }
    limit->lock.unlock();

    // Printed outside the lock: a slow terminal must not hold up the other
    // listeners' refusals.
    if (hidden > 0)
        printCount(limit, hidden);
    if (isShown)
        printEventLine(limit->event, CONSOLE_LEVEL_WARNING, LINE_WARNING, limit->label, value, nullptr);
}

void flushLimitedLines()
{
    int64_t now = currentClock.load()();

    LineLimit *first = nullptr;
    {
        MutexLock listed(listLock);
        first = limits;
    }
    // The list only grows at its head, so the part seen here stays intact.
    for (LineLimit *limit = first; limit != nullptr; limit = limit->next) {
        limit->lock.lock();
        unsigned long long hidden = closeWindowLocked(limit, now);
        limit->lock.unlock();
        if (hidden > 0)
            printCount(limit, hidden);
    }
}

void setLineLimitClock(LineLimitClock clock)
{
    currentClock.store(clock != nullptr ? clock : monotonicSeconds);
}
