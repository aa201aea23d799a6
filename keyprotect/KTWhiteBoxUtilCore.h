// KTWhiteBoxUtilCore: the white-box key table: cells with one-shot access
// marks, seeded coordinates, and the derivation of a text scattered over them.
#pragma once

#include <cstdint>

// Process-wide state of the derivation (set by getKTWhiteboxResult and the
// table constructors; read by the coordinate constructor and the tables).
extern int32_t Core_TableSize;    // side of the tables in use
extern uint32_t Core_RandomSeed;  // seed of the coordinate sequence
extern int32_t Core_CharPerTable; // most cells one table may have read or written
class KTWhiteBoxTable;
extern KTWhiteBoxTable *Core_Table; // the table being read; null outside a derivation
extern char *ResultPointer;         // the latest derived text; borrowed, null once destroyed

// A cell position: x is the column, y the row.
class KTWhiteBoxCoordinate {
public:
    // Draws y = rand() % Core_TableSize, then x = rand() % Core_TableSize.
    // With Core_TableSize below 1 both are 0 and rand is not called.
    KTWhiteBoxCoordinate();
    // A given position (not drawn).
    KTWhiteBoxCoordinate(int32_t x, int32_t y);

    int32_t getX() const;
    int32_t getY() const;

private:
    int32_t x;
    int32_t y;
};

// A square table of 16-bit cells in which each cell can be written once and
// read once, and at most Core_CharPerTable cells of each.
class KTWhiteBoxTable {
public:
    // Over the caller's rows (size rows of size cells, not copied, not freed;
    // they must outlive the table). Sets Core_TableSize to size.
    KTWhiteBoxTable(int16_t **rows, int32_t size);
    // Own cells of side Core_TableSize, each a secure random value % 128
    // (-127 to 127).
    KTWhiteBoxTable();
    ~KTWhiteBoxTable();
    KTWhiteBoxTable(const KTWhiteBoxTable &) = delete;
    KTWhiteBoxTable &operator=(const KTWhiteBoxTable &) = delete;

    // isReady: false when a constructor could not allocate the marks or the
    // cells (it printed "Memory allocate fail" and the "[Safe Line]" line);
    // such a table refuses every read and write.
    bool isReady() const;

    // getTableValue: -1 when the cell at row y, column x was read before (or
    // lies outside the table, or the table is not ready); -3 when
    // Core_CharPerTable cells were read already; otherwise marks the cell
    // read and returns cell XOR mask as an unsigned 16-bit value (0-65535).
    int32_t getTableValue(const KTWhiteBoxCoordinate &at, int16_t mask);

    // setTableValue: false when the cell was written before, lies outside
    // the table, the table is not ready or Core_CharPerTable cells were
    // written already; otherwise stores value XOR mask, marks it, true.
    bool setTableValue(const KTWhiteBoxCoordinate &at, int16_t value, int16_t mask);

private:
    bool holds(const KTWhiteBoxCoordinate &at) const;

    uint8_t **setMarks;
    uint8_t **getMarks;
    int32_t setCount;
    int32_t getCount;
    int16_t **cells;
    int32_t side;
    bool ownsCells;
    bool ready;
};

// getKTWhiteboxResult: the text scattered over rows (size x size cells) under
// seed: srand(seed), then for i = 0, 1, ... the character (low byte of cell)
// XOR (low byte of i) at each successive distinct drawn cell, up to the first
// zero character or Core_CharPerTable (size * size * 0.9f, 72 for 9)
// characters. Uses and resets the process-wide srand/rand state.
// Returns a new text (caller destroys it with _B); ResultPointer borrows it.
// Null rows or a size below 1 print the "[Warning]" null-parameter text and
// give null; an allocation failure prints the white-box memory lines and
// gives null.
char *getKTWhiteboxResult(int16_t **rows, int32_t size, uint32_t seed);

// KTWhiteBoxResultFinal: overwrites the characters of *inputPointer (up to
// its zero) with secure random bytes, or with zeros when the random source
// cannot be opened, and empties the pointer; the text is not freed. A null
// inputPointer prints "[Warning] Parameter inputPointer is null at
// KTWhiteBoxUtilCore <line>", an empty one the same with "*inputPointer".
void KTWhiteBoxResultFinal(char **inputPointer);
