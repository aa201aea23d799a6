// KTWhiteBoxUtil_Key: the key text of this build derived from its white-box
// table (_A), and the standard destruction of a secret text (_B).
#pragma once

#include <cstdint>

// _A: the key text that DataTable and RandomSeed of this build yield (its 64
// hex digits). Returns a new text the caller destroys with _B; null when a
// row cannot be allocated (prints "Memory allocation fail") or the
// derivation fails.
char *_A();

// deriveTableText: _A over another 9 x 9 table (81 cells row by row, read
// only) and seed. A null table prints the "[Warning]" null-parameter text
// and gives null.
char *deriveTableText(const int16_t *table, uint32_t seed);

// _B: destroys a secret text: overwrites its characters (random bytes, zeros
// without a random source), frees it and empties *inputPointer. A null
// address or an empty pointer prints the "[Warning]" line of
// KTWhiteBoxResultFinal and frees nothing.
void _B(char **inputPointer);
