/*
 * Turns a square table of 16-bit cells into a text by following a seeded rand() sequence from cell
 * to cell. getKTWhiteboxResult wraps the caller's rows in one KTWhiteBoxTable for reading and
 * builds a second, throwaway one whose write marks reject positions drawn before. The side, the
 * cell limit and the rand() sequence are process-wide, so two derivations must not overlap, and
 * the side has to be set before a position is drawn. The result is a heap text that ResultPointer
 * borrows until KTWhiteBoxResultFinal overwrites it.
 */
#include "keyprotect/KTWhiteBoxUtilCore.h"

#include "keyprotect/KTWhiteBoxUtilCore_Tool.h"
#include "util/ToolMemory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

static const char kUnit[] = "KTWhiteBoxUtilCore";

// The largest side whose cell count still fits a signed 32-bit number.
static const int32_t MAX_TABLE_SIDE = 46340;

int32_t Core_TableSize = 0;
uint32_t Core_RandomSeed = 0;
int32_t Core_CharPerTable = 0;
KTWhiteBoxTable *Core_Table = nullptr;
char *ResultPointer = nullptr;

// side rows of side zero-filled elements of elementSize bytes; null (after the
// memory lines) when any block cannot be had, with nothing left allocated.
static void **newGrid(int32_t side, size_t elementSize)
{
    void **rows = static_cast<void **>(WU_newMemSize(static_cast<uint64_t>(side) * sizeof(void *)));
    if (rows == nullptr) {
        WU_printMemoryFail(__LINE__, kUnit);
        return nullptr;
    }
    for (int32_t r = 0; r < side; r++) {
        rows[r] = WU_newMemSize(static_cast<uint64_t>(side) * elementSize);
        if (rows[r] == nullptr) {
            WU_printMemoryFail(__LINE__, kUnit);
            for (int32_t k = 0; k < r; k++)
                free(rows[k]);
            free(rows);
            return nullptr;
        }
    }
    return rows;
}

static void freeGrid(void **rows, int32_t side, size_t elementSize)
{
    if (rows == nullptr)
        return;
    for (int32_t r = 0; r < side; r++)
        freeWiped(rows[r], static_cast<size_t>(side) * elementSize);
    free(rows);
}

KTWhiteBoxCoordinate::KTWhiteBoxCoordinate() : x(0), y(0)
{
    if (Core_TableSize < 1)
        return;
    // The row is drawn first: tables are made for exactly this order.
    y = rand() % Core_TableSize;
    x = rand() % Core_TableSize;
}

KTWhiteBoxCoordinate::KTWhiteBoxCoordinate(int32_t column, int32_t row) : x(column), y(row) {}

int32_t KTWhiteBoxCoordinate::getX() const
{
    return x;
}

int32_t KTWhiteBoxCoordinate::getY() const
{
    return y;
}

KTWhiteBoxTable::KTWhiteBoxTable(int16_t **rows, int32_t size)
    : setMarks(nullptr), getMarks(nullptr), setCount(0), getCount(0), cells(rows), side(size),
      ownsCells(false), ready(false)
{
    // Set ahead of the checks, so even a table refused below changes the side that later draws and
    // tables without rows use.
    Core_TableSize = size;
    if (rows == nullptr) {
        WU_printNullParameter("rows", kUnit, __LINE__);
        return;
    }
    if (size < 1 || size > MAX_TABLE_SIDE)
        return;
    setMarks = reinterpret_cast<uint8_t **>(newGrid(side, sizeof(uint8_t)));
    getMarks = reinterpret_cast<uint8_t **>(newGrid(side, sizeof(uint8_t)));
    ready = setMarks != nullptr && getMarks != nullptr;
}

KTWhiteBoxTable::KTWhiteBoxTable()
    : setMarks(nullptr), getMarks(nullptr), setCount(0), getCount(0), cells(nullptr), side(Core_TableSize),
      ownsCells(true), ready(false)
{
    if (side < 1 || side > MAX_TABLE_SIDE)
        return;
    cells = reinterpret_cast<int16_t **>(newGrid(side, sizeof(int16_t)));
    setMarks = reinterpret_cast<uint8_t **>(newGrid(side, sizeof(uint8_t)));
    getMarks = reinterpret_cast<uint8_t **>(newGrid(side, sizeof(uint8_t)));
    // A partial allocation is left as it is: ready stays false and the destructor releases
    // whatever was obtained, since freeGrid skips a null grid.
    if (cells == nullptr || setMarks == nullptr || getMarks == nullptr)
        return;
    // A row of random 16-bit values at a time; a row the source cannot fill
    // stays zero.
    for (int32_t r = 0; r < side; r++) {
        WU_getSecureRandom(cells[r], static_cast<uint32_t>(side) * sizeof(int16_t));
        for (int32_t c = 0; c < side; c++)
            cells[r][c] = static_cast<int16_t>(cells[r][c] % 128);
    }
    ready = true;
}

KTWhiteBoxTable::~KTWhiteBoxTable()
{
    freeGrid(reinterpret_cast<void **>(setMarks), side, sizeof(uint8_t));
    freeGrid(reinterpret_cast<void **>(getMarks), side, sizeof(uint8_t));
    if (ownsCells)
        freeGrid(reinterpret_cast<void **>(cells), side, sizeof(int16_t));
}

