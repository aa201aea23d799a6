/*
 * Splits both version texts into fields and compares them from left to right, the first differing
 * field deciding the result. The checks run in a fixed order: null inputs, failed splits, unequal
 * field counts, empty fields, and only then the values. Once the inputs are split, each outcome
 * leaves through one exit that frees both lists.
 */
#include "session/CheckVersion.h"

#include <stdint.h>
#include <string.h>

#include "ResultCodes.h"
#include "util/Tool.h"

// checkVersion reports in the name of the helper unit it belongs with.
static const char kVersionUnit[] = "Tool";

#define VERSION_TEXT_SIZE 512

// Splits one version text into its fields: blanks removed, "." read as ",".
static char **splitVersion(const char *input)
{
    char text[VERSION_TEXT_SIZE] = {0};
    ArrayCopy(text, sizeof(text), input);
    // The text is compacted in place: kept never runs ahead of i, so no character is overwritten
    // before it is read. "1. 2.3" becomes "1,2,3".
    size_t kept = 0;
    for (size_t i = 0; text[i] != '\0'; i++) {
        if (text[i] == ' ')
            continue;
        text[kept++] = text[i] == '.' ? ',' : text[i];
    }
    text[kept] = '\0';
    return getSubStringList(text, ",");
}

static size_t countFields(char **list)
{
    size_t count = 0;
    while (list[count] != nullptr)
        count++;
    return count;
}

static void printStringCompare(const char *fieldA, const char *fieldB)
{
    printfColorWarningLine("Version check: ", "String compare mode");
    printfColorWarningLine(" - Version A: ", fieldA);
    printfColorWarningLine(" - Version B: ", fieldB);
}

int checkVersion(const char *inputVersionA, const char *inputVersionB)
{
    char **listA = nullptr;
    char **listB = nullptr;
    int order = 0;
    size_t count = 0;

    if (inputVersionA == nullptr) {
        printNullParameter("inputVersionA", kVersionUnit, __LINE__);
        return TOLVARINE_RESULT_NO_ANSWER;
    }
    if (inputVersionB == nullptr) {
        printNullParameter("inputVersionB", kVersionUnit, __LINE__);
        return TOLVARINE_RESULT_NO_ANSWER;
    }
    listA = splitVersion(inputVersionA);
    listB = splitVersion(inputVersionB);
    if (listA == nullptr || listB == nullptr) {
        printMemoryFail(kVersionUnit, __LINE__);
        order = TOLVARINE_RESULT_NO_ANSWER;
        goto done;
    }
    count = countFields(listA);
    if (count != countFields(listB)) {
        order = 3;
        goto done;
    }
    // A pass of its own, so that an empty field further on wins over a difference in an earlier
    // field.
    for (size_t i = 0; i < count; i++) {
        if (listA[i][0] == '\0' || listB[i][0] == '\0') {
            order = TOLVARINE_RESULT_MISSING_KEY;
            goto done;
        }
    }
    for (size_t i = 0; i < count; i++) {
        const char *fieldA = listA[i];
        const char *fieldB = listB[i];
        // The error state belongs to the latest conversion, so it is asked for before fieldB is
        // converted. As numbers, "1.10" ranks above "1.9" (10 > 9, result 1).
        int64_t numberA = charToLong(fieldA, true);
        if (isCharToLongError()) {
            printStringCompare(fieldA, fieldB);
            // The same text in both versions, such as "beta", counts as an equal field, and the
            // next field is compared.
            if (strcmp(fieldA, fieldB) == 0)
                continue;
            order = 2;
            goto done;
        }
        int64_t numberB = charToLong(fieldB, true);
        if (isCharToLongError()) {
            if (strcmp(fieldA, fieldB) == 0)
                continue;
            printStringCompare(fieldA, fieldB);
            order = 2;
            goto done;
        }
        if (numberA != numberB) {
            order = numberA < numberB ? -1 : 1;
            goto done;
        }
    }
done:
    freeSubStringList(listA);
    freeSubStringList(listB);
    return order;
}
