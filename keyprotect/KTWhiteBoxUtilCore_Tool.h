// KTWhiteBoxUtilCore_Tool: the white-box unit's own memory and random helpers;
// they print plain lines, never status lines, so they work before any log.
#pragma once

#include <cstdint>

// WU_getSecureRandom: fills length bytes of buffer from /dev/urandom, one byte
// per read (a byte whose read fails is 0). Returns true; false, with the
// buffer untouched, when the device cannot be opened or buffer is null.
bool WU_getSecureRandom(void *buffer, uint32_t length);

// WU_newMemSize: a new zero-filled heap block of size bytes; the caller frees
// it with free(). Null for a size of 0 or above 2 147 483 647, and when
// memory runs out; both print "Memory allocate fail" and "[Safe Line] Safe at
// <line> lines in KTWhiteBoxUtilCore_Tool".
void *WU_newMemSize(uint64_t size);

// WU_setNewMemFailAt: test seam. Makes the nth call of WU_newMemSize from now
// on (1 = the next one) fail as if memory had run out; 0 switches it off.
void WU_setNewMemFailAt(uint64_t nth);

// WU_printMemoryFail: the white-box unit's allocation-failure report, plain
// lines: "Memory allocate fail", then "[Safe Line] Safe at <line> lines in
// <unit>". A null unit prints as "".
void WU_printMemoryFail(int line, const char *unit);

// WU_printNullParameter: the white-box unit's null-parameter report, a plain
// line: "[Warning] Parameter <name> is null at <unit> <line>". Null texts
// print as "".
void WU_printNullParameter(const char *name, const char *unit, int line);
