/*
 * Works backwards from the text: fills the table with noise, then follows the seeded draw sequence
 * and plants one masked character per distinct cell.
 */
#include "keyprotect/KeyTable.h"

#include "keyprotect/KTWhiteBoxUtilCore.h"
#include "keyprotect/KTWhiteBoxUtilCore_Tool.h"

#include <cstdlib>
#include <cstring>

static const int32_t SIDE = 9;

bool makeWhiteBoxTable(const char *text, uint32_t seed, int16_t *table)
{
    if (text == nullptr || table == nullptr)
        return false;
    // The same limits as the derivation: Core_CharPerTable characters at most.
    Core_TableSize = SIDE;
    // 72.9 is cut to 72, so nine of the 81 cells stay free and the redraw loop below cannot run
    // out.
    Core_CharPerTable = static_cast<int32_t>(static_cast<float>(SIDE * SIDE) * 0.9f);
    size_t length = strlen(text);
    if (length > static_cast<size_t>(Core_CharPerTable))
        return false;
    if (!WU_getSecureRandom(table, SIDE * SIDE * sizeof(int16_t)))
        return false;

    KTWhiteBoxTable tracker;
    if (!tracker.isReady())
        return false;
    // Seeded just before the draws, since a rand() call in between, even from another thread,
    // would shift the coordinates.
    srand(seed);
    // A text of the full length needs no terminating cell.
    size_t drawn = length < static_cast<size_t>(Core_CharPerTable) ? length + 1 : length;
    for (size_t k = 0; k < drawn; k++) {
        KTWhiteBoxCoordinate at;
        while (!tracker.setTableValue(at, 0, 0))
            at = KTWhiteBoxCoordinate();
        // 'A' (0x41) at k = 2 is stored as 0x43; the terminating cell keeps k itself.
        uint8_t want = static_cast<uint8_t>(k);
        if (k < length)
            want = static_cast<uint8_t>(static_cast<uint8_t>(text[k]) ^ want);
        int16_t &cell = table[SIDE * at.getY() + at.getX()];
        cell = static_cast<int16_t>((static_cast<uint16_t>(cell) & 0xFF00u) | want);
    }
    return true;
}
