// fuzz_pathregistry: the drop-in row parser on every line of the input, and
// the registration of the rows it accepts, as the service's start reads
// adapters.d. Every accepted row must be in the table's form and, once
// registered, found by path id and by folder and component; a rejected row
// must say why; a row that clashes must name a row that really clashes.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "FuzzSupport.h"
#include "session/TolvarinePathRegistry.h"
#include "session/TolvarinePathTable.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietOutput();
    return 0;
}

// An empty text fails through the last line, since the loop has nothing to reject in it. The cast
// keeps a byte above 0x7F from reaching isalnum as a negative value, for which its behavior is
// undefined.
static bool isNameText(const char *text)
{
    for (const char *c = text; *c != '\0'; c++) {
        if (!isalnum((unsigned char)*c) && *c != '_')
            return false;
    }
    return text[0] != '\0';
}

static void checkForm(const TolvarinePathEntry &entry)
{
    // Exactly 32 digits in upper case: a row whose id keeps a lower-case letter must not come out
    // of the parser as accepted.
    fuzzCheck(strlen(entry.pathId) == 32, "an accepted path id is not 32 characters");
    for (const char *c = entry.pathId; *c != '\0'; c++)
        fuzzCheck((*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'F'),
                  "an accepted path id is not upper-case hex");
    fuzzCheck(isNameText(entry.libDir) && strlen(entry.libDir) <= 63, "an accepted folder is out of form");
    size_t length = strlen(entry.comName);
    // The length test has to come before strcmp: with fewer than 7 characters, "comName + length -
    // 7" would point in front of the name. "Adapter" alone passes with length 7, and at most 16
    // characters may precede it.
    fuzzCheck(isNameText(entry.comName) && length <= 23 && length >= 7 &&
                  strcmp(entry.comName + length - 7, "Adapter") == 0,
              "an accepted component is out of form");
}

// checkFound: a row just added answers both lookups with its own names.
static void checkFound(const TolvarinePathEntry &entry)
{
    // 64 bytes hold the longest folder checkForm lets through, 63 characters and the terminator.
    char folder[64] = {0};
    char component[64] = {0};
    fuzzCheck(TolvarineSession_searchPathTable(entry.pathId, folder, component) == 1 &&
                  strcmp(folder, entry.libDir) == 0 && strcmp(component, entry.comName) == 0,
              "a registered path id is not found with its names");
    fuzzCheck(TolvarineSession_isInPathTable(entry.libDir, entry.comName) == 1,
              "a registered pair is not found");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    size_t start = 0;

    // Registered rows outlive a run in the same process. Without this call a row from an earlier
    // input could clash with one from this input, and a crash would not replay from its input
    // alone.
    TolvarineQueue_clearRegisteredRows();
    while (start < size) {
        const char *end = static_cast<const char *>(memchr(text + start, '\n', size - start));
        // The length includes the line feed; a last line without one runs to the end of the input.
        // "ab\ncd" gives lengths 3 and 2, with start going 0, 3, 5.
        size_t length = end != nullptr ? (size_t)(end - text - start) + 1 : size - start;
        TolvarinePathEntry entry;
        memset(&entry, 0, sizeof(entry));
        const char *why = nullptr;
        int parsed = TolvarinePathRegistry_parseRow(text + start, length, &entry, &why);
        // Advanced before the checks, because each "continue" below relies on start already being
        // at the next line.
        start += length;

        fuzzCheck(parsed == TOLVARINE_REGISTRY_ROW || parsed == TOLVARINE_REGISTRY_NO_ROW ||
                      parsed == TOLVARINE_REGISTRY_MALFORMED,
                  "an unknown parse result");
        fuzzCheck((parsed == TOLVARINE_REGISTRY_MALFORMED) == (why != nullptr),
                  "a reason without a fault or none");
        if (parsed != TOLVARINE_REGISTRY_ROW)
            continue;
        checkForm(entry);

        // Taken before the add, so it is also the index a new row must get: with 12 rows before,
        // the new one is row 12 and the count becomes 13.
        int count = TolvarineQueue_getPathRowCount();
        const TolvarinePathRow *earlier = nullptr;
        int added = TolvarineQueue_addPathRow(&entry, &earlier);
        if (added == TOLVARINE_PATH_ROW_ADDED) {
            fuzzCheck(earlier == nullptr, "an added row names an earlier one");
            fuzzCheck(TolvarineQueue_getPathRowCount() == count + 1, "an added row is not counted");
            const TolvarinePathRow *last = TolvarineQueue_getPathRow(count);
            fuzzCheck(last != nullptr && strcmp(last->pathId, entry.pathId) == 0,
                      "an added row is not the last");
            checkFound(entry);
            continue;
        }
        fuzzCheck(TolvarineQueue_getPathRowCount() == count, "a refused row changed the table");
        // A full table is no clash, so this case leaves before an earlier row is demanded.
        if (added == TOLVARINE_PATH_ROW_TABLE_FULL)
            continue;
        fuzzCheck(earlier != nullptr, "a clash names no earlier row");
        // Clashes are compared without regard to case, so an earlier row may differ from the new
        // one in case alone. A result other than the two clashes fails in the else branch.
        if (added == TOLVARINE_PATH_ROW_SAME_PATH_ID)
            fuzzCheck(strcasecmp(earlier->pathId, entry.pathId) == 0, "a path id clash names another id");
        else
            fuzzCheck(added == TOLVARINE_PATH_ROW_SAME_PAIR &&
                          strcasecmp(earlier->libDir, entry.libDir) == 0 &&
                          strcasecmp(earlier->comName, entry.comName) == 0,
                      "a pair clash names another pair");
    }
    return 0;
}
