// Benchmarks of the user's identity at start-up: making a whole identity in
// an empty folder (first start) and loading one that is present (every
// later start: checks, two sealed keys opened, the listener checked).
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "keyprotect/Identity.h"
#include "keyprotect/IdentityMaker.h"

static const TolvarineIdentityTerms kTerms = {IDENTITY_CA_DAYS, IDENTITY_LISTENER_DAYS};

// A new scratch folder for the identity folders; "" when none can be made.
static std::string scratchFolder()
{
    char pattern[] = "/tmp/tolvarine-identity-bench-XXXXXX";
    return mkdtemp(pattern) != nullptr ? pattern : "";
}

// The identity's own lines go to /dev/null for the runs.
struct Quiet {
    int saved = dup(1);
    Quiet() { freopen("/dev/null", "w", stdout); }
    ~Quiet()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

static void BM_IdentityMake(benchmark::State &state)
{
    std::string scratch = scratchFolder();
    int made = 0;
    Quiet quiet;
    for (auto _ : state) {
        std::string folder = scratch + "/" + std::to_string(made++);
        TolvarineIdentity identity = {};
        if (!TolvarineIdentity_load(folder.c_str(), &kTerms, &identity) || !identity.isNew)
            state.SkipWithError("no identity made");
        TolvarineIdentity_clear(&identity);
    }
    std::filesystem::remove_all(scratch);
}
BENCHMARK(BM_IdentityMake)->Unit(benchmark::kMillisecond);

static void BM_IdentityLoadPresent(benchmark::State &state)
{
    std::string scratch = scratchFolder();
    std::string folder = scratch + "/tolvarine";
    Quiet quiet;
    TolvarineIdentity identity = {};
    TolvarineIdentity_load(folder.c_str(), &kTerms, &identity);
    TolvarineIdentity_clear(&identity);
    for (auto _ : state) {
        if (!TolvarineIdentity_load(folder.c_str(), &kTerms, &identity) || identity.isNew ||
            identity.isRenewed)
            state.SkipWithError("the identity was not reused");
        TolvarineIdentity_clear(&identity);
    }
    std::filesystem::remove_all(scratch);
}
BENCHMARK(BM_IdentityLoadPresent)->Unit(benchmark::kMillisecond);
