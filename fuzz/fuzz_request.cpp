// fuzz_request: a request body as the request handler receives it: the
// "Parameter" field through Base64Decode and getTolvarineJsonMap, every
// getter on every key and on the keys the dispatcher reads, the display, and
// both serialisations. The plain serialisation must parse back into a map of
// as many units as it wrote.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "FuzzSupport.h"
#include "format/Codec.h"
#include "format/Json.h"

// Keys the dispatcher and the built-ins read, looked up whether or not the
// page sent them.
static const char *const kRequestKeys[] = {
    "SessionId",        "FunctionName",  "PathID",        "LibDir",        "ComName",
    "minServerVersion", "minLibVersion", "InstallerName", "TolvarineMode", "hide_result",
    "channel",          "domain_list",   "timeout",       "value",         "Tolvarine_share_secret",
};

static void readKey(const TolvarineJsonMap *map, const char *key)
{
    free(getTolvarineJsonCharType(map, key));
    (void)getTolvarineJsonLongType(map, key);
    (void)getTolvarineJsonIntType(map, key);
    (void)getTolvarineJsonBoolType(map, key);
}

static int countTextUnits(const TolvarineJsonMap *map)
{
    int count = 0;
    for (int i = 0; i < map->unitCount; i++) {
        if (map->units[i].key != nullptr && map->units[i].value != nullptr)
            count++;
    }
    return count;
}

// Runs one map through every reader and both writers.
static void exercise(const TolvarineJsonMap *map)
{
    fuzzCheck(map->unitCount >= 0 && map->unitCount <= TOLVARINE_JSON_MAP_UNITS, "unit count out of range");
    for (int i = 0; i < map->unitCount; i++) {
        fuzzCheck(map->units[i].key != nullptr, "a unit in use without a key");
        if (i > 0)
            fuzzCheck(compareTolvarineJsonUnit(&map->units[i - 1], &map->units[i]) <= 0,
                      "units out of order");
        readKey(map, map->units[i].key);
    }
    for (const char *key : kRequestKeys)
        readKey(map, key);
    showTolvarineJsonMap(map);

    char *encoded = getTolvarineMapString(map, true);
    fuzzCheck(encoded != nullptr, "no Base64 serialisation");
    free(encoded);

    char *plain = getTolvarineMapString(map, false);
    fuzzCheck(plain != nullptr, "no plain serialisation");
    int written = countTextUnits(map);
    TolvarineJsonMap *again = getTolvarineJsonMap(plain);
    if (written == 0) {
        // "{}" is a single token, which the parser refuses.
        fuzzCheck(again == nullptr && strcmp(plain, "{}") == 0, "an empty map is not written as {}");
    } else {
        fuzzCheck(again != nullptr, "the plain serialisation does not parse");
        fuzzCheck(again->unitCount == written, "the plain serialisation parses into another unit count");
    }
    freeTolvarineJsonMap(again);
    free(plain);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzQuietOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The body arrives as a text: it ends at its first zero byte.
    std::string body(reinterpret_cast<const char *>(data), size);
    char *decoded = Base64Decode(body.c_str());
    fuzzCheck(decoded != nullptr, "Base64Decode gave null");
    TolvarineJsonMap *map = getTolvarineJsonMap(decoded);
    if (map != nullptr)
        exercise(map);
    freeTolvarineJsonMap(map);
    free(decoded);

    // The same bytes as JSON text reach the parser with structures that
    // Base64 corpora rarely produce.
    map = getTolvarineJsonMap(body.c_str());
    if (map != nullptr)
        exercise(map);
    freeTolvarineJsonMap(map);
    return 0;
}
