// Base64 encoding and decoding, parsing a request into its parameter map,
// and writing a map back as JSON with Base64 values.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench/BenchSupport.h"
#include "format/Codec.h"
#include "format/Json.h"

static void BM_Base64Encode(benchmark::State &state)
{
    std::string text = letters(static_cast<size_t>(state.range(0)));
    // Each started group of three bytes becomes four characters: 16 bytes give 18 / 3 * 4 = 24,
    // and 1024 bytes give 342 * 4 = 1368.
    size_t expectedLength = (text.size() + 2) / 3 * 4;

    for (auto _ : state) {
        char *encoded = Base64Encode(text.c_str());
        // The length is a cheap check inside the timed loop; the content is proved by the decoding
        // benchmark, which compares the whole text.
        if (encoded == nullptr || strlen(encoded) != expectedLength) {
            free(encoded);
            state.SkipWithError("encoding gave another length");
            break;
        }
        free(encoded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(16)->Arg(1024)->Arg(64 * 1024);

static void BM_Base64Decode(benchmark::State &state)
{
    std::string text = letters(static_cast<size_t>(state.range(0)));
    // Encoded once, outside the timed loop, and freed after it whether or not the loop broke off.
    char *encoded = Base64Encode(text.c_str());

    if (encoded == nullptr) {
        state.SkipWithError("encoding failed");
        return;
    }
    for (auto _ : state) {
        char *decoded = Base64Decode(encoded);
        // The null test guards the comparison, which needs a real C string.
        if (decoded == nullptr || text != decoded) {
            free(decoded);
            state.SkipWithError("decoding gave another text");
            break;
        }
        free(decoded);
    }
    free(encoded);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(16)->Arg(1024)->Arg(64 * 1024);

// Parsing and freeing, as every request does once.
static void parseBenchmark(benchmark::State &state, const std::string &json, int unitCount)
{
    for (auto _ : state) {
        TolvarineJsonMap *map = getTolvarineJsonMap(json.c_str());
        // A wrong count means that members were lost or split, so the run stops instead of timing
        // a different amount of work. unitCount is read only once map is known not to be null.
        if (map == nullptr || map->unitCount != unitCount) {
            freeTolvarineJsonMap(map);
            state.SkipWithError("the map has another unit count");
            break;
        }
        freeTolvarineJsonMap(map);
    }
    // Bytes of JSON text read, punctuation and keys included, not just the values.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}

static void BM_ParseTypicalRequest(benchmark::State &state)
{
    // Six units: FunctionName, SessionId, PathID, minServerVersion, minLibVersion and
    // TolvarineMode. A member added to typicalRequestJson has to be counted here too.
    parseBenchmark(state, typicalRequestJson("Q7M2K9ZD_SID"), 6);
}
BENCHMARK(BM_ParseTypicalRequest);

static void BM_ParseFullRequest(benchmark::State &state)
{
    // FunctionName and 127 numbered keys fill the map to its limit, so this is the largest request
    // that can pass the count check.
    parseBenchmark(state, fullRequestJson(), TOLVARINE_JSON_MAP_UNITS);
}
BENCHMARK(BM_ParseFullRequest);

// The request display that the dispatcher prints for every request, masking
// rules included (standard output on /dev/null).
static void BM_ShowTypicalRequest(benchmark::State &state)
{
    // The JSON string is a temporary that ends with this statement, while the map is used until
    // the end of the function.
    TolvarineJsonMap *map = getTolvarineJsonMap(typicalRequestJson("Q7M2K9ZD_SID").c_str());
    StdoutToNull quiet;

    if (map == nullptr) {
        state.SkipWithError("no map to show");
        return;
    }
    for (auto _ : state)
        showTolvarineJsonMap(map);
    freeTolvarineJsonMap(map);
}
BENCHMARK(BM_ShowTypicalRequest);

// Takes over the map: it is freed here after the loop, also when the loop breaks off, so callers
// must not free or reuse it. A null map is reported as an error, which lets callers pass on a
// failed allocation or parse unchecked.
static void mapStringBenchmark(benchmark::State &state, TolvarineJsonMap *map)
{
    if (map == nullptr) {
        state.SkipWithError("no map to write");
        return;
    }
    for (auto _ : state) {
        char *text = getTolvarineMapString(map, true);
        // An answer is a JSON object, so its first character is enough to tell it from a failure
        // text.
        if (text == nullptr || text[0] != '{') {
            free(text);
            state.SkipWithError("writing the map failed");
            break;
        }
        benchmark::DoNotOptimize(text);
        free(text);
    }
    freeTolvarineJsonMap(map);
}

// The answer to an echo on a live session.
static void BM_MapStringEchoResult(benchmark::State &state)
{
    // calloc makes an empty map, with unitCount 0, which the calls below then fill.
    TolvarineJsonMap *map = static_cast<TolvarineJsonMap *>(calloc(1, sizeof(TolvarineJsonMap)));

    if (map != nullptr) {
        addTolvarineJsonMapUnit(map, "ServerVersion", TOLVARINE_VERSION);
        addTolvarineJsonMapUnit(map, "LibVersion", "1.2.0.0");
        addTolvarineJsonMapUnit(map, "InstallerVersion", TOLVARINE_VERSION "\n");
        addTolvarineJsonMapUnit(map, "result", 0);
    }
    mapStringBenchmark(state, map);
}
BENCHMARK(BM_MapStringEchoResult);

static void BM_MapStringFull(benchmark::State &state)
{
    // Parsing happens before the timed loop, so only the writing is measured.
    mapStringBenchmark(state, getTolvarineJsonMap(fullRequestJson().c_str()));
}
BENCHMARK(BM_MapStringFull);
