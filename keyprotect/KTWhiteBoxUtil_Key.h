// KTWhiteBoxUtil_Key: the key text derived from a sealed key's white-box
// table, and the standard destruction of a secret text (_B).
#pragma once

#include <cstdint>

// Side of a white-box key table; a table holds its cells row by row.
#define KEY_TABLE_SIDE 9
#define KEY_TABLE_CELLS (KEY_TABLE_SIDE * KEY_TABLE_SIDE)

// deriveTableText: the key text that a 9 x 9 table (81 cells row by row,
// read only) yields under seed (for a sealing key, its 64 hex digits).
// Returns a new text the caller destroys with _B; null when a row cannot be
// allocated (prints "Memory allocation fail") or the derivation fails. A
// null table prints the "[Warning]" null-parameter text and gives null.
char *deriveTableText(const int16_t *table, uint32_t seed);

// _B: destroys a secret text: overwrites its characters (random bytes, zeros
// without a random source), then wipes them with zeros and frees the text
// (freeWiped), and empties *inputPointer. A null
// address or an empty pointer prints the "[Warning]" line of
// KTWhiteBoxResultFinal and frees nothing.
void _B(char **inputPointer);
