// Json: the parameter map: parsing with jsmn, sorted lookup, the per-key
// flags, serialisation and the masked display.
#include "format/Json.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The tokeniser is header-only; JSMN_STATIC keeps its functions local to
// this translation unit. Non-strict mode and no parent links: the defaults.
#define JSMN_STATIC
#include <jsmn.h>

#include "crypto/AES.h"
#include "format/Codec.h"
#include "util/Tool.h"

static const char kUnit[] = "Json";

static_assert(offsetof(TolvarineJsonUnit, key) == 0);
static_assert(offsetof(TolvarineJsonUnit, value) == 8);
static_assert(offsetof(TolvarineJsonUnit, binaryValue) == 16);
static_assert(offsetof(TolvarineJsonUnit, binaryLength) == 24);
static_assert(offsetof(TolvarineJsonMap, jsonText) == 4096);
static_assert(offsetof(TolvarineJsonMap, unitCount) == 4104);

// One object token plus 128 key/value pairs.
static const unsigned int TOKEN_SLOTS = 257;

static const char SHARE_SECRET_KEY[] = "Tolvarine_share_secret";
static const char STORE_FUNCTION[] = "setTolvarineValue";
static const size_t SHARE_KEY_LENGTH = 32;

// ---------------------------------------------------------------------------
// The parameter IV: a build setting of 32 hex digits, turned into bytes at
// compile time so a malformed setting fails the build, not a request.
// ---------------------------------------------------------------------------
struct ParameterIV {
    unsigned char bytes[16];
};

static constexpr int hexValue(char c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
}

static constexpr bool isParameterIVText(const char *hex)
{
    for (int i = 0; i < 32; i++)
        if (hexValue(hex[i]) < 0)
            return false;
    return hex[32] == '\0';
}

static constexpr ParameterIV parseParameterIV(const char *hex)
{
    ParameterIV iv{};
    for (int i = 0; i < 16; i++)
        iv.bytes[i] = static_cast<unsigned char>(hexValue(hex[2 * i]) * 16 + hexValue(hex[2 * i + 1]));
    return iv;
}

static_assert(isParameterIVText(TOLVARINE_PARAMETER_IV), "TOLVARINE_PARAMETER_IV must be 32 hex digits");
static constexpr ParameterIV kParameterIV = parseParameterIV(TOLVARINE_PARAMETER_IV);

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

