// fuzz_pathtable: sanitize_file_name on buffers of every size and content,
// and the path-table lookups with names from the input, as a new session
// chooses its adapter. Buffers are heap blocks of exactly the announced size.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "session/TolvarineFileName.h"
#include "session/TolvarinePathTable.h"

static const char kDropped[] = "<>:\"/\\|?*;&$";

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietOutput();
    return 0;
}

static void checkSanitize(FuzzedDataProvider &input)
{
    // At least 1, because "size - 1" is used as an index and as a length below.
    size_t size = input.ConsumeIntegralInRange<size_t>(1, 600);
    std::string bytes = input.ConsumeBytesAsString(size);
    char *buffer = static_cast<char *>(malloc(size));
    // ConsumeBytesAsString returns fewer bytes than asked when the input runs short; the zeros
    // then fill the rest of the block.
    memset(buffer, 0, size);
    memcpy(buffer, bytes.data(), bytes.size());
    // A buffer without a terminator of its own is allowed to be read to its end.
    if (input.ConsumeBool())
        buffer[size - 1] = '\0';
    // Copied first because the call changes the buffer in place. strnlen stops at size when no
    // zero is found.
    std::string before(buffer, strnlen(buffer, size));

    sanitize_file_name(buffer, size);

    size_t length = strnlen(buffer, size);
    fuzzCheck(length < size, "the name is not terminated in its buffer");
    for (size_t i = length; i < size; i++)
        fuzzCheck(buffer[i] == '\0', "the rest of the buffer is not zero");
    fuzzCheck(strpbrk(buffer, kDropped) == nullptr, "a character that must go is left");
    fuzzCheck(strcmp(buffer, "..") != 0, "the name \"..\" is left");
    // The expected name is built apart from the unit. No zero byte can occur in "before", which
    // matters because strchr would find one at the end of kDropped.
    std::string kept;
    for (char c : before) {
        if (strchr(kDropped, c) == nullptr)
            kept += c;
    }
    // Dropping comes before cutting, and cutting before the ".." test. With size 4, "abcd" is cut
    // to "abc" while "a:bc" keeps all of "abc"; with size 3, "..a" is cut to ".." and so becomes
    // empty.
    if (kept.size() >= size)
        kept.resize(size - 1);
    if (kept == "..")
        kept.clear();
    fuzzCheck(kept == buffer, "the kept characters differ from the name less the dropped ones");
    free(buffer);
}

static void checkLookups(FuzzedDataProvider &input)
{
    std::string pathId = input.ConsumeRandomLengthString(64);
    const TolvarinePathRow *table = TolvarineQueue_getPathTable();
    if (input.ConsumeBool()) {
        // A real row, in a letter case the input picks.
        pathId = table[input.ConsumeIntegralInRange<int>(0, TOLVARINE_PATH_TABLE_ROWS - 1)].pathId;
        for (char &c : pathId) {
            if (input.ConsumeBool())
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        }
    }
    char *folder = static_cast<char *>(calloc(1, 64));
    char *component = static_cast<char *>(calloc(1, 64));
    std::string folderText = input.ConsumeRandomLengthString(80);
    std::string componentText = input.ConsumeRandomLengthString(80);
    // At most 63 bytes are copied into 64 zeroed ones, so the last byte stays zero; strncpy alone
    // would not terminate a longer text.
    strncpy(folder, folderText.c_str(), 63);
    strncpy(component, componentText.c_str(), 63);
    sanitize_file_name(folder, 64);
    sanitize_file_name(component, 64);

    // A hit fills folder and component with the row's names, so the pair lookup below then asks
    // for that row and not for the names from the input.
    int found = TolvarineSession_searchPathTable(pathId.c_str(), folder, component);
    bool isRow = false;
    for (int i = 0; i < TOLVARINE_PATH_TABLE_ROWS; i++)
        isRow = isRow || strcasecmp(table[i].pathId, pathId.c_str()) == 0;
    fuzzCheck((found == 1) == isRow, "the path id lookup differs from the table");
    int inTable = TolvarineSession_isInPathTable(folder, component);
    // Checked in one direction only: after a miss the names from the input may still spell a pair
    // that is in the table.
    if (found == 1)
        fuzzCheck(inTable == 1, "a row found by path id is not in the table");
    free(folder);
    free(component);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // Both checks draw from the same provider, so their order decides which bytes each one gets;
    // swapping them would change what a saved input tests.
    checkSanitize(input);
    checkLookups(input);
    return 0;
}
