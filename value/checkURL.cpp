// checkURL: compiles a domain list into lower-case host patterns and tests a
// page's origin against them with a linear wildcard match.
#include "value/checkURL.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "util/Tool.h"

static const char kUnit[] = "checkURL";

static bool isAsciiLetterOrDigit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

static bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

static void lowerAscii(char *text, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (text[i] >= 'A' && text[i] <= 'Z')
            text[i] = static_cast<char>(text[i] - 'A' + 'a');
    }
}

// http or https (any case) "://", a host, an optional "/", then an optional
// ":" with digits, and nothing else. A host is one or more labels joined by
// ".", each 1 to 63 letters, digits or "-" with no "-" at either end; a
// dotted-quad IPv4 address is such a run of labels too, so one rule covers
// both forms.
static bool isHostUrl(const char *origin)
{
    const char *p = origin;

    if (strncasecmp(p, "https://", 8) == 0)
        p += 8;
    else if (strncasecmp(p, "http://", 7) == 0)
        p += 7;
    else
        return false;

    for (;;) {
        const char *label = p;
        while (isAsciiLetterOrDigit(*p) || *p == '-')
            p++;
        size_t length = static_cast<size_t>(p - label);
        if (length == 0 || length > 63 || label[0] == '-' || p[-1] == '-')
            return false;
        if (*p != '.')
            break;
        p++;
    }
    if (*p == '/')
        p++;
    if (*p == ':') {
        p++;
        if (!isAsciiDigit(*p))
            return false;
        while (isAsciiDigit(*p))
            p++;
    }
    return *p == '\0';
}

char *reduceToHost(const char *origin)
{
    if (origin == nullptr)
        return nullptr;
    size_t length = strlen(origin);
    char *host = static_cast<char *>(newMemSize(static_cast<unsigned long long>(length) + 1));
    if (host == nullptr)
        return nullptr;

    size_t out = 0;
    for (size_t i = 0; i < length;) {
        if (strncmp(origin + i, "https://", 8) == 0)
            i += 8;
        else if (strncmp(origin + i, "http://", 7) == 0)
            i += 7;
        else
            host[out++] = origin[i++];
    }
    char *colon = strchr(host, ':');
    if (colon != nullptr) {
        out = static_cast<size_t>(colon - host);
        memset(colon, 0, length - out);
    }
    lowerAscii(host, out);
    return host;
}

// Whole-text wildcard match of pattern (m bytes) against text (n bytes),
// both lowered. "*" matches any run, the empty run included; every other
// pattern byte matches only itself. The pattern is cut at its stars: the
// first piece must start the text, the last must end it, and each piece in
// between is taken at its leftmost place after the one before. memmem is
// linear, and each search starts where the last one ended, so the whole
// match is linear in n + m: no backtracking, no recursion.
// Requires: text holds no white space (a host never does), so a "*" may
// take any byte of it.
static bool matchWhole(const char *pattern, size_t m, const char *text, size_t n)
{
    const char *firstStar = static_cast<const char *>(memchr(pattern, '*', m));
    if (firstStar == nullptr)
        return m == n && memcmp(pattern, text, n) == 0;

    const char *lastStar = static_cast<const char *>(memrchr(pattern, '*', m));
    size_t headLength = static_cast<size_t>(firstStar - pattern);
    size_t tailLength = static_cast<size_t>(pattern + m - (lastStar + 1));
    if (headLength > n || tailLength > n - headLength)
        return false;
    if (memcmp(pattern, text, headLength) != 0)
        return false;
    if (memcmp(lastStar + 1, text + n - tailLength, tailLength) != 0)
        return false;

    const char *cursor = text + headLength;
    const char *limit = text + n - tailLength;
    const char *piece = firstStar + 1;
    while (piece <= lastStar) {
        const char *nextStar =
            static_cast<const char *>(memchr(piece, '*', static_cast<size_t>(lastStar + 1 - piece)));
        size_t pieceLength = static_cast<size_t>(nextStar - piece);
        if (pieceLength > 0) {
            const char *found = static_cast<const char *>(
                memmem(cursor, static_cast<size_t>(limit - cursor), piece, pieceLength));
            if (found == nullptr)
                return false;
            cursor = found + pieceLength;
        }
        piece = nextStar + 1;
    }
    return true;
}