static inline unsigned char foldCase(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Units in use, bounded by the capacity whatever the record says.
static int usedUnits(const TolvarineJsonMap *map)
{
    return std::clamp(map->unitCount, 0, TOLVARINE_JSON_MAP_UNITS);
}

// Compares key with the concatenation head + tail, ASCII case folded, as
// strcasecmp would compare key with the joined text. Flag keys (K + suffix)
// are thus looked up without building their names. A null part counts as
// the empty text.
static int compareKeyParts(const char *key, const char *head, const char *tail)
{
    const unsigned char *k = reinterpret_cast<const unsigned char *>(key != nullptr ? key : "");
    const unsigned char *p = reinterpret_cast<const unsigned char *>(head != nullptr ? head : "");

    for (int part = 0; part < 2; part++) {
        for (; *p != '\0'; p++, k++) {
            unsigned char a = foldCase(*k), b = foldCase(*p);
            if (a != b)
                return a < b ? -1 : 1;
        }
        p = reinterpret_cast<const unsigned char *>(tail != nullptr ? tail : "");
    }
    return *k == '\0' ? 0 : 1;
}

static bool isSameKey(const char *key, const char *other)
{
    return compareKeyParts(key, other, "") == 0;
}

// The first unit, in low..high, whose key equals head + tail (case ignored),
// or null. Returning the first of an equal run makes the last member of a
// parsed text win, since parsing keeps that one first.
static const TolvarineJsonUnit *findUnit(const TolvarineJsonMap *map, const char *head, const char *tail,
                                         int low, int high)
{
    if (low < 0)
        low = 0;
    if (high > usedUnits(map) - 1)
        high = usedUnits(map) - 1;
    while (low < high) {
        int mid = low + (high - low) / 2;
        if (compareKeyParts(map->units[mid].key, head, tail) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    if (low > high || compareKeyParts(map->units[low].key, head, tail) != 0)
        return nullptr;
    return &map->units[low];
}

static const TolvarineJsonUnit *findUnit(const TolvarineJsonMap *map, const char *head, const char *tail)
{
    return findUnit(map, head, tail, 0, usedUnits(map) - 1);
}

// A flag is on when its raw value is "true", case ignored.
static bool isFlagOn(const TolvarineJsonMap *map, const char *key, const char *suffix)
{
    const TolvarineJsonUnit *unit = findUnit(map, key, suffix);
    return unit != nullptr && unit->value != nullptr && strcasecmp(unit->value, "true") == 0;
}

// Whether some key of the map begins with head + tail, ASCII case folded.
// It looks at every unit, so its "no" holds for any map, sorted or not:
// then no flag key of head exists and the lookups for them can be spared.
static bool hasKeyStartingWith(const TolvarineJsonMap *map, const char *head, const char *tail)
{
    for (int i = 0; i < usedUnits(map); i++) {
        const unsigned char *k =
            reinterpret_cast<const unsigned char *>(map->units[i].key != nullptr ? map->units[i].key : "");
        bool isMatch = true;
        for (const char *part : {head, tail}) {
            for (const unsigned char *p = reinterpret_cast<const unsigned char *>(part);
                 isMatch && *p != '\0'; p++, k++)
                isMatch = foldCase(*k) == foldCase(*p);
        }
        if (isMatch)
            return true;
    }
    return false;
}

// Whether some key of the map ends with suffix, ASCII case folded; like
// hasKeyStartingWith, a "no" that holds for any map.
static bool hasKeyEndingWith(const TolvarineJsonMap *map, const char *suffix)
{
    size_t suffixLength = strlen(suffix);

    for (int i = 0; i < usedUnits(map); i++) {
        const char *key = map->units[i].key;
        size_t keyLength = key != nullptr ? strlen(key) : 0;
        if (keyLength >= suffixLength && isSameKey(key + keyLength - suffixLength, suffix))
            return true;
    }
    return false;
}

static char *copyRange(const char *text, size_t length)
{
    char *copy = nullptr;

    if (length >= INT_MAX)
        return nullptr;
    copy = static_cast<char *>(newMemSize(length + 1));
    if (copy != nullptr)
        memcpy(copy, text, length);
    return copy;
}

static void releaseUnit(TolvarineJsonUnit *unit)
{
    freeWipedText(unit->key);
    freeWipedText(unit->value);
    freeWiped(unit->binaryValue, unit->binaryLength);
    *unit = TolvarineJsonUnit{};
}

// Maps up to this many units are sorted in place by insertion, which is
// stable too and, at a request's few units, cheaper than stable_sort with
// its buffer from the heap.
#define INSERTION_SORT_UNITS 32

static void sortUnits(TolvarineJsonMap *map)
{
    int count = usedUnits(map);

    if (count > INSERTION_SORT_UNITS) {
        std::stable_sort(map->units, map->units + count,
                         [](const TolvarineJsonUnit &a, const TolvarineJsonUnit &b) {
                             return compareTolvarineJsonUnit(&a, &b) < 0;
                         });
        return;
    }
    for (int i = 1; i < count; i++) {
        TolvarineJsonUnit moving = map->units[i];
        int place = i;
        while (place > 0 && compareTolvarineJsonUnit(&map->units[place - 1], &moving) > 0) {
            map->units[place] = map->units[place - 1];
            place--;
        }
        map->units[place] = moving;
    }
}

// Sorts the map after a unit was appended: when the units before it are in
// order, as in every map that this unit built, the new one moves to the
// place a stable sort would give it (after the units of equal key), without
// the sort's buffer and merging; otherwise the whole map is sorted.
static void insertLastUnit(TolvarineJsonMap *map)
{
    int last = usedUnits(map) - 1;
    TolvarineJsonUnit added;
    int place = last;

    for (int i = 1; i < last; i++) {
        if (compareTolvarineJsonUnit(&map->units[i - 1], &map->units[i]) > 0) {
            sortUnits(map);
            return;
        }
    }
    if (last < 1)
        return;
    added = map->units[last];
    while (place > 0 && compareTolvarineJsonUnit(&map->units[place - 1], &added) > 0) {
        map->units[place] = map->units[place - 1];
        place--;
    }
    map->units[place] = added;
}

// ---------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------

TolvarineJsonMap *getTolvarineJsonMap(const char *inputJsonStr)
{
    jsmn_parser parser;
    jsmntok_t tokens[TOKEN_SLOTS];
    TolvarineJsonMap *map = nullptr;
    size_t length = 0;
    int count = 0;

    if (inputJsonStr == nullptr) {
        printNullParameter("inputJsonStr", kUnit, __LINE__);
        return nullptr;
    }
    length = strlen(inputJsonStr);
    // Token positions are ints; a longer text cannot be tokenised safely.
    if (length < INT_MAX) {
        jsmn_init(&parser);
        count = jsmn_parse(&parser, inputJsonStr, length, tokens, TOKEN_SLOTS);
    } else {
        count = JSMN_ERROR_NOMEM;
    }
    if (count < 2) {
        // The text may hold PINs, passwords and the share secret: only its
        // length goes to the log.
        char sizeText[48];
        snprintf(sizeText, sizeof sizeText, "[%zu bytes]", length);
        printfColorErrorLine("jsmn parse error", "");
        printfColorErrorLine("Error json: ", sizeText);
        return nullptr;
    }
    map = static_cast<TolvarineJsonMap *>(newMemSize(sizeof(TolvarineJsonMap)));
    if (map == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    // Pairs are taken from the end; the outer token 0 is never a key, so at
    // most 128 pairs fit in 257 tokens.
    for (int i = count - 2; i >= 1; i -= 2) {
        const jsmntok_t &keyToken = tokens[i];
        const jsmntok_t &valueToken = tokens[i + 1];
        TolvarineJsonUnit *unit = &map->units[map->unitCount];

        unit->key =
            copyRange(inputJsonStr + keyToken.start, static_cast<size_t>(keyToken.end - keyToken.start));
        if (unit->key == nullptr) {
            printMemoryFail(kUnit, __LINE__);
            goto fail;
        }
        unit->value = Base64DecodeFixLength(inputJsonStr + valueToken.start,
                                            static_cast<size_t>(valueToken.end - valueToken.start));
        map->unitCount++;
        if (unit->value == nullptr) {
            printMemoryFail(kUnit, __LINE__);
            goto fail;
        }
    }
    sortUnits(map);
    map->jsonText = copyRange(inputJsonStr, length);
    if (map->jsonText == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        goto fail;
    }
    return map;
fail:
    freeTolvarineJsonMap(map);
    return nullptr;
}

void addTolvarineJsonMapUnit(TolvarineJsonMap *inputTolvarineJson, const char *Key, const char *Value)
{
    TolvarineJsonUnit *unit = nullptr;
    char *keyCopy = nullptr;
    char *valueCopy = nullptr;

    if (inputTolvarineJson == nullptr) {
        printNullParameter("inputTolvarineJson", kUnit, __LINE__);
        return;
    }
    if (Key == nullptr) {
        printNullParameter("Key", kUnit, __LINE__);
        return;
    }
    if (Value != nullptr) {
        valueCopy = newMem(Value);
        if (valueCopy == nullptr) {
            printMemoryFail(kUnit, __LINE__);
            return;
        }
    }
    for (int i = 0; i < usedUnits(inputTolvarineJson); i++) {
        unit = &inputTolvarineJson->units[i];
        if (isSameKey(unit->key, Key)) {
            freeWipedText(unit->value);
            unit->value = valueCopy;
            return;
        }
    }
    if (inputTolvarineJson->unitCount >= TOLVARINE_JSON_MAP_UNITS) {
        freeWipedText(valueCopy);
        return;
    }
    keyCopy = newMem(Key);
    if (keyCopy == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        freeWipedText(valueCopy);
        return;
    }
    unit = &inputTolvarineJson->units[inputTolvarineJson->unitCount];
    *unit = TolvarineJsonUnit{};
    unit->key = keyCopy;
    unit->value = valueCopy;
    inputTolvarineJson->unitCount++;
    insertLastUnit(inputTolvarineJson);
}

void addTolvarineJsonMapUnit(TolvarineJsonMap *inputTolvarineJson, const char *Key, int Value)
{
    char number[64];
    // "%d" without printf's machinery: every answer carries one such code.
    std::to_chars_result end = std::to_chars(number, number + sizeof number - 1, Value);

    *end.ptr = '\0';
    addTolvarineJsonMapUnit(inputTolvarineJson, Key, number);
}

char *BinarySearchTolvarineJsonMap(const TolvarineJsonMap *inputTolvarineJson, TolvarineJsonUnit searchUnit,
                                   int low, int high)
{
    const TolvarineJsonUnit *unit = nullptr;
    char *copy = nullptr;

    if (inputTolvarineJson == nullptr || searchUnit.key == nullptr)
        return nullptr;
    unit = findUnit(inputTolvarineJson, searchUnit.key, "", low, high);
    if (unit == nullptr)
        return nullptr;
    if (unit->value != nullptr) {
        copy = newMem(unit->value);
    } else if (unit->binaryValue != nullptr) {
        if (unit->binaryLength >= INT_MAX)
            copy = nullptr;
        else
            copy = copyRange(reinterpret_cast<const char *>(unit->binaryValue),
                             static_cast<size_t>(unit->binaryLength));
    } else {
        return nullptr;
    }
    if (copy == nullptr)
        printMemoryFail(kUnit, __LINE__);
    return copy;
}

int compareTolvarineJsonUnit(const void *left, const void *right)
{
    const char *a = static_cast<const TolvarineJsonUnit *>(left)->key;
    const char *b = static_cast<const TolvarineJsonUnit *>(right)->key;
    int order = 0;

    if (a == nullptr || b == nullptr)
        return a == b ? 0 : (a == nullptr ? -1 : 1);
    order = compareKeyParts(a, b, "");
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Opens a value the page encrypted under the share secret; null when the
// secret is missing or too short, or the value does not decrypt. isShown
// prints the map and "find key: " first; the display itself passes false.
// *plainLength receives the opened text's length (it may hold zeros).
static char *decryptParameter(const TolvarineJsonMap *map, const char *hexValue, bool isShown,
                              size_t *plainLength)
{
    const TolvarineJsonUnit *secretUnit = nullptr;
    unsigned char *cipherBytes = nullptr;
    char *plainText = nullptr;
    uint64_t openedLength = 0;

    if (isShown) {
        showTolvarineJsonMap(map);
        printfColorLine("find key: ", SHARE_SECRET_KEY);
    }
    secretUnit = findUnit(map, SHARE_SECRET_KEY, "");
    // The key is the first 32 bytes of the secret text; a shorter one cannot
    // supply it and is never read past its end.
    if (secretUnit == nullptr || secretUnit->value == nullptr ||
        strnlen(secretUnit->value, SHARE_KEY_LENGTH) < SHARE_KEY_LENGTH)
        return nullptr;
    cipherBytes = HexDecode(hexValue);
    if (cipherBytes == nullptr)
        return nullptr;
    plainText = AES256_Decrypt_CBC(cipherBytes, strlen(hexValue) / 2,
                                   reinterpret_cast<const unsigned char *>(secretUnit->value),
                                   kParameterIV.bytes, &openedLength);
    free(cipherBytes);
    *plainLength = static_cast<size_t>(openedLength);
    return plainText;
}

// fixParameter without the argument checks; isShown as for decryptParameter.
static char *applyFlags(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey,
                        const char *inputValue, bool isShown)
{
    char *transformed = nullptr;
    size_t transformedLength = 0; // decoded and opened texts may hold zeros
    char *result = nullptr;

    // All four flag keys of inputKey begin with inputKey + "_Tolvarine"; most
    // maps have none, and one look spares the four lookups.
    if (!hasKeyStartingWith(inputTolvarineJson, inputKey, "_Tolvarine")) {
        // No flag applies.
    } else if (isFlagOn(inputTolvarineJson, inputKey, "_TolvarineEncryptFlag")) {
        transformed = decryptParameter(inputTolvarineJson, inputValue, isShown, &transformedLength);
        if (transformed == nullptr)
            printMemoryFail(kUnit, __LINE__);
    } else if (isFlagOn(inputTolvarineJson, inputKey, "_TolvarineFlag")) {
        transformed = replace(inputValue, "*", "\\");
        if (transformed == nullptr)
            printMemoryFail(kUnit, __LINE__);
        else
            transformedLength = strlen(transformed);
    } else if (isFlagOn(inputTolvarineJson, inputKey, "_TolvarineSlashFlag")) {
        transformed = replace(inputValue, "==TolvarineSlash==", "\\");
        if (transformed == nullptr)
            printMemoryFail(kUnit, __LINE__);
        else
            transformedLength = strlen(transformed);
    } else if (isFlagOn(inputTolvarineJson, inputKey, "_TolvarineBase64Flag")) {
        transformed = Base64DecodeSized(inputValue, &transformedLength);
        if (transformed == nullptr)
            printMemoryFail(kUnit, __LINE__);
    }
    if (transformed != nullptr) {
        result = replace(transformed, "\\\"", "\"");
        freeWiped(transformed, transformedLength);
        if (result != nullptr)
            return result;
        printMemoryFail(kUnit, __LINE__);
    }
    result = newMem(inputValue);
    if (result == nullptr)
        printMemoryFail(kUnit, __LINE__);
    return result;
}

char *fixParameter(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey, const char *inputValue)
{
    if (inputTolvarineJson == nullptr) {
        printNullParameter("inputTolvarineJson", kUnit, __LINE__);
        return nullptr;
    }
    if (inputKey == nullptr) {
        printNullParameter("inputKey", kUnit, __LINE__);
        return nullptr;
    }
    if (inputValue == nullptr) {
        printNullParameter("inputValue", kUnit, __LINE__);
        return nullptr;
    }
    return applyFlags(inputTolvarineJson, inputKey, inputValue, true);
}

// The processed value of inputKey, or null when it is missing, an argument
// is null (after the warning) or memory runs out.
static char *getProcessedValue(const TolvarineJsonMap *map, const char *key)
{
    TolvarineJsonUnit search{};
    const TolvarineJsonUnit *unit = nullptr;
    char *raw = nullptr;
    char *processed = nullptr;

    if (map == nullptr) {
        printNullParameter("inputTolvarineJson", kUnit, __LINE__);
        return nullptr;
    }
    if (key == nullptr) {
        printNullParameter("inputKey", kUnit, __LINE__);
        return nullptr;
    }
    // A text value is processed where it stands: the copy that the lookup
    // would hand out first is not needed. Binary values go the long way.
    unit = findUnit(map, key, "", 0, map->unitCount - 1);
    if (unit != nullptr && unit->value != nullptr)
        return applyFlags(map, key, unit->value, true);
    search.key = const_cast<char *>(key);
    raw = BinarySearchTolvarineJsonMap(map, search, 0, map->unitCount - 1);
    if (raw == nullptr)
        return nullptr;
    processed = fixParameter(map, key, raw);
    // The copy is a binary value's (a text value was processed above): its
    // bytes may hold zeros, and all binaryLength of them are wiped.
    freeWiped(raw, static_cast<size_t>(unit->binaryLength));
    return processed;
}

// Reads "true"/"false" (case ignored) as 1/0, otherwise the leading decimal
// integer as strtoll does: clamped to the 64-bit range, 0 without digits.
static int64_t readNumber(const char *text)
{
    if (strcasecmp(text, "true") == 0)
        return 1;
    if (strcasecmp(text, "false") == 0)
        return 0;
    return static_cast<int64_t>(strtoll(text, nullptr, 10));
}

char *getTolvarineJsonCharType(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey)
{
    return getProcessedValue(inputTolvarineJson, inputKey);
}

void copyTolvarineJsonText(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey, char *buffer,
                           uint32_t size)
{
    if (inputTolvarineJson != nullptr && inputKey != nullptr) {
        const TolvarineJsonUnit *unit = findUnit(inputTolvarineJson, inputKey, "");
        if (unit != nullptr && unit->value != nullptr &&
            !hasKeyStartingWith(inputTolvarineJson, inputKey, "_Tolvarine")) {
            ArrayCopy(buffer, size, unit->value);
            return;
        }
    }
    ArrayCopyFree(buffer, size, getTolvarineJsonCharType(inputTolvarineJson, inputKey));
}

int64_t getTolvarineJsonLongType(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey)
{
    char *text = getProcessedValue(inputTolvarineJson, inputKey);
    int64_t number = 0;

    if (text == nullptr)
        return 0;
    number = readNumber(text);
    freeWipedText(text);
    return number;
}

int getTolvarineJsonIntType(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey)
{
    int64_t number = getTolvarineJsonLongType(inputTolvarineJson, inputKey);

    return static_cast<int>(std::clamp<int64_t>(number, INT_MIN, INT_MAX));
}

bool getTolvarineJsonBoolType(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey)
{
    char *text = getProcessedValue(inputTolvarineJson, inputKey);
    bool isTrue = false;

    if (text == nullptr)
        return false;
    isTrue = strcasecmp(text, "true") == 0;
    freeWipedText(text);
    return isTrue;
}

// Length of text written as the inside of a JSON string: '"' and '\' take a
// backslash, bytes below 0x20 a short escape or \u00XX.
static size_t escapedLength(const char *text)
{
    size_t length = 0;

    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
        if (*p == '"' || *p == '\\' || *p == '\b' || *p == '\f' || *p == '\n' || *p == '\r' || *p == '\t')
            length += 2;
        else if (*p < 0x20)
            length += 6;
        else
            length += 1;
    }
    return length;
}

static char *writeEscaped(char *out, const char *text)
{
    static const char hexDigits[] = "0123456789abcdef";

    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; p++) {
        char shortEscape = '\0';
        switch (*p) {
        case '"':
            shortEscape = '"';
            break;
        case '\\':
            shortEscape = '\\';
            break;
        case '\b':
            shortEscape = 'b';
            break;
        case '\f':
            shortEscape = 'f';
            break;
        case '\n':
            shortEscape = 'n';
            break;
        case '\r':
            shortEscape = 'r';
            break;
        case '\t':
            shortEscape = 't';
            break;
        default:
            break;
        }
        if (shortEscape != '\0') {
            *out++ = '\\';
            *out++ = shortEscape;
        } else if (*p < 0x20) {
            memcpy(out, "\\u00", 4);
            out[4] = hexDigits[*p >> 4];
            out[5] = hexDigits[*p & 0x0F];
            out += 6;
        } else {
            *out++ = static_cast<char>(*p);
        }
    }
    return out;
}

char *getTolvarineMapString(const TolvarineJsonMap *inputTolvarineJson, bool isBase64)
{
    // Every piece is measured first, so the text is built in one block
    // without re-allocation; sizes are capped before they are summed.
    const size_t limit = INT_MAX;
    size_t total = 2; // "{}" or the opening brace and the closing one
    int units = 0;
    char *text = nullptr;
    char *out = nullptr;
    bool isFirst = true;

    if (inputTolvarineJson == nullptr) {
        printNullParameter("inputTolvarineJson", kUnit, __LINE__);
        return nullptr;
    }
    units = usedUnits(inputTolvarineJson);
    for (int i = 0; i < units; i++) {
        const TolvarineJsonUnit &unit = inputTolvarineJson->units[i];
        size_t keyLength = 0;
        size_t valueLength = 0;
        if (unit.value == nullptr || unit.key == nullptr)
            continue;
        keyLength = isBase64 ? strlen(unit.key) : escapedLength(unit.key);
        valueLength = isBase64 ? Base64encode_len(strlen(unit.value)) - 1 : escapedLength(unit.value);
        // ", " + quotes + ": " + quotes around the two texts.
        if (keyLength > limit || valueLength > limit || limit - total < keyLength + valueLength + 8) {
            printMemoryFail(kUnit, __LINE__);
            return nullptr;
        }
        total += keyLength + valueLength + 8;
    }
    text = static_cast<char *>(newMemSize(total + 1));
    if (text == nullptr) {
        printMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    out = text;
    for (int i = 0; i < units; i++) {
        const TolvarineJsonUnit &unit = inputTolvarineJson->units[i];
        if (unit.value == nullptr || unit.key == nullptr)
            continue;
        if (isFirst) {
            *out++ = '{';
            isFirst = false;
        } else {
            *out++ = ',';
            *out++ = ' ';
        }
        *out++ = '"';
        if (isBase64) {
            size_t keyLength = strlen(unit.key);
            memcpy(out, unit.key, keyLength);
            out += keyLength;
        } else {
            out = writeEscaped(out, unit.key);
        }
        memcpy(out, "\": \"", 4);
        out += 4;
        if (isBase64)
            out += _Base64encode(out, unit.value, strlen(unit.value)) - 1;
        else
            out = writeEscaped(out, unit.value);
        *out++ = '"';
    }
    if (isFirst)
        *out++ = '{';
    *out++ = '}';
    *out = '\0';
    return text;
}

// A text of one "*" per byte of value, or null when memory runs out.
static char *makeMask(const char *value)
{
    size_t length = strlen(value);
    char *mask = nullptr;

    if (length >= INT_MAX)
        return nullptr;
    mask = static_cast<char *>(newMemSize(length + 1));
    if (mask != nullptr)
        memset(mask, '*', length);
    return mask;
}

// Whether text begins with word (lower-case ASCII), ASCII case folded.
static bool beginsFolded(const char *text, const char *word)
{
    for (; *word != '\0'; text++, word++) {
        if (foldCase(static_cast<unsigned char>(*text)) != static_cast<unsigned char>(*word))
            return false;
    }
    return true;
}

// The secret names a display label holds, ASCII case folded, found in one
// pass (strcasestr's answers in the C locale, without the set-up that it
// makes on every call, which cost more than the search on these labels).
#define LABEL_NAMES_TOLVARINE 1 // "tolvarine"
#define LABEL_NAMES_SECRET 2    // "pin", "pw" or "pass"

static int labelNames(const char *label)
{
    int names = 0;

    for (const char *at = label; *at != '\0'; at++) {
        unsigned char c = foldCase(static_cast<unsigned char>(*at));
        if (c == 't' && beginsFolded(at, "tolvarine"))
            names |= LABEL_NAMES_TOLVARINE;
        else if (c == 'p' && (beginsFolded(at, "pin") || beginsFolded(at, "pw") || beginsFolded(at, "pass")))
            names |= LABEL_NAMES_SECRET;
    }
    return names;
}

// True when the map calls the value store. The dispatcher reads
// FunctionName through its flags, so the name is read so here too (without
// printing the map again); its raw text counts as well.
static bool isStoreCall(const TolvarineJsonMap *map)
{
    const TolvarineJsonUnit *functionUnit = findUnit(map, "FunctionName", "");
    char *name = nullptr;
    bool isStore = false;

    if (functionUnit == nullptr || functionUnit->value == nullptr)
        return false;
    if (strcasecmp(functionUnit->value, STORE_FUNCTION) == 0)
        return true;
    // Without a flag key the name is its raw text.
    if (!hasKeyStartingWith(map, "FunctionName", "_Tolvarine"))
        return false;
    // A name that cannot be read for want of memory masks rather than shows.
    name = applyFlags(map, "FunctionName", functionUnit->value, false);
    isStore = name == nullptr || strcasecmp(name, STORE_FUNCTION) == 0;
    freeWipedText(name);
    return isStore;
}

// Display labels up to this size, key + ": " + zero, live on the stack.
#define SHORT_LABEL_SIZE 128

static void freeLabel(char *label, const char *shortLabel)
{
    if (label != shortLabel)
        free(label);
}

void showTolvarineJsonMap(const TolvarineJsonMap *inputTolvarineJson)
{
    bool isSealedStore = false;
    bool mayHide = false;
    int units = 0;

    // Below the console's level (and with the file log off) nobody reads
    // the display: it is not made at all.
    if (!isLineWanted(CONSOLE_LEVEL_NONE))
        return;
    printfColorLine("= DISPLAY PARAMETER", " ===== start =====");
    if (inputTolvarineJson == nullptr) {
        printfColorLine("= DISPLAY PARAMETER", " ===== end =====");
        return;
    }
    // The store keeps its values sealed; they stay out of the log as well.
    isSealedStore = isStoreCall(inputTolvarineJson);
    // One look over the keys spares a hide-flag lookup per unit in the maps
    // that have no hide flag at all.
    mayHide = hasKeyEndingWith(inputTolvarineJson, "_TolvarineHide");
    units = usedUnits(inputTolvarineJson);
    for (int i = 0; i < units; i++) {
        const TolvarineJsonUnit &unit = inputTolvarineJson->units[i];
        size_t keyLength = unit.key != nullptr ? strlen(unit.key) : 0;
        char shortLabel[SHORT_LABEL_SIZE];
        char *label = shortLabel;
        char *mask = nullptr;
        bool isMasked = false;
        int names = 0;

        // Most keys are short: their label is built on the stack.
        if (keyLength + 3 > sizeof shortLabel &&
            (keyLength >= INT_MAX - 3 ||
             (label = static_cast<char *>(newMemSize(keyLength + 3))) == nullptr)) {
            printMemoryFail(kUnit, __LINE__);
            break;
        }
        if (keyLength > 0)
            memcpy(label, unit.key, keyLength);
        memcpy(label + keyLength, ": ", 3);
        if (unit.value == nullptr) {
            printfColorLine(label, unit.binaryValue != nullptr ? "[binary_value]" : "[empty]");
            freeLabel(label, shortLabel);
            continue;
        }
        // The label's lower-cased text decides; its ": " never matches.
        names = labelNames(label);
        if ((names & LABEL_NAMES_TOLVARINE) != 0)
            isMasked = isSameKey(unit.key, SHARE_SECRET_KEY);
        else if ((names & LABEL_NAMES_SECRET) != 0)
            isMasked = true;
        else
            // The hide flag is read raw: flag processing of an encrypted
            // value prints the map, which would read the flag again.
            isMasked = (mayHide && isFlagOn(inputTolvarineJson, unit.key, "_TolvarineHide")) ||
                       (isSealedStore && isSameKey(unit.key, "value"));
        if (!isMasked) {
            printfColorLine(label, unit.value);
            freeLabel(label, shortLabel);
            continue;
        }
        mask = makeMask(unit.value);
        if (mask == nullptr) {
            printMemoryFail(kUnit, __LINE__);
            freeLabel(label, shortLabel);
            break;
        }
        printfColorLine(label, mask);
        free(mask);
        freeLabel(label, shortLabel);
    }
    printfColorLine("= DISPLAY PARAMETER", " ===== end =====");
}

void freeTolvarineJsonMap(TolvarineJsonMap *inputTolvarineJson)
{
    int units = 0;

    if (inputTolvarineJson == nullptr)
        return;
    units = usedUnits(inputTolvarineJson);
    for (int i = 0; i < units; i++)
        releaseUnit(&inputTolvarineJson->units[i]);
    freeWipedText(inputTolvarineJson->jsonText);
    free(inputTolvarineJson);
}
