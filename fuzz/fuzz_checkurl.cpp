// fuzz_checkurl: setUnlockURL with a domain list and checkDomain with
// origins from the input. Every decision on a well-formed origin is compared
// with a plain dynamic-programming wildcard match, which shares nothing with
// the unit's linear matcher.
#include <ctype.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "value/checkURL.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietOutput();
    return 0;
}

static std::string lower(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Whole-text match where "*" takes any run of bytes other than white space.
static bool wildcardMatch(const std::string &pattern, const std::string &text)
{
    size_t m = pattern.size();
    size_t n = text.size();
    // row[j]: pattern[0, i) matches text[0, j).
    std::vector<char> row(n + 1, 0);
    row[0] = 1;
    for (size_t i = 1; i <= m; i++) {
        std::vector<char> next(n + 1, 0);
        char p = pattern[i - 1];
        if (p == '*') {
            next[0] = row[0];
            for (size_t j = 1; j <= n; j++)
                next[j] = row[j] || (next[j - 1] && !isspace(static_cast<unsigned char>(text[j - 1])));
        } else {
            for (size_t j = 1; j <= n; j++)
                next[j] = row[j - 1] && text[j - 1] == p;
        }
        row.swap(next);
    }
    return row[n] != 0;
}

// The patterns a list compiles to: pieces between ";", trimmed, a leading
// and a trailing "." widened by "*", lowered.
static std::vector<std::string> compile(const std::string &list)
{
    std::vector<std::string> patterns;
    size_t start = 0;
    for (;;) {
        size_t end = list.find(';', start);
        std::string piece = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t first = 0;
        while (first < piece.size() && isspace(static_cast<unsigned char>(piece[first])))
            first++;
        size_t last = piece.size();
        while (last > first && isspace(static_cast<unsigned char>(piece[last - 1])))
            last--;
        piece = piece.substr(first, last - first);
        if (!piece.empty()) {
            if (piece.front() == '.')
                piece.insert(piece.begin(), '*');
            if (piece.back() == '.')
                piece.push_back('*');
            patterns.push_back(lower(piece));
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return patterns;
}

// Whether origin is scheme "://" labels [ "/" ] [ ":" digits ] and nothing else.
static bool isWellFormed(const std::string &origin, std::string *host)
{
    std::string text = lower(origin);
    size_t at = text.rfind("https://", 0) == 0 ? 8 : text.rfind("http://", 0) == 0 ? 7 : 0;
    if (at == 0)
        return false;
    for (;;) {
        size_t label = at;
        while (at < text.size() && (isalnum(static_cast<unsigned char>(text[at])) || text[at] == '-') &&
               static_cast<unsigned char>(text[at]) < 0x80)
            at++;
        size_t length = at - label;
        if (length == 0 || length > 63 || text[label] == '-' || text[at - 1] == '-')
            return false;
        if (at >= text.size() || text[at] != '.')
            break;
        at++;
    }
    if (at < text.size() && text[at] == '/')
        at++;
    if (at < text.size() && text[at] == ':') {
        at++;
        if (at >= text.size() || !isdigit(static_cast<unsigned char>(text[at])))
            return false;
        while (at < text.size() && isdigit(static_cast<unsigned char>(text[at])))
            at++;
    }
    if (at != text.size())
        return false;
    // The host is what follows a scheme written in lower case, up to the
    // port; a scheme in capitals stays and the host is then the scheme.
    std::string rest = origin.rfind("https://", 0) == 0  ? origin.substr(8)
                       : origin.rfind("http://", 0) == 0 ? origin.substr(7)
                                                         : origin;
    *host = lower(rest.substr(0, rest.find(':')));
    return true;
}

static bool expectedDecision(const std::vector<std::string> &patterns, const std::string &host)
{
    for (std::string pattern : patterns) {
        if (!pattern.empty() && pattern.back() == '/')
            pattern.pop_back();
        if (wildcardMatch(pattern, host))
            return true;
        if (!host.empty() && host.back() == '/' && wildcardMatch(pattern, host.substr(0, host.size() - 1)))
            return true;
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider input(data, size);
    std::string list = input.ConsumeRandomLengthString(512);
    list = list.c_str();
    UnlockList unlockList{};
    setUnlockURL(&unlockList, list.c_str());
    std::vector<std::string> patterns = compile(list);
    for (int i = 0; i < 4 && input.remaining_bytes() > 0; i++) {
        std::string origin = input.ConsumeBool() ? "https://" : "";
        origin += input.ConsumeRandomLengthString(128);
        origin = origin.c_str();
        bool decision = checkDomain(&unlockList, origin.c_str());
        std::string host;
        if (!isWellFormed(origin, &host)) {
            fuzzCheck(!decision, "an origin that is no URL of a host was admitted");
            continue;
        }
        fuzzCheck(decision == expectedDecision(patterns, host),
                  "checkDomain differs from the reference match");
    }
    freeCheckURL(&unlockList);
    fuzzCheck(!checkDomain(&unlockList, "https://example.com"), "an origin passed without patterns");
    return 0;
}
