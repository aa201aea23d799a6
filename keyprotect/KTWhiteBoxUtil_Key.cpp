/*
 * Copies a flat 9 x 9 table into separately allocated rows, the form getKTWhiteboxResult reads,
 * and wipes that copy once the text is derived. The text belongs to the caller until _B destroys
 * it.
 */
#include "keyprotect/KTWhiteBoxUtil_Key.h"

#include "keyprotect/KTWhiteBoxUtilCore.h"
#include "keyprotect/KTWhiteBoxUtilCore_Tool.h"
#include "util/ToolMemory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char kUnit[] = "KTWhiteBoxUtil_Key";

char *deriveTableText(const int16_t *table, uint32_t seed)
{
    int16_t **rows = nullptr;
    char *text = nullptr;

    if (table == nullptr) {
        WU_printNullParameter("table", kUnit, __LINE__);
        return nullptr;
    }
    // The zero fill matters at done: if row 3 cannot be had, rows 3 to 8 are null there rather
    // than stray pointers.
    rows = static_cast<int16_t **>(WU_newMemSize(KEY_TABLE_SIDE * sizeof(int16_t *)));
    if (rows == nullptr) {
        puts("Memory allocation fail");
        return nullptr;
    }
    for (int r = 0; r < KEY_TABLE_SIDE; r++) {
        rows[r] = static_cast<int16_t *>(WU_newMemSize(KEY_TABLE_SIDE * sizeof(int16_t)));
        if (rows[r] == nullptr) {
            puts("Memory allocation fail");
            goto done;
        }
        for (int c = 0; c < KEY_TABLE_SIDE; c++)
            rows[r][c] = table[KEY_TABLE_SIDE * r + c];
    }
    text = getKTWhiteboxResult(rows, KEY_TABLE_SIDE, seed);

done:
    for (int r = 0; r < KEY_TABLE_SIDE; r++) {
        freeWiped(rows[r], KEY_TABLE_SIDE * sizeof(int16_t));
    }
    free(rows);
    return text;
}

void _B(char **inputPointer)
{
    // The address is kept because KTWhiteBoxResultFinal empties *inputPointer before the block is
    // freed; null input still goes there for its warning.
    char *text = inputPointer != nullptr ? *inputPointer : nullptr;
    size_t length = text != nullptr ? strlen(text) : 0;

    // Measured first: the random bytes may hold a zero.
    KTWhiteBoxResultFinal(inputPointer);
    freeWiped(text, length);
}
