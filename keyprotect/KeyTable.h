// KeyTable: makes a white-box key table that yields a given text under a
// seed, by replaying the coordinate draws of the derivation.
#pragma once

#include <cstdint>

// makeWhiteBoxTable: fills table (81 cells, 9 rows of 9, row by row) so that
// the derivation over it with seed yields exactly text. The k-th distinct
// drawn cell gets the low byte text[k] XOR k, the cell after the last
// character the low byte strlen(text) (it derives the terminating zero);
// every other byte is random. Uses and resets the process-wide srand/rand
// state and the white-box unit's Core_ variables.
// Returns false, leaving table unspecified, when an argument is null, the
// text is longer than the 72 characters a 9 x 9 table can yield, or the
// random source or memory fails (printing the white-box lines).
bool makeWhiteBoxTable(const char *text, uint32_t seed, int16_t *table);
