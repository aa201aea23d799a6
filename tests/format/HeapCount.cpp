// HeapCount: counts live C-heap blocks by wrapping glibc's allocator entry
// points. The counts are exact, unlike mallinfo2, which counts blocks parked
// in the thread cache as in use.
#include "tests/format/HeapCount.h"

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)

long liveHeapBlocks()
{
    return -1;
}

#else

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);
}

static std::atomic<long> liveBlocks{0};

extern "C" void *malloc(size_t size)
{
    void *block = __libc_malloc(size);
    if (block != nullptr)
        liveBlocks++;
    return block;
}

extern "C" void *calloc(size_t count, size_t size)
{
    void *block = __libc_calloc(count, size);
    if (block != nullptr)
        liveBlocks++;
    return block;
}

extern "C" void *realloc(void *block, size_t size)
{
    void *moved = __libc_realloc(block, size);
    if (block == nullptr && moved != nullptr)
        liveBlocks++;
    else if (block != nullptr && size == 0)
        liveBlocks--;
    return moved;
}

extern "C" void free(void *block)
{
    if (block != nullptr)
        liveBlocks--;
    __libc_free(block);
}

long liveHeapBlocks()
{
    return liveBlocks.load();
}

#endif
