/*
 * Gives the white-box unit zero-filled heap blocks and random bytes, and reports failures as plain
 * lines on standard output. A failed allocation is reported here first, and the caller may add its
 * own lines. The countdown behind the test seam is shared by all threads.
 */
#include "keyprotect/KTWhiteBoxUtilCore_Tool.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

static const char kUnit[] = "KTWhiteBoxUtilCore_Tool";

// Counts down to the call that the test seam makes fail; 0 means off.
static std::atomic<uint64_t> failCountdown{0};

void WU_printMemoryFail(int line, const char *unit)
{
    char text[160];

    puts("Memory allocate fail");
    snprintf(text, sizeof text, "Safe at %d lines in %s", line, unit != nullptr ? unit : "");
    printf("[Safe Line] %s\n", text);
}

void WU_printNullParameter(const char *name, const char *unit, int line)
{
    char text[160];

    snprintf(text, sizeof text, "Parameter %s is null at %s %d", name != nullptr ? name : "",
             unit != nullptr ? unit : "", line);
    printf("[Warning] %s\n", text);
}

bool WU_getSecureRandom(void *buffer, uint32_t length)
{
    unsigned char *bytes = static_cast<unsigned char *>(buffer);
    int fd = -1;

    if (buffer == nullptr)
        return false;
    fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One byte per read: no stdio buffer keeps random bytes after the call.
    for (uint32_t i = 0; i < length; i++) {
        unsigned char byte = 0;
        ssize_t got;
        // A read interrupted by a signal is repeated; another failure leaves this byte 0 and the
        // filling goes on.
        do {
            got = read(fd, &byte, 1);
        } while (got < 0 && errno == EINTR);
        bytes[i] = got == 1 ? byte : 0;
    }
    close(fd);
    return true;
}

void *WU_newMemSize(uint64_t size)
{
    void *block = nullptr;

    if (size == 0 || size > static_cast<uint64_t>(INT_MAX)) {
        WU_printMemoryFail(__LINE__, kUnit);
        return nullptr;
    }
    uint64_t left = failCountdown.load();
    // A failed exchange reloads left, so each count is taken by one call even across threads.
    // After a setting of 3, three calls see 3, 2 and 1; the one that sees 1 fails, and the stored
    // 0 switches the seam off. Sizes refused above are not counted.
    while (left != 0 && !failCountdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left == 1) {
        WU_printMemoryFail(__LINE__, kUnit);
        return nullptr;
    }
    block = calloc(1, static_cast<size_t>(size));
    if (block == nullptr)
        WU_printMemoryFail(__LINE__, kUnit);
    return block;
}

void WU_setNewMemFailAt(uint64_t nth)
{
    failCountdown.store(nth);
}
