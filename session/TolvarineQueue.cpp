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
    return 0;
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
        printfColorWarningLine("Path table compare: ", isMatch ? "Success" : "Fail");
        printfColorWarningLine("Lib: ", row.libDir);
        printfColorWarningLine("Component: ", row.comName);
        if (isMatch)
            return 1;
    }
    return 0;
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
