// Json: the parameter map of a request or a result, parsed from JSON text,
// read through typed getters that apply the per-key flags, and written back as JSON.
//
// The two records below are a binary interface: adapters receive a map by
// address and read it in place, so this header is plain C up to the
// __cplusplus block, and the field order, widths and the 128-unit capacity
// never change. Every key, value, binary value, jsonText and the map record
// itself are C-heap blocks (calloc/free), owned by the map.
#ifndef TOLVARINE_FORMAT_JSON_H
#define TOLVARINE_FORMAT_JSON_H

#include <stdint.h>

#define TOLVARINE_JSON_MAP_UNITS 128

// One key/value pair: a text unit has `value`, a binary unit has
// `binaryValue` and `binaryLength`; `key` is always set in a unit in use.
typedef struct TolvarineJsonUnit {
    char *key;
    char *value;
    unsigned char *binaryValue;
    uint64_t binaryLength;
} TolvarineJsonUnit;

// Slots 0 to unitCount - 1 are in use, sorted by key with ASCII case
// ignored. jsonText is the private copy of the parsed text, null in a map
// built by adding units. An all-zero record is an empty map.
typedef struct TolvarineJsonMap {
    TolvarineJsonUnit units[TOLVARINE_JSON_MAP_UNITS];
    char *jsonText;
    int32_t unitCount;
} TolvarineJsonMap;

#ifdef __cplusplus

static_assert(sizeof(TolvarineJsonUnit) == 32, "adapters read units in place");
static_assert(sizeof(TolvarineJsonMap) == 4112, "adapters read maps in place");

// getTolvarineJsonMap: parses one JSON object into a new map.
//   inputJsonStr  the JSON text, read only; null prints the null-parameter
//                 warning for "inputJsonStr" and returns null.
// Returns a new map (caller releases it with freeTolvarineJsonMap), or null.
// Members are paired from the end of the token list; each value is passed
// through Base64DecodeFix; units are sorted stably, so among equal keys the
// last member of the text comes first and wins a lookup. A text the
// tokeniser rejects, or with fewer than 2 tokens, prints the error lines
// "jsmn parse error" and "Error json: " with the text's length only, and
// returns null. Out of memory: prints the memory-failure lines, frees all it
// built and returns null.
TolvarineJsonMap *getTolvarineJsonMap(const char *inputJsonStr);

// addTolvarineJsonMapUnit: sets Key to a copy of Value.
//   inputTolvarineJson  null prints the null-parameter warning; no change.
//   Key                 null prints the null-parameter warning for "Key".
//   Value               may be null: the unit then has no text value.
// A unit whose key equals Key (case ignored) gets the new value and keeps
// its own key's letter case. Otherwise a new unit is appended and the map
// re-sorted; a full map (128 units) ignores the add. Out of memory prints
// the memory-failure lines and leaves the map as it was.
void addTolvarineJsonMapUnit(TolvarineJsonMap *inputTolvarineJson, const char *Key, const char *Value);

// addTolvarineJsonMapUnit: as above with Value written as decimal text ("%d").
void addTolvarineJsonMapUnit(TolvarineJsonMap *inputTolvarineJson, const char *Key, int Value);

// BinarySearchTolvarineJsonMap: looks searchUnit.key up (case ignored) in
// units low to high; callers pass 0 and unitCount - 1. No flag processing.
// Returns a new copy of the found unit's text value, or for a binary unit a
// new block of binaryLength bytes (plus one zero byte) holding its bytes;
// the caller frees it with free(). Returns null, silently, when nothing is
// found, the unit has no value, the map or key is null, or memory runs out
// (then after the memory-failure lines). Among equal keys it returns the
// first unit of the run.
char *BinarySearchTolvarineJsonMap(const TolvarineJsonMap *inputTolvarineJson, TolvarineJsonUnit searchUnit,
                                   int low, int high);

