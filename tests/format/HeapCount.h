// HeapCount: the number of live blocks of the C heap in this test program,
// counted by wrappers around malloc, calloc, realloc and free, so a test can
// show that a failed operation released everything it took.
#pragma once

// Live blocks now, or -1 in sanitizer builds, where the sanitizer owns the
// allocator (and its leak checker reports leaks at exit instead).
long liveHeapBlocks();
