#include "session/TolvarineQueue.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

#include "TolvarinePathTable.h"
#include "session/TolvarineSession.h"
#include "util/Tool.h"

static const char kUnit[] = "TolvarineQueue";

// The all-ones stamp marks a slot without a session.
static const uint64_t NO_STAMP = UINT64_MAX;

static uint64_t Queue[SESSION_SLOT_COUNT];
static uint64_t Age = 0;

// The characters a name loses before it becomes part of a file path.
static const char kDroppedCharacters[] = "<>:\"/\\|?*;&$";

// The registered rows in the order they were added, a view of each for
// callers of the table, and two indexes into them kept sorted (letter case
// ignored): by path id, and by folder then component. A page's new session
// looks a name up in at most log2(1024) + 1 steps, however many rows there
// are; inserting shifts an index, cheap at start-up for 1,024 rows.
static TolvarinePathEntry Registered[TOLVARINE_PATH_REGISTERED_MAX];
static TolvarinePathRow RegisteredRows[TOLVARINE_PATH_REGISTERED_MAX];
static uint16_t ByPathId[TOLVARINE_PATH_REGISTERED_MAX];
static uint16_t ByPair[TOLVARINE_PATH_REGISTERED_MAX];
static int RegisteredCount = 0;

static_assert(TOLVARINE_PATH_REGISTERED_MAX <= UINT16_MAX + 1, "indexes hold row numbers in 16 bits");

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

static void insertAt(uint16_t *index, int position, uint16_t row)
{
    memmove(index + position + 1, index + position, (size_t)(RegisteredCount - position) * sizeof(index[0]));
    index[position] = row;
}

void TolvarineQueue_initQueue(void)
{
    for (int i = 0; i < SESSION_SLOT_COUNT; i++)
        Queue[i] = NO_STAMP;
}

int TolvarineQueue_setQueue(int index)
{
    if (index < 0 || index >= SESSION_SLOT_COUNT)
        return 0;
    Queue[index] = Age;
    Age++;
    return 1;
}

int TolvarineQueue_getQueue(void)
{
    int oldest = -1;
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        if (Queue[i] == NO_STAMP)
            continue;
        // Strictly smaller: a later equal stamp does not replace an earlier one.
        if (oldest == -1 || Queue[i] < Queue[oldest])
            oldest = i;
    }
    return oldest;
}

int TolvarineQueue_getQueueWhere(bool (*isCandidate)(int index, void *context), void *context)
{
    int oldest = -1;
    for (int i = 0; i < SESSION_SLOT_COUNT; i++) {
        if (Queue[i] == NO_STAMP || !isCandidate(i, context))
            continue;
        if (oldest == -1 || Queue[i] < Queue[oldest])
            oldest = i;
    }
    return oldest;
}

void TolvarineQueue_removeQueue(int index)
{
    if (index < 0 || index >= SESSION_SLOT_COUNT)
        return;
    Queue[index] = NO_STAMP;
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
    if (RegisteredCount >= TOLVARINE_PATH_REGISTERED_MAX)
        return TOLVARINE_PATH_ROW_TABLE_FULL;

    uint16_t number = (uint16_t)RegisteredCount;
    TolvarinePathEntry &stored = Registered[number];
    ArrayCopy(stored.pathId, sizeof(stored.pathId), entry->pathId);
    ArrayCopy(stored.libDir, sizeof(stored.libDir), entry->libDir);
    ArrayCopy(stored.comName, sizeof(stored.comName), entry->comName);
    RegisteredRows[number] = {stored.pathId, stored.libDir, stored.comName};
    insertAt(ByPathId, idPosition, number);
    insertAt(ByPair, pairPosition, number);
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
    return &RegisteredRows[index - TOLVARINE_PATH_TABLE_ROWS];
}

void TolvarineQueue_clearRegisteredRows(void)
{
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
    for (const TolvarinePathRow &row : kPathTable) {
        if (strcasecmp(PathID, row.pathId) != 0)
            continue;
        ArrayCopy(LibDir, 64, row.libDir);
        ArrayCopy(ComName, 64, row.comName);
        return 1;
    }
    bool isFound = false;
    int position = findIn(ByPathId, comparePathId, PathID, nullptr, &isFound);
    if (!isFound)
        return 0;
    const TolvarinePathRow &row = RegisteredRows[ByPathId[position]];
    ArrayCopy(LibDir, 64, row.libDir);
    ArrayCopy(ComName, 64, row.comName);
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

void sanitize_file_name(char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    size_t kept = 0;
    for (size_t read = 0; read < size && buffer[read] != '\0'; read++) {
        if (strchr(kDroppedCharacters, buffer[read]) != nullptr)
            continue;
        buffer[kept++] = buffer[read];
    }
    // A name that filled the whole buffer keeps its terminator.
    if (kept == size)
        kept = size - 1;
    memset(buffer + kept, 0, size - kept);
    if (strcmp(buffer, "..") == 0)
        memset(buffer, 0, 2);
}
