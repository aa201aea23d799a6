// Status lines (standard output on /dev/null, file log off) and the session
// id generator.
#include <stdlib.h>
#include <string.h>

#include <benchmark/benchmark.h>

#include "bench/BenchSupport.h"
#include "util/Tool.h"

static void BM_StatusLineText(benchmark::State &state)
{
    StdoutToNull quiet;

    for (auto _ : state)
        printfColorLine("Host: ", "localhost:56306");
}
BENCHMARK(BM_StatusLineText);

static void BM_StatusLineInteger(benchmark::State &state)
{
    StdoutToNull quiet;

    for (auto _ : state)
        printfColorLine("Session index: ", 17);
}
BENCHMARK(BM_StatusLineInteger);

// As within a request: lines gathered in the thread's batch, written
// together every 25 lines (a request's worth).
static void BM_StatusLineBatched(benchmark::State &state)
{
    StdoutToNull quiet;
    int count = 0;

    beginLineBatch();
    for (auto _ : state) {
        printfColorLine("Host: ", "localhost:56306");
        if (++count == 25) {
            flushLineBatch();
            count = 0;
        }
    }
    endLineBatch();
}
BENCHMARK(BM_StatusLineBatched);

// Six threads print at once, as the six listeners do.
static void BM_StatusLineThreads(benchmark::State &state)
{
    static StdoutToNull *quiet = nullptr;

    if (state.thread_index() == 0)
        quiet = new StdoutToNull();
    for (auto _ : state)
        printfColorWarningLine("Mini server version: ", "1.0.0.0");
    if (state.thread_index() == 0) {
        delete quiet;
        quiet = nullptr;
    }
}
BENCHMARK(BM_StatusLineThreads)->Threads(6)->UseRealTime();

static void BM_GenUUID(benchmark::State &state)
{
    for (auto _ : state) {
        char *id = genUUID();
        if (id == nullptr || strlen(id) != 12) {
            free(id);
            state.SkipWithError("no session id");
            break;
        }
        free(id);
    }
}
BENCHMARK(BM_GenUUID);
