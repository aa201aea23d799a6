// Codec: Base64, hex, the unescaping of parameter values and replace-all.
// Part of the utility unit, so its status lines name the unit "Tool".
#include "format/Codec.h"

#include <cstdint>
#include <cstring>

#include "util/Tool.h"

static const char kUnit[] = "Tool";

// The largest block newMemSize hands out; every size is checked against it
// before it is computed, so nothing can wrap.
static const size_t MAX_BLOCK_SIZE = 2147483647u;

static constexpr char basis_64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct SixBitTable {
    unsigned char entry[256];
};

static constexpr SixBitTable makePr2six()
{
    SixBitTable table{};
    for (int i = 0; i < 256; i++)
        table.entry[i] = 64;
    for (int i = 0; i < 64; i++)
        table.entry[static_cast<unsigned char>(basis_64[i])] = static_cast<unsigned char>(i);
    return table;
}

// 64 marks every byte outside the alphabet: the zero, "=", white space,
// "-", "_", "%" and everything above 127.
static constexpr SixBitTable pr2six = makePr2six();

static inline unsigned char sixBits(char c)
{
    return pr2six.entry[static_cast<unsigned char>(c)];
}

// A block of size bytes (size counts the terminating zero), or null after the
// memory-failure lines when size is beyond the limit or calloc fails.
static char *newBlock(size_t size, int line)
{
    char *block = nullptr;

    if (size > MAX_BLOCK_SIZE) {
        printMemoryFail(kUnit, line);
        return nullptr;
    }
    block = static_cast<char *>(newMemSize(size));
    if (block == nullptr)
        printMemoryFail(kUnit, line);
    return block;
}

char *replace(const char *text, const char *pattern, const char *substitute)
{
    size_t textLen = 0;
    size_t patternLen = 0;
    size_t substituteLen = 0;
    size_t count = 0;
    size_t size = 0;
    const char *scan = nullptr;
    const char *hit = nullptr;
    char *result = nullptr;
    char *out = nullptr;

    if (text == nullptr)
        return nullptr;
    if (pattern == nullptr)
        pattern = "";
    if (substitute == nullptr)
        substitute = "";
    textLen = strlen(text);
    patternLen = strlen(pattern);
    substituteLen = strlen(substitute);
    // An empty pattern would match everywhere without end: a plain copy.
    if (patternLen == 0) {
        result = newBlock(textLen + 1, __LINE__);
        if (result != nullptr)
            memcpy(result, text, textLen);
        return result;
    }
    for (scan = text; (hit = strstr(scan, pattern)) != nullptr; scan = hit + patternLen)
        count++;
    if (textLen >= MAX_BLOCK_SIZE) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    if (substituteLen > patternLen) {
        size_t growth = substituteLen - patternLen;
        if (count > (MAX_BLOCK_SIZE - textLen - 1) / growth) {
            printMemoryFail(kUnit, __LINE__);
            return nullptr;
        }
        size = textLen + count * growth + 1;
    } else {
        size = textLen - count * (patternLen - substituteLen) + 1;
    }
    result = newBlock(size, __LINE__);
    if (result == nullptr)
        return nullptr;
    out = result;
    for (scan = text; (hit = strstr(scan, pattern)) != nullptr; scan = hit + patternLen) {
        memcpy(out, scan, static_cast<size_t>(hit - scan));
        out += hit - scan;
        memcpy(out, substitute, substituteLen);
        out += substituteLen;
    }
    memcpy(out, scan, textLen - static_cast<size_t>(scan - text));
    return result;
}

size_t Base64encode_len(size_t len)
{
    return (len / 3 + (len % 3 != 0 ? 1 : 0)) * 4 + 1;
}

