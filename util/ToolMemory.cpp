// ToolMemory: zero-filled heap blocks, text copies and the allocation-fault
// countdown (the wipe of secret blocks is ToolWipe.cpp).
#include "util/ToolMemory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "util/ToolConsole.h"

static const char kUnit[] = "Tool";

// Counts down to the call of newMemSize that is to fail; 0 when none is.
static std::atomic<unsigned long long> memFailCountdown{0};

#ifdef TOLVARINE_ALLOC_FAULTS
// The fault build arms the countdown before main, from the environment.
static const bool isCountdownArmed = [] {
    const char *nth = getenv("TOLVARINE_ALLOC_FAIL_AT");
    if (nth != nullptr && nth[0] != '\0')
        memFailCountdown.store(strtoull(nth, nullptr, 10), std::memory_order_relaxed);
    return true;
}();
#endif

bool isNewMemFailDue()
{
    unsigned long long left = memFailCountdown.load(std::memory_order_relaxed);
    while (left != 0) {
        if (memFailCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return left == 1;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

void *newMemSize(unsigned long long size)
{
    if (size == 0)
        return nullptr;
    // Blocks of 2^31 bytes or more are refused outright.
    if (4294967295ULL / size <= 1)
        return nullptr;
    // Zero-filled as calloc's blocks are; malloc serves small blocks from
    // the thread's cache, which glibc's calloc bypasses.
    void *block = isNewMemFailDue() ? nullptr : malloc((size_t)size);
    if (block == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    memset(block, 0, (size_t)size);
    return block;
}

char *newMem(const char *text)
{
    if (text == nullptr)
        return nullptr;
    size_t length = strlen(text);
    char *copy = (char *)newMemSize((unsigned long long)length + 1);
    if (copy == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    memcpy(copy, text, length);
    return copy;
}

void setNewMemFailAt(unsigned long long nth)
{
    memFailCountdown.store(nth, std::memory_order_relaxed);
}

void recordMemoryFailSite(const char *unit, int line)
{
#ifdef TOLVARINE_ALLOC_FAULTS
    const char *path = getenv("TOLVARINE_ALLOC_SITES_FILE");
    if (path == nullptr || path[0] == '\0')
        return;
    char text[128];
    int length = snprintf(text, sizeof text, "%s:%d\n", unit != nullptr ? unit : "", line);
    if (length <= 0 || (size_t)length >= sizeof text)
        return;
    // One write to a file opened for appending: lines of several threads and
    // processes never mix.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t written = write(fd, text, (size_t)length);
    (void)written;
    close(fd);
#else
    (void)unit;
    (void)line;
#endif
}
