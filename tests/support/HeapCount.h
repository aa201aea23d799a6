// HeapCount: what this test program holds on the C heap, so that a test can
// show that an operation (a failed one too) released everything it took.
// Linking HeapCount.cpp into a program replaces its malloc, calloc, realloc,
// free, memalign, aligned_alloc and posix_memalign with counting wrappers
// around glibc's own (in sanitizer builds the sanitizer owns the allocator
// and nothing is replaced).
#pragma once

// heapInUse: what the program holds on the heap now: bytes by the
// sanitizer's own count in sanitizer builds, live blocks otherwise.
long long heapInUse();

// liveHeapBlocks: live blocks now, or -1 in sanitizer builds (whose leak
// checker reports leaks at exit instead).
long liveHeapBlocks();
