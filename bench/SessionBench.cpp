// checkVersion, and the dispatcher alone (no HTTP): an echo on a live session
// and a new session with the sample adapter followed by its release.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench/BenchSupport.h"
#include "format/Json.h"
#include "session/CheckVersion.h"
#include "session/TolvarinePathTable.h"
#include "session/TolvarineSession.h"

static void BM_CheckVersion(benchmark::State &state)
{
    for (auto _ : state) {
        if (checkVersion("1.0.0.0", TOLVARINE_VERSION) != -1) {
            state.SkipWithError("checkVersion gave another order");
            break;
        }
    }
}
BENCHMARK(BM_CheckVersion);

// A path id looked up in a table that holds the most registered rows: the
// last one registered, and one that no row has (the whole search of a page
// that names an unknown adapter). Built-in rows are tried first, so the
// registered index adds its search to the 28 compares.
static void BM_PathTableSearchRegistered(benchmark::State &state)
{
    static bool isFilled = false;
    char last[TOLVARINE_PATH_ID_SIZE];
    snprintf(last, sizeof(last), "C0FFEE%026X", TOLVARINE_PATH_REGISTERED_MAX);
    if (!isFilled) {
        TolvarineQueue_clearRegisteredRows();
        for (int i = 1; i <= TOLVARINE_PATH_REGISTERED_MAX; i++) {
            TolvarinePathEntry entry;
            snprintf(entry.pathId, sizeof(entry.pathId), "C0FFEE%026X", i);
            snprintf(entry.libDir, sizeof(entry.libDir), "Many");
            snprintf(entry.comName, sizeof(entry.comName), "KTMany%dAdapter", i);
            TolvarineQueue_addPathRow(&entry, nullptr);
        }
        isFilled = true;
    }
    const char *pathId = state.range(0) == 0 ? last : "C0FFEE0000000000000000000000FFFF";
    char libDir[64];
    char comName[64];
    for (auto _ : state) {
        int found = TolvarineSession_searchPathTable(pathId, libDir, comName);
        benchmark::DoNotOptimize(found);
        if (found != (state.range(0) == 0 ? 1 : 0)) {
            state.SkipWithError("the registered rows are not as filled");
            break;
        }
    }
}
BENCHMARK(BM_PathTableSearchRegistered)->Arg(0)->Arg(1);

// The text value of key in map, or null.
static const char *unitValue(const TolvarineJsonMap *map, const char *key)
{
    for (int i = 0; map != nullptr && i < map->unitCount; i++) {
        if (map->units[i].key != nullptr && strcmp(map->units[i].key, key) == 0)
            return map->units[i].value;
    }
    return nullptr;
}

// Opens the dispatcher once per process over a private copy folder, with the
// adapters of this build.
static bool openDispatcher()
{
    static int state = 0; // 0 not tried, 1 open, -1 failed

    if (state == 0) {
        std::string copyDir = makeBenchDir();
        state = -1;
        if (!copyDir.empty() && useBenchLogProfile(0, nullptr)) {
            StdoutToNull quiet;
            TolvarineSession_Init(copyDir.c_str(), TOLVARINE_BIN_DIR);
            state = 1;
        }
    }
    return state == 1;
}

// One request through the dispatcher; returns the result map (caller frees).
static TolvarineJsonMap *dispatch(const std::string &json)
{
    TolvarineJsonMap *request = getTolvarineJsonMap(json.c_str());
    TolvarineJsonMap *result = nullptr;

    if (request == nullptr)
        return nullptr;
    result = TolvarineSession_Process(request, "https://localhost");
    freeTolvarineJsonMap(request);
    return result;
}

static const char kNewEcho[] =
    "{\"FunctionName\": \"TolvarineEcho\", \"PathID\": \"B9A2A7E26A8B8ECD659F271C9E2C88BC\", "
    "\"minServerVersion\": \"1.0.0.0\"}";

// A new session's id, or the empty text when it could not be opened.
static std::string openSession()
{
    TolvarineJsonMap *result = dispatch(kNewEcho);
    const char *sessionId = unitValue(result, "SessionID");
    const char *code = unitValue(result, "result");
    std::string id = sessionId != nullptr && code != nullptr && strcmp(code, "0") == 0 ? sessionId : "";

    freeTolvarineJsonMap(result);
    return id;
}

static void BM_DispatchEchoLiveSession(benchmark::State &state)
{
    StdoutToNull quiet;
    std::string sessionId;
    TolvarineJsonMap *request = nullptr;

    if (!openDispatcher() || (sessionId = openSession()).empty()) {
        state.SkipWithError("no session with the sample adapter");
        return;
    }
    request = getTolvarineJsonMap(typicalRequestJson(sessionId.c_str()).c_str());
    for (auto _ : state) {
        TolvarineJsonMap *result = TolvarineSession_Process(request, "https://localhost");
        const char *code = unitValue(result, "result");
        bool isEcho = code != nullptr && strcmp(code, "0") == 0 && unitValue(result, "SessionID") == nullptr;
        freeTolvarineJsonMap(result);
        if (!isEcho) {
            state.SkipWithError("the echo was not answered by the live session");
            break;
        }
    }
    freeTolvarineJsonMap(request);
    freeTolvarineJsonMap(
        dispatch("{\"FunctionName\": \"TolvarineRelease\", \"SessionId\": \"" + sessionId + "\"}"));
}
BENCHMARK(BM_DispatchEchoLiveSession);

// Copy, load, origin check, version query and checks, then the release that
// closes the library and deletes the copy.
static void BM_DispatchNewSessionAndRelease(benchmark::State &state)
{
    StdoutToNull quiet;

    if (!openDispatcher()) {
        state.SkipWithError("the dispatcher did not open");
        return;
    }
    for (auto _ : state) {
        std::string sessionId = openSession();
        TolvarineJsonMap *result = nullptr;
        if (sessionId.empty()) {
            state.SkipWithError("no session with the sample adapter");
            break;
        }
        result = dispatch("{\"FunctionName\": \"TolvarineRelease\", \"SessionId\": \"" + sessionId + "\"}");
        bool isReleased = result != nullptr && result->unitCount == 0;
        freeTolvarineJsonMap(result);
        if (!isReleased) {
            state.SkipWithError("the release was not answered with an empty map");
            break;
        }
    }
}
BENCHMARK(BM_DispatchNewSessionAndRelease)->Unit(benchmark::kMicrosecond);
