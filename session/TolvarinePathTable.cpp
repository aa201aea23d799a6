/*
 * Holds the path table and answers lookups by path id or by folder and component, letter case
 * ignored. The built-in rows are a constant array scanned in order; registered rows lie in fixed
 * arrays and are found by binary search through two arrays of row numbers, one for each key.
 * Adding a row first looks for a clash in both parts, then stores the row and enters its number in
 * both indexes, so the rows themselves stay where they were put. Adding and clearing change shared
 * state without a lock, so no other thread may be using the table then.
 */
#include "session/TolvarinePathTable.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "TolvarineBuiltinPathRows.h"
#include "util/Tool.h"

static const char kUnit[] = "TolvarineQueue";

// The registered rows in the order they were added, a view of each for
// callers of the table, and two indexes into them kept sorted (letter case
// ignored): by path id, and by folder then component. A page's new session
// looks a name up in at most log2(1024) + 1 steps, however many rows there
// are; inserting shifts an index, cheap at start-up for 1,024 rows.
static TolvarinePathEntry Registered[TOLVARINE_PATH_REGISTERED_MAX];
// Each view points into the element of Registered with the same number, which works because that
// static array does not move.
static TolvarinePathRow RegisteredRows[TOLVARINE_PATH_REGISTERED_MAX];
static uint16_t ByPathId[TOLVARINE_PATH_REGISTERED_MAX];
static uint16_t ByPair[TOLVARINE_PATH_REGISTERED_MAX];
// Bounds the used part of all four arrays; whatever lies beyond it is ignored.
static int RegisteredCount = 0;

// Row numbers start at 0, so 65,536 rows would still fit, the last being 65,535.
static_assert(TOLVARINE_PATH_REGISTERED_MAX <= UINT16_MAX + 1, "indexes hold row numbers in 16 bits");

// The unnamed parameter gives this the same signature as comparePair, so findIn can take either.
static int comparePathId(const TolvarinePathRow &row, const char *pathId, const char *)
{
    return strcasecmp(row.pathId, pathId);
}

static int comparePair(const TolvarinePathRow &row, const char *libDir, const char *comName)
{
    int order = strcasecmp(row.libDir, libDir);
    return order != 0 ? order : strcasecmp(row.comName, comName);
}

