#include "util/IniProfile.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

// Pieces of the section search: a line longer than this is examined piece by
// piece, each piece as if it were a line.
static const int SECTION_PIECE_SIZE = 256;

static bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// isSection: whether piece is a section header ("[...]" with only white space
// around it); with a name, whether it is the header of that section.
static bool isSection(const char *piece, const char *name)
{
    const char *first = piece;
    while (isBlank(*first))
        first++;
    if (*first != '[')
        return false;
    const char *last = piece + strlen(piece);
    while (last > first && isBlank(last[-1]))
        last--;
    // last points one past the final character; it must be ']' and must not
    // be the opening bracket itself.
    if (last - first < 2 || last[-1] != ']')
        return false;
    if (name == nullptr)
        return true;

    const char *inner = first + 1;
    const char *innerEnd = last - 1;
    while (inner < innerEnd && isBlank(*inner))
        inner++;
    while (innerEnd > inner && isBlank(innerEnd[-1]))
        innerEnd--;
    size_t innerLen = (size_t)(innerEnd - inner);
    return innerLen > 0 && innerLen == strlen(name) && strncasecmp(inner, name, innerLen) == 0;
}

// gotoSection: reads on until a piece is the header of section name.
static bool gotoSection(FILE *file, const char *name)
{
    char piece[SECTION_PIECE_SIZE];
    while (fgets(piece, sizeof piece, file) != nullptr) {
        if (isSection(piece, name))
            return true;
    }
    return false;
}

// getValue: the value of an entry for key in piece, or null when the piece
// is a comment or no entry for that key. Borrowed from piece.
static char *getValue(char *piece, const char *key)
{
    char *start = piece;
    while (isBlank(*start))
        start++;
    if (*start == ';')
        return nullptr;
    char *equals = strchr(start, '=');
    if (equals == nullptr)
        return nullptr;
    size_t keyLen = strlen(key);
    if ((size_t)(equals - start) != keyLen || strncasecmp(start, key, keyLen) != 0)
        return nullptr;
    return equals + 1;
}

// trimQuote: removes line ends at the end; a value opened by a quote becomes
// the text up to the last matching quote. Returns the start of the cleaned
// value within value.
static char *trimQuote(char *value)
{
    size_t len = strlen(value);
    while (len > 0 && (value[len - 1] == '\r' || value[len - 1] == '\n'))
        value[--len] = '\0';

    char *first = value;
    while (isBlank(*first))
        first++;
    if (*first != '"' && *first != '\'')
        return value;
    char *closing = strrchr(first + 1, *first);
    if (closing == nullptr)
        return value;
    *closing = '\0';
    return first + 1;
}

// getEntry: reads on from the line after the header, in pieces of size - 1
// characters, until an entry for key; copies its cleaned value into out.
static int getEntry(FILE *file, const char *key, char *out, int size)
{
    out[0] = '\0';
    // The line buffer is as large as the caller's output buffer, so a found
    // value always fits into out.
    char *piece = out;
    while (fgets(piece, size, file) != nullptr) {
        if (isSection(piece, nullptr)) {
            out[0] = '\0';
            return INI_NO_KEY;
        }
        char *value = getValue(piece, key);
        if (value != nullptr) {
            value = trimQuote(value);
            memmove(out, value, strlen(value) + 1);
            return INI_FOUND;
        }
    }
    out[0] = '\0';
    return INI_NO_KEY;
}

int GetIniProfileString(const char *section, const char *key, char *out, int size, const char *path)
{
    if (path == nullptr)
        return INI_FILE_NOT_OPENED;
    if (section == nullptr)
        return INI_NO_SECTION;
    if (key == nullptr || out == nullptr)
        return INI_NO_KEY;
    FILE *file = fopen(path, "rt");
    if (file == nullptr)
        return INI_FILE_NOT_OPENED;
    int result = INI_NO_SECTION;
    if (gotoSection(file, section)) {
        if (size >= 2) {
            result = getEntry(file, key, out, size);
        } else {
            // fgets cannot read a single character into such a buffer and
            // would never reach the end of the file.
            if (size == 1)
                out[0] = '\0';
            result = INI_NO_KEY;
        }
    }
    fclose(file);
    return result;
}