bool KTWhiteBoxTable::isReady() const
{
    return ready;
}

bool KTWhiteBoxTable::holds(const KTWhiteBoxCoordinate &at) const
{
    return at.getX() >= 0 && at.getX() < side && at.getY() >= 0 && at.getY() < side;
}

int32_t KTWhiteBoxTable::getTableValue(const KTWhiteBoxCoordinate &at, int16_t mask)
{
    // ready is tested first because the mark grids may be null without it, and holds before the
    // position serves as an index.
    if (!ready || !holds(at))
        return -1;
    if (getMarks[at.getY()][at.getX()] != 0)
        return -1;
    if (getCount >= Core_CharPerTable)
        return -3;
    getMarks[at.getY()][at.getX()] = 1;
    getCount++;
    // The unsigned cast keeps values apart from the negative error codes: a cell of -1 with mask 0
    // gives 65535, not -1.
    return static_cast<uint16_t>(cells[at.getY()][at.getX()] ^ mask);
}

bool KTWhiteBoxTable::setTableValue(const KTWhiteBoxCoordinate &at, int16_t value, int16_t mask)
{
    if (!ready || !holds(at))
        return false;
    if (setMarks[at.getY()][at.getX()] != 0 || setCount >= Core_CharPerTable)
        return false;
    setMarks[at.getY()][at.getX()] = 1;
    cells[at.getY()][at.getX()] = static_cast<int16_t>(value ^ mask);
    setCount++;
    return true;
}

char *getKTWhiteboxResult(int16_t **rows, int32_t size, uint32_t seed)
{
    KTWhiteBoxTable *tracker = nullptr;
    char *result = nullptr;
    char *text = nullptr;
    int32_t length = 0;
    char current = ' ';
    bool isComplete = false;

    if (rows == nullptr) {
        WU_printNullParameter("rows", kUnit, __LINE__);
        return nullptr;
    }
    if (size < 1 || size > MAX_TABLE_SIDE) {
        WU_printNullParameter("size", kUnit, __LINE__);
        return nullptr;
    }
    Core_TableSize = size;
    Core_RandomSeed = seed;
    Core_Table = new (std::nothrow) KTWhiteBoxTable(rows, size);
    // For side 9, 81 * 0.9f is about 72.9 and is cut to 72, so even the last draw has 10 unused
    // cells to find. Side 1 gives 0: the loop does not run and the text is empty.
    Core_CharPerTable = static_cast<int32_t>(static_cast<float>(size * size) * 0.9f);
    result = static_cast<char *>(WU_newMemSize(static_cast<uint64_t>(Core_CharPerTable) + 1));
    tracker = new (std::nothrow) KTWhiteBoxTable();
    if (Core_Table == nullptr || tracker == nullptr || result == nullptr) {
        WU_printMemoryFail(__LINE__, kUnit);
        goto done;
    }
    if (!Core_Table->isReady() || !tracker->isReady())
        goto done;

    // Restarts the sequence right before the first draw, so the same seed gives the same cells
    // whatever used rand() earlier.
    srand(Core_RandomSeed);
    for (int32_t i = 0; current != 0 && i < Core_CharPerTable; i++) {
        // This declaration already draws a position. A refused one is replaced with two more
        // rand() values, so repeats shift the later positions too. One write succeeds per round,
        // so the limit cannot cause a refusal here and the loop waits only for an unused cell.
        KTWhiteBoxCoordinate at;
        // Each character comes from a cell not drawn before in this derivation.
        while (!tracker->setTableValue(at, 0, 0))
            at = KTWhiteBoxCoordinate();
        // The index undoes the mask on the cell: at i = 5 a cell of 100 gives 100 ^ 5 = 97, the
        // letter a. Only the low byte counts, and a zero there ends the text without being stored.
        int32_t value = Core_Table->getTableValue(at, static_cast<int16_t>(i));
        if (value < 0)
            goto done;
        current = static_cast<char>(value & 0xFF);
        if (current != 0)
            result[length++] = current;
    }
    isComplete = true;

done:
    delete tracker;
    delete Core_Table;
    Core_Table = nullptr;
    // A complete text passes to the caller, ended by the zero fill of its block; a partial one is
    // wiped and not handed out.
    if (isComplete) {
        text = result;
        ResultPointer = text;
    } else {
        freeWiped(result, static_cast<size_t>(Core_CharPerTable) + 1);
    }
    return text;
}

void KTWhiteBoxResultFinal(char **inputPointer)
{
    if (inputPointer == nullptr) {
        WU_printNullParameter("inputPointer", kUnit, __LINE__);
        return;
    }
    if (*inputPointer == nullptr) {
        WU_printNullParameter("*inputPointer", kUnit, __LINE__);
        return;
    }
    char *text = *inputPointer;
    size_t length = strlen(text);
    // Without a random source the characters are still destroyed, with zeros.
    if (!WU_getSecureRandom(text, static_cast<uint32_t>(length)))
        explicit_bzero(text, length);
    // Cleared only when it borrows this very text; destroying another one leaves it in place.
    if (ResultPointer == text)
        ResultPointer = nullptr;
    *inputPointer = nullptr;
}