// compareTolvarineJsonUnit: orders two units (each a const TolvarineJsonUnit
// *, qsort style) by key with ASCII upper case folded to lower case.
// Returns -1, 0 or 1. A null key orders before every other key.
int compareTolvarineJsonUnit(const void *left, const void *right);

// fixParameter: applies the flags of inputKey to inputValue, the value a
// lookup of inputKey returned. Only the first flag that is on applies, in
// the order "_TolvarineEncryptFlag", "_TolvarineFlag",
// "_TolvarineSlashFlag", "_TolvarineBase64Flag" (each looked up raw as
// inputKey + suffix, on when "true" with case ignored); a result made by a
// transformation has every backslash-quote pair turned into a quote.
// Returns a new text (caller frees with free()): the processed value, or a
// copy of inputValue when no flag applied or the transformation failed.
// Null arguments print the null-parameter warning and return null.
// The encrypt flag prints the map and "find key: " first; a missing or
// short share secret or a failed decryption prints the memory-failure lines.
char *fixParameter(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey, const char *inputValue);

// getTolvarineJsonCharType: the value of inputKey after flag processing.
// Returns a new text (caller frees with free()), or null for a missing key,
// a null argument (after the null-parameter warning) or exhausted memory.
char *getTolvarineJsonCharType(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey);

// copyTolvarineJsonText: the value of inputKey after flag processing,
// copied into buffer (size bytes; a longer value is cut, the copy always
// ends in a zero): the same as ArrayCopyFree(buffer, size,
// getTolvarineJsonCharType(...)), without the heap copy when no flag applies.
// A missing key or a null argument (after the getter's warning) leaves
// buffer as it was.
void copyTolvarineJsonText(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey, char *buffer,
                           uint32_t size);

// getTolvarineJsonLongType: 1 for "true", 0 for "false" (case ignored),
// otherwise the leading decimal integer of the processed value (0 if none,
// clamped to the 64-bit range). 0 for a missing key or a null argument.
int64_t getTolvarineJsonLongType(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey);

// getTolvarineJsonIntType: as getTolvarineJsonLongType, narrowed to 32 bits
// (clamped to the int range).
int getTolvarineJsonIntType(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey);

// getTolvarineJsonBoolType: true exactly when the processed value is "true"
// with case ignored; false for a missing key or a null argument.
bool getTolvarineJsonBoolType(const TolvarineJsonMap *inputTolvarineJson, const char *inputKey);

// getTolvarineMapString: writes the text units in index order as
// {"key": "value", "key2": "value2"}; binary units are skipped; a map
// without text units is {}. With isBase64 every value is Base64 text; without
// it keys and values are written with '"', '\' and bytes below 0x20 escaped.
// Returns a new text (caller frees with free()); null for a null map (after
// the null-parameter warning) or exhausted memory (after the memory-failure
// lines).
char *getTolvarineMapString(const TolvarineJsonMap *inputTolvarineJson, bool isBase64);

// showTolvarineJsonMap: prints the map as normal status lines between
// "= DISPLAY PARAMETER" " ===== start =====" and " ===== end =====", one
// line per unit labelled "key: ". Values of "Tolvarine_share_secret", of
// keys holding "pin", "pw" or "pass", of keys whose "_TolvarineHide" flag
// is on, and "value" in a setTolvarineValue request (FunctionName read raw
// or through its flags, as the dispatcher reads it) print as one "*" per
// byte. A null map prints only the start and end lines. Prints nothing at
// all when lines of the thread's level go nowhere (isLineWanted).
void showTolvarineJsonMap(const TolvarineJsonMap *inputTolvarineJson);

// freeTolvarineJsonMap: wipes and frees every key, value, binary value and
// jsonText of the map, then the map record itself. A null map does nothing.
void freeTolvarineJsonMap(TolvarineJsonMap *inputTolvarineJson);

#endif // __cplusplus

#endif // TOLVARINE_FORMAT_JSON_H