// findIn: the first position of index whose row is not below the key
// (compare < 0 means the row sorts below it); *isFound tells whether the row
// there equals the key.
static int findIn(const uint16_t *index, int (*compare)(const TolvarinePathRow &, const char *, const char *),
                  const char *first, const char *second, bool *isFound)
{
    // With rows B, D, F and key E, middle 1 (D) is below the key and low becomes 2; then middle 2
    // (F) is not, and high becomes 2. The result 2 is where E would be inserted. A key above every
    // row gives RegisteredCount, hence the bound check before the last compare.
    int low = 0;
    int high = RegisteredCount;
    while (low < high) {
        int middle = low + (high - low) / 2;
        if (compare(RegisteredRows[index[middle]], first, second) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    *isFound = low < RegisteredCount && compare(RegisteredRows[index[low]], first, second) == 0;
    return low;
}

// printCompare: the three warning lines of one row tried by isInPathTable.
static void printCompare(const TolvarinePathRow &row, bool isMatch)
{
    printfColorWarningLine("Path table compare: ", isMatch ? "Success" : "Fail");
    printfColorWarningLine("Lib: ", row.libDir);
    printfColorWarningLine("Component: ", row.comName);
}

// RegisteredCount must still be the old count here: with 5 entries and position 2, three entries
// move up by one. The caller ensures that a slot is free.
static void insertAt(uint16_t *index, int position, uint16_t row)
{
    memmove(index + position + 1, index + position, (size_t)(RegisteredCount - position) * sizeof(index[0]));
    index[position] = row;
}

const TolvarinePathRow *TolvarineQueue_getPathTable(void)
{
    return kPathTable;
}

int TolvarineQueue_addPathRow(const TolvarinePathEntry *entry, const TolvarinePathRow **earlier)
{
    bool isFound = false;

    if (earlier != nullptr)
        *earlier = nullptr;
    if (entry == nullptr)
        return TOLVARINE_PATH_ROW_NULL;
    // Built-in rows are checked too, so a registered row cannot replace one. Within a row an equal
    // path id is reported ahead of an equal pair.
    for (const TolvarinePathRow &row : kPathTable) {
        int clash = TOLVARINE_PATH_ROW_ADDED;
        if (strcasecmp(row.pathId, entry->pathId) == 0)
            clash = TOLVARINE_PATH_ROW_SAME_PATH_ID;
        else if (strcasecmp(row.libDir, entry->libDir) == 0 && strcasecmp(row.comName, entry->comName) == 0)
            clash = TOLVARINE_PATH_ROW_SAME_PAIR;
        if (clash != TOLVARINE_PATH_ROW_ADDED) {
            if (earlier != nullptr)
                *earlier = &row;
            return clash;
        }
    }
    // When nothing is found, the position is kept as the place to insert the new row number.
    int idPosition = findIn(ByPathId, comparePathId, entry->pathId, nullptr, &isFound);
    if (isFound) {
        if (earlier != nullptr)
            *earlier = &RegisteredRows[ByPathId[idPosition]];
        return TOLVARINE_PATH_ROW_SAME_PATH_ID;
    }
    int pairPosition = findIn(ByPair, comparePair, entry->libDir, entry->comName, &isFound);
    if (isFound) {
        if (earlier != nullptr)
            *earlier = &RegisteredRows[ByPair[pairPosition]];
        return TOLVARINE_PATH_ROW_SAME_PAIR;
    }
    // Tested after the clashes, so a duplicate is reported as a clash even when the table is full.
    // Up to here nothing has been changed.
    if (RegisteredCount >= TOLVARINE_PATH_REGISTERED_MAX)
        return TOLVARINE_PATH_ROW_TABLE_FULL;

    uint16_t number = (uint16_t)RegisteredCount;
    TolvarinePathEntry &stored = Registered[number];
    ArrayCopy(stored.pathId, sizeof(stored.pathId), entry->pathId);
    ArrayCopy(stored.libDir, sizeof(stored.libDir), entry->libDir);
    ArrayCopy(stored.comName, sizeof(stored.comName), entry->comName);
    // The view must point to the stored copy, as the caller's entry may be gone after the call.
    RegisteredRows[number] = {stored.pathId, stored.libDir, stored.comName};
    insertAt(ByPathId, idPosition, number);
    insertAt(ByPair, pairPosition, number);
    // Raised last, because both inserts work out how much to shift from the old count.
    RegisteredCount++;
    return TOLVARINE_PATH_ROW_ADDED;
}

int TolvarineQueue_getPathRowCount(void)
{
    return TOLVARINE_PATH_TABLE_ROWS + RegisteredCount;
}

const TolvarinePathRow *TolvarineQueue_getPathRow(int index)
{
    if (index < 0 || index >= TOLVARINE_PATH_TABLE_ROWS + RegisteredCount)
        return nullptr;
    if (index < TOLVARINE_PATH_TABLE_ROWS)
        return &kPathTable[index];
    // With 28 built-in rows, index 28 is the first registered row.
    return &RegisteredRows[index - TOLVARINE_PATH_TABLE_ROWS];
}

void TolvarineQueue_clearRegisteredRows(void)
{
    // The indexes need no wiping, since searches stop at the count and new rows overwrite them
    // from the start.
    RegisteredCount = 0;
}

int TolvarineSession_searchPathTable(const char *PathID, char *LibDir, char *ComName)
{
    if (PathID == nullptr) {
        printNullParameter("PathID", kUnit, __LINE__);
        return 0;
    }
    if (LibDir == nullptr) {
        printNullParameter("LibDir", kUnit, __LINE__);
        return 0;
    }
    if (ComName == nullptr) {
        printNullParameter("ComName", kUnit, __LINE__);
        return 0;
    }
    const TolvarinePathRow *found = nullptr;
    for (const TolvarinePathRow &row : kPathTable) {
        if (strcasecmp(PathID, row.pathId) == 0) {
            found = &row;
            break;
        }
    }
    if (found == nullptr) {
        bool isFound = false;
        // An index must be searched with the compare function it was sorted by: ByPathId with
        // comparePathId, ByPair with comparePair. Mixed up, the halving would discard the wrong
        // side.
        int position = findIn(ByPathId, comparePathId, PathID, nullptr, &isFound);
        if (!isFound)
            return 0;
        found = &RegisteredRows[ByPathId[position]];
    }
    ArrayCopy(LibDir, 64, found->libDir);
    ArrayCopy(ComName, 64, found->comName);
    return 1;
}

int TolvarineSession_isInPathTable(const char *LibDir, const char *ComName)
{
    if (LibDir == nullptr) {
        printNullParameter("LibDir", kUnit, __LINE__);
        return 0;
    }
    if (ComName == nullptr) {
        printNullParameter("ComName", kUnit, __LINE__);
        return 0;
    }
    for (const TolvarinePathRow &row : kPathTable) {
        bool isMatch = strcasecmp(LibDir, row.libDir) == 0 && strcasecmp(ComName, row.comName) == 0;
        // Printed before the return, so the matching row gets its lines as well.
        printCompare(row, isMatch);
        if (isMatch)
            return 1;
    }
    bool isFound = false;
    int position = findIn(ByPair, comparePair, LibDir, ComName, &isFound);
    if (!isFound)
        return 0;
    printCompare(RegisteredRows[ByPair[position]], true);
    return 1;
}