static bool hasWhiteSpace(const char *text, size_t length)
{
    for (size_t i = 0; i < length; i++) {
        if (isspace(static_cast<unsigned char>(text[i])))
            return true;
    }
    return false;
}

// A pattern's own final "/" is ignored; the host may carry one "/" after
// the text the pattern matched.
static bool matchesHost(const char *pattern, const char *host)
{
    size_t m = strlen(pattern);
    size_t n = strlen(host);

    // "*" never takes white space, so a text with any would need literal
    // white space in the pattern; a host that passed the URL test has none.
    if (hasWhiteSpace(host, n))
        return false;
    if (m > 0 && pattern[m - 1] == '/')
        m--;
    if (matchWhole(pattern, m, host, n))
        return true;
    return n > 0 && host[n - 1] == '/' && matchWhole(pattern, m, host, n - 1);
}

void setUnlockURL(UnlockList *list, const char *domain_list)
{
    if (list == nullptr) {
        printNullParameter("list", kUnit, __LINE__);
        return;
    }
    freeCheckURL(list);
    if (domain_list == nullptr) {
        printNullParameter("domain_list", kUnit, __LINE__);
        return;
    }
    if (domain_list[0] == '\0')
        return;
    printfColorLine("Enable url check list", "");

    size_t pieces = 1;
    for (const char *p = domain_list; *p != '\0'; p++) {
        if (*p == ';')
            pieces++;
    }
    list->patterns =
        static_cast<char **>(newMemSize(static_cast<unsigned long long>(pieces) * sizeof(char *)));
    if (list->patterns == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return;
    }

    const char *start = domain_list;
    for (;;) {
        const char *end = strchr(start, ';');
        if (end == nullptr)
            end = start + strlen(start);
        const char *next = *end == ';' ? end + 1 : nullptr;

        while (start < end && isspace(static_cast<unsigned char>(*start)))
            start++;
        while (end > start && isspace(static_cast<unsigned char>(end[-1])))
            end--;
        size_t length = static_cast<size_t>(end - start);
        if (length > 0) {
            bool leadingStar = start[0] == '.';
            bool trailingStar = end[-1] == '.';
            size_t patternLength = length + (leadingStar ? 1 : 0) + (trailingStar ? 1 : 0);
            char *pattern =
                static_cast<char *>(newMemSize(static_cast<unsigned long long>(patternLength) + 1));
            if (pattern == nullptr) {
                printMemoryFail(kUnit, __LINE__);
                return;
            }
            size_t at = 0;
            if (leadingStar)
                pattern[at++] = '*';
            memcpy(pattern + at, start, length);
            at += length;
            if (trailingStar)
                pattern[at++] = '*';
            printfColorLine("Url check list: ", pattern);
            lowerAscii(pattern, patternLength);
            list->patterns[list->count++] = pattern;
        }
        if (next == nullptr)
            break;
        start = next;
    }
}

bool checkDomain(const UnlockList *list, const char *origin)
{
    bool isUnlocked = false;

    if (origin == nullptr) {
        printNullParameter("domain", kUnit, __LINE__);
        return false;
    }
    if (!isHostUrl(origin)) {
        printfColorWarningLine("[Warning] ", "Input domain is not url");
        return false;
    }
    if (list == nullptr || list->count == 0)
        return false;

    printfColorLine("Unlock original domain input: ", origin);
    char *host = reduceToHost(origin);
    if (host == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return false;
    }
    for (size_t i = 0; i < list->count; i++) {
        if (matchesHost(list->patterns[i], host)) {
            isUnlocked = true;
            break;
        }
    }
    if (!isUnlocked)
        printfColorWarningLine("[Warning] ", "Input domain is not matched");
    free(host);
    return isUnlocked;
}

void freeCheckURL(UnlockList *list)
{
    if (list == nullptr)
        return;
    for (size_t i = 0; i < list->count; i++)
        free(list->patterns[i]);
    free(list->patterns);
    *list = UnlockList{};
}