size_t _Base64encode(char *encoded, const char *input, size_t len)
{
    const unsigned char *in = reinterpret_cast<const unsigned char *>(input);
    char *p = encoded;
    size_t i = 0;

    for (i = 0; i + 2 < len; i += 3) {
        p[0] = basis_64[in[i] >> 2];
        p[1] = basis_64[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
        p[2] = basis_64[((in[i + 1] & 0x0F) << 2) | (in[i + 2] >> 6)];
        p[3] = basis_64[in[i + 2] & 0x3F];
        p += 4;
    }
    if (i < len) {
        p[0] = basis_64[in[i] >> 2];
        if (i + 1 == len) {
            p[1] = basis_64[(in[i] & 0x03) << 4];
            p[2] = '=';
        } else {
            p[1] = basis_64[((in[i] & 0x03) << 4) | (in[i + 1] >> 4)];
            p[2] = basis_64[(in[i + 1] & 0x0F) << 2];
        }
        p[3] = '=';
        p += 4;
    }
    *p++ = '\0';
    return static_cast<size_t>(p - encoded);
}

size_t Base64decode_len(const char *bufcoded)
{
    size_t valid = 0;

    while (sixBits(bufcoded[valid]) < 64)
        valid++;
    return (valid + 3) / 4 * 3 + 1;
}

// Decodes the alphabet characters at the start of the first length bytes of
// in into out (which may be in itself: each group of four is read before its
// three bytes are written) and adds one zero byte. Returns the bytes decoded.
static size_t decodeLeadingGroups(unsigned char *out, const char *in, size_t length)
{
    unsigned char *start = out;
    size_t valid = 0;

    // Whole groups while all four characters belong to the alphabet; the
    // first group holding another character ends them.
    while (length >= 4) {
        unsigned char a = sixBits(in[0]), b = sixBits(in[1]);
        unsigned char c = sixBits(in[2]), d = sixBits(in[3]);
        if (((a | b | c | d) & 64) != 0)
            break;
        out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
        out[1] = static_cast<unsigned char>(b << 4 | c >> 2);
        out[2] = static_cast<unsigned char>(c << 6 | d);
        out += 3;
        in += 4;
        length -= 4;
    }
    while (valid < length && valid < 4 && sixBits(in[valid]) < 64)
        valid++;
    // A final single character carries fewer than 8 bits: it gives nothing.
    if (valid >= 2) {
        unsigned char a = sixBits(in[0]), b = sixBits(in[1]);
        *out++ = static_cast<unsigned char>(a << 2 | b >> 4);
        if (valid == 3) {
            unsigned char c = sixBits(in[2]);
            *out++ = static_cast<unsigned char>(b << 4 | c >> 2);
        }
    }
    *out = '\0';
    return static_cast<size_t>(out - start);
}

size_t _Base64decode(char *bufplain, const char *bufcoded)
{
    return decodeLeadingGroups(reinterpret_cast<unsigned char *>(bufplain), bufcoded, strlen(bufcoded));
}

char *Base64Encode(const char *input)
{
    size_t len = 0;
    char *encoded = nullptr;

    if (input == nullptr) {
        printNullParameter("input", kUnit, __LINE__);
        return nullptr;
    }
    len = strlen(input);
    encoded = newBlock(Base64encode_len(len) + 1, __LINE__);
    if (encoded == nullptr)
        return nullptr;
    _Base64encode(encoded, input, len);
    return encoded;
}

char *Base64Decode(const char *input)
{
    return Base64DecodeSized(input, nullptr);
}

char *Base64DecodeSized(const char *input, size_t *decodedLength)
{
    char *text = nullptr;
    size_t len = 0;
    size_t out = 0;
    size_t decoded = 0;

    if (decodedLength != nullptr)
        *decodedLength = 0;
    if (input == nullptr)
        return nullptr;
    // The three repairs ("%2B", "%2F", "%3D" in that order) in one pass: each
    // pattern begins with the only "%" it holds and no substitute holds one,
    // so no repair can overlap or create another, and one pass equals three.
    len = strlen(input);
    text = newBlock(len + 1, __LINE__);
    if (text == nullptr)
        return nullptr;
    for (const char *at = input, *end = input + len; at < end;) {
        const char *percent = static_cast<const char *>(memchr(at, '%', static_cast<size_t>(end - at)));
        size_t run = static_cast<size_t>((percent != nullptr ? percent : end) - at);
        char fixed = '\0';

        memcpy(text + out, at, run);
        out += run;
        at += run;
        if (percent == nullptr)
            break;
        if (end - at >= 3) {
            if (at[1] == '2' && at[2] == 'B')
                fixed = '+';
            else if (at[1] == '2' && at[2] == 'F')
                fixed = '/';
            else if (at[1] == '3' && at[2] == 'D')
                fixed = '=';
        }
        if (fixed != '\0') {
            text[out++] = fixed;
            at += 3;
        } else {
            text[out++] = '%';
            at++;
        }
    }
    // Decoded in place: three bytes written for every four read, each group
    // after it was read. What stays behind the result is cleared, so the
    // block holds no Base64 text and is zero-filled past the result, as a
    // block of its own would be.
    decoded = decodeLeadingGroups(reinterpret_cast<unsigned char *>(text), text, out);
    explicit_bzero(text + decoded + 1, len - decoded);
    if (decodedLength != nullptr)
        *decodedLength = decoded;
    return text;
}

char *Base64DecodeFixLength(const char *inputData, size_t length)
{
    // The seven escapes, in the order they are resolved.
    struct Escape {
        const char *sequence;
        size_t length;
        char becomes;
    };
    static const Escape escapes[] = {
        {"\\r", 2, '\r'},       {"\\n", 2, '\n'},       {"\\t", 2, '\t'}, {"\\u000f", 6, '\x0f'},
        {"\\u000e", 6, '\x0e'}, {"\\u001b", 6, '\x1b'}, {"\\\"", 2, '"'},
    };
    char *result = nullptr;
    size_t out = 0;

    if (inputData == nullptr) {
        printNullParameter("inputData", kUnit, __LINE__);
        return nullptr;
    }
    result = newBlock(length + 1, __LINE__);
    if (result == nullptr)
        return nullptr;
    // Resolving the seven one after the other equals one pass from the left:
    // every sequence holds a single backslash, at its start, so two matches
    // never overlap, and no resolved character is a backslash or completes a
    // later sequence (the quote comes last). An escaped backslash is thus not
    // resolved, and the letter behind it may start a sequence of its own.
    for (size_t i = 0; i < length;) {
        const char *slash = static_cast<const char *>(memchr(inputData + i, '\\', length - i));
        size_t stop = slash != nullptr ? static_cast<size_t>(slash - inputData) : length;
        bool isResolved = false;

        memcpy(result + out, inputData + i, stop - i);
        out += stop - i;
        i = stop;
        if (slash == nullptr)
            break;
        for (const Escape &e : escapes) {
            if (length - i >= e.length && memcmp(inputData + i, e.sequence, e.length) == 0) {
                result[out++] = e.becomes;
                i += e.length;
                isResolved = true;
                break;
            }
        }
        if (!isResolved)
            result[out++] = inputData[i++];
    }
    return result;
}

char *Base64DecodeFix(const char *inputData)
{
    if (inputData == nullptr) {
        printNullParameter("inputData", kUnit, __LINE__);
        return nullptr;
    }
    return Base64DecodeFixLength(inputData, strlen(inputData));
}

unsigned char CharToByte(signed char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned char>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<unsigned char>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned char>(c - 'a' + 10);
    return 0;
}

unsigned char *HexDecode(const char *input)
{
    size_t count = 0;
    unsigned char *bytes = nullptr;

    if (input == nullptr) {
        printNullParameter("input", kUnit, __LINE__);
        return nullptr;
    }
    count = strlen(input) / 2;
    bytes = reinterpret_cast<unsigned char *>(newBlock(count + 1, __LINE__));
    if (bytes == nullptr)
        return nullptr;
    for (size_t i = 0; i < count; i++)
        bytes[i] = static_cast<unsigned char>(CharToByte(static_cast<signed char>(input[2 * i])) * 16 +
                                              CharToByte(static_cast<signed char>(input[2 * i + 1])));
    return bytes;
}
