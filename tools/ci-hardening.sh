#!/usr/bin/env bash
# Hardening run of the CI, on top of `make test`:
#   1. the whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer
#      (LeakSanitizer included), in the allocation-fault build, so that the
#      allocation-failure sweeps of tests/alloc run there as well;
#   2. the allocation-failure paths the run took, against the sources;
#   3. every libFuzzer target for a bounded time (30 s), in parallel.
# Fails on any test failure, sanitizer report, leak or fuzz finding.
#
# Settings (environment): HARDENING_ASAN_BUILD (build-asan),
# HARDENING_FUZZ_BUILD (build-fuzz), HARDENING_FUZZ_SECONDS (30),
# HARDENING_JOBS (the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

asan=${HARDENING_ASAN_BUILD:-build-asan}
fuzz=${HARDENING_FUZZ_BUILD:-build-fuzz}
seconds=${HARDENING_FUZZ_SECONDS:-30}
jobs=${HARDENING_JOBS:-$(nproc)}

step() { echo "--- hardening: $* ($((SECONDS - start)) s)"; }

# Sanitizer reports end the program with an error, leaks included; UBSan
# prints where. The strstr check of ASan reads the whole haystack on every
# call, which makes one deliberately huge replace test quadratic: that test
# runs alone, without the check.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
slow='^Replace\.ResultBeyondTheBlockLimitIsRefused$'

step "ASan+UBSan build with allocation faults ($asan)"
cmake -S . -B "$asan" -DCMAKE_BUILD_TYPE=Debug -DTOLVARINE_SANITIZE=ON -DTOLVARINE_ALLOC_FAULTS=ON >/dev/null
cmake --build "$asan" -j "$jobs" >/dev/null

step "test suite under the sanitizers"
sites=$(pwd)/$asan/alloc-sites.txt
rm -f "$sites"
(cd "$asan" && TOLVARINE_ALLOC_SITES_FILE="$sites" \
   ctest -j "$jobs" --output-on-failure --timeout 600 -E "$slow")
(cd "$asan" && ASAN_OPTIONS="$ASAN_OPTIONS:intercept_strstr=0" TOLVARINE_ALLOC_SITES_FILE="$sites" \
   ctest --output-on-failure --timeout 600 -R "$slow")

step "allocation-failure paths taken"
# Reported, not enforced: some reports guard sizes of 2 GiB and more, which
# no test allocates.
if command -v python3 >/dev/null 2>&1; then
  python3 tests/alloc/alloc-coverage.py "$sites" || true
else
  echo "python3 is missing: no coverage report"
fi

step "fuzz targets, ${seconds} s each ($fuzz)"
CC=clang-14 CXX=clang++-14 cmake -S fuzz -B "$fuzz" >/dev/null
cmake --build "$fuzz" -j "$jobs" >/dev/null
FUZZ_BUILD="$fuzz" FUZZ_JOBS="$jobs" fuzz/run.sh "$seconds"

step "done"
