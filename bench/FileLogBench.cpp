// Status lines with the file log switched on at level 5, so that every line
// is also written to the dated log file (standard output on /dev/null).
// Its own program: once on, the file log stays on for the process.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/BenchSupport.h"
#include "util/Tool.h"

static void BM_StatusLineFileLog(benchmark::State &state)
{
    static int isOn = -1;
    StdoutToNull quiet;

    if (isOn < 0)
        isOn = useBenchLogProfile(5, nullptr) ? 1 : 0;
    if (isOn != 1) {
        state.SkipWithError("the file log did not switch on");
        return;
    }
    for (auto _ : state)
        printfColorLine("Host: ", "localhost:56306");
}
BENCHMARK(BM_StatusLineFileLog);
