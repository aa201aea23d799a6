// ToolText: bounded copies, text predicates and slices, the checked number
// conversion and the splitter.
#include "util/ToolText.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "util/ToolConsole.h"
#include "util/ToolMemory.h"

// Works on zero-terminated texts in two ways: ArrayCopy and StringAppend write into a caller's
// buffer and cut what does not fit, while getRangeValue, UpToLow and getSubStringList return new
// heap blocks for the caller to free. charToLong gives 0 both for a real zero and for a failure,
// so its caller asks isCharToLongError on the same thread before the next conversion resets
// LastErrorCode. A list from getSubStringList ends with a null entry, which is where
// freeSubStringList stops.
static const char kUnit[] = "Tool";

static const int32_t CODE_NOT_A_NUMBER = 61003;
static const int32_t CODE_NULL_TEXT = 61004;

thread_local int32_t LastErrorCode = 0;

// ---------------------------------------------------------------------------
// Bounded copies
// ---------------------------------------------------------------------------

void ArrayCopy(char *dest, uint32_t size, const char *source)
{
    if (dest == nullptr || source == nullptr || size == 0)
        return;
    // At most size - 1 bytes are looked at, so a longer source is cut: size 4 and "abcdef" give
    // "abc". memmove allows the two to overlap.
    size_t length = strnlen(source, (size_t)size - 1);
    memmove(dest, source, length);
    dest[length] = '\0';
    dest[size - 1] = '\0';
}

void ArrayCopyFree(char *dest, uint32_t size, char *source)
{
    if (source == nullptr)
        return;
    // source is wiped and freed even when ArrayCopy copies nothing because dest is null or size is
    // 0.
    ArrayCopy(dest, size, source);
    freeWipedText(source);
}

void StringAppend(char *buffer, uint32_t size, const char *text)
{
    if (buffer == nullptr || text == nullptr || size == 0)
        return;
    size_t used = strnlen(buffer, size);
    if (used >= size) {
        buffer[size - 1] = '\0';
        return;
    }
    // With size 8 and "abcde" in the buffer, used is 5 and room is 2, so "xyz" adds "xy" and the
    // zero lands at index 7.
    size_t room = (size_t)size - 1 - used;
    size_t length = strnlen(text, room);
    memmove(buffer + used, text, length);
    buffer[used + length] = '\0';
}

// ---------------------------------------------------------------------------
// Texts and numbers
// ---------------------------------------------------------------------------

bool checkNoValue(const char *text)
{
    return text == nullptr || text[0] == '\0';
}

int64_t charToLong(const char *text)
{
    return charToLong(text, false);
}

int64_t charToLong(const char *text, bool strict)
{
    LastErrorCode = 0;
    if (text == nullptr) {
        LastErrorCode = CODE_NULL_TEXT;
        return 0;
    }
    if (strict) {
        // Strict mode refuses what strtoll lets pass: leading blanks, a plus sign, or trailing
        // text as in "12ab", which otherwise gives 12. An empty text or a lone "-" gets through
        // this loop and fails below, where end == text.
        for (size_t i = 0; text[i] != '\0'; i++) {
            bool isDigit = text[i] >= '0' && text[i] <= '9';
            if (!isDigit && !(i == 0 && text[i] == '-')) {
                LastErrorCode = CODE_NOT_A_NUMBER;
                return 0;
            }
        }
    }
    char *end = nullptr;
    // strtoll does not clear errno, so an ERANGE left from an earlier call would look like an
    // overflow here.
    errno = 0;
    long long value = strtoll(text, &end, 10);
    if (end == text || errno == ERANGE) {
        LastErrorCode = CODE_NOT_A_NUMBER;
        return 0;
    }
    return (int64_t)value;
}

bool isCharToLongError()
{
    int32_t code = LastErrorCode;
    return code == CODE_NOT_A_NUMBER || code == CODE_NULL_TEXT;
}

bool startsWith(const char *prefix, const char *text)
{
    if (prefix == nullptr)
        return true;
    if (text == nullptr) {
        printNullParameter("inputMainString", kUnit, __LINE__);
        return false;
    }
    size_t prefixLength = strlen(prefix);
    if (strlen(text) < prefixLength)
        return false;
    return memcmp(text, prefix, prefixLength) == 0;
}

bool endsWith(const char *suffix, const char *text)
{
    if (suffix == nullptr)
        return true;
    if (text == nullptr)
        return false;
    size_t suffixLength = strlen(suffix);
    size_t textLength = strlen(text);
    if (suffixLength > textLength)
        return false;
    return memcmp(text + textLength - suffixLength, suffix, suffixLength) == 0;
}

char *getRangeValue(const char *text, int start, int end)
{
    if (text == nullptr) {
        printNullParameter("input", kUnit, __LINE__);
        return nullptr;
    }
    // The range is half-open: 1 to 3 of "abcd" gives "bc", and equal bounds give a new empty text.
    // The length of text is not consulted, so end must not lie past it.
    if (end < start || start < 0)
        return nullptr;
    size_t length = (size_t)(end - start);
    char *result = (char *)newMemSize((unsigned long long)length + 1);
    if (result == nullptr)
        return nullptr;
    memcpy(result, text + start, length);
    return result;
}

char *UpToLow(const char *text)
{
    if (text == nullptr) {
        printNullParameter("input", kUnit, __LINE__);
        return nullptr;
    }
    char *result = newMem(text);
    if (result == nullptr)
        return nullptr;
    for (char *p = result; *p != '\0'; p++) {
        if (*p >= 'A' && *p <= 'Z')
            *p = (char)(*p - 'A' + 'a');
    }
    return result;
}

char **getSubStringList(const char *text, const char *delimiter)
{
    // An empty delimiter would match at start without moving on, and the loops below would not
    // end. The single null entry returned is a list of no fields.
    if (checkNoValue(text) || checkNoValue(delimiter))
        return (char **)newMemSize(sizeof(char *));

    size_t delimiterLength = strlen(delimiter);
    size_t textLength = strlen(text);
    // Count the fields first so the array is taken in one piece.
    size_t fields = 0;
    const char *start = text;
    const char *found;
    while ((found = strstr(start, delimiter)) != nullptr) {
        fields++;
        start = found + delimiterLength;
    }
    if (*start != '\0')
        fields++;
    // A closing delimiter leaves an empty last field: "a,b," cut at "," counts 2 in the loop, none
    // for the rest and 1 here, giving "a", "b" and "".
    bool hasTrailingField = endsWith(delimiter, text);
    if (hasTrailingField)
        fields++;

    char **list = (char **)newMemSize((unsigned long long)(fields + 1) * sizeof(char *));
    if (list == nullptr)
        return nullptr;
    size_t index = 0;
    start = text;
    while ((found = strstr(start, delimiter)) != nullptr) {
        list[index] = getRangeValue(start, 0, (int)(found - start));
        if (list[index] == nullptr)
            goto fail;
        index++;
        start = found + delimiterLength;
    }
    if (*start != '\0') {
        list[index] = getRangeValue(start, 0, (int)(text + textLength - start));
        if (list[index] == nullptr)
            goto fail;
        index++;
    }
    if (hasTrailingField) {
        list[index] = newMem("");
        if (list[index] == nullptr)
            goto fail;
        index++;
    }
    return list;

fail:
    // The array came zero-filled, so a null follows the last field made and just the finished
    // fields are freed.
    freeSubStringList(list);
    return nullptr;
}

void freeSubStringList(char **list)
{
    if (list == nullptr)
        return;
    for (char **entry = list; *entry != nullptr; entry++)
        free(*entry);
    free(list);
}
