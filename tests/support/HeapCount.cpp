// HeapCount: counts live C-heap blocks by wrapping glibc's allocator entry
// points. The counts are exact, unlike mallinfo2, which counts blocks parked
// in the thread cache as in use.
#include "tests/support/HeapCount.h"

#include <errno.h>

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

// A sanitizer runtime owns malloc and friends (they cannot be wrapped
// again); its own count (sanitizer/allocator_interface.h, which
// g++ does not install).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);

long long heapInUse()
{
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
}

long liveHeapBlocks()
{
    return -1;
}

#else

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

static std::atomic<long> liveBlocks{0};

// block, counted as live when it is one.
static void *counted(void *block)
{
    if (block != nullptr)
        liveBlocks++;
    return block;
}

extern "C" void *malloc(size_t size)
{
    return counted(__libc_malloc(size));
}
extern "C" void *calloc(size_t count, size_t size)
{
    return counted(__libc_calloc(count, size));
}
extern "C" void *memalign(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
extern "C" void *aligned_alloc(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size));
}
extern "C" int posix_memalign(void **block, size_t alignment, size_t size)
{
    *block = counted(__libc_memalign(alignment, size));
    return *block != nullptr || size == 0 ? 0 : ENOMEM;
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

long long heapInUse()
{
    return liveBlocks.load();
}

long liveHeapBlocks()
{
    return liveBlocks.load();
}

#endif
