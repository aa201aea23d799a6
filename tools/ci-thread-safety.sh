#!/usr/bin/env bash
# ci-thread-safety.sh: builds the service, its libraries, tools and tests
# with Clang and -Wthread-safety -Werror, so that every field marked
# GUARDED_BY is touched only with its lock held and every function marked
# REQUIRES or EXCLUDES is called so (util/ThreadSafety.h). Compiles only:
# the tests run in the other steps. Fails on any warning.
#
# Settings (environment): THREAD_SAFETY_BUILD (build-clang),
# THREAD_SAFETY_JOBS (the number of cores), THREAD_SAFETY_CXX (clang++-14),
# THREAD_SAFETY_CC (clang-14).
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

build=${THREAD_SAFETY_BUILD:-build-clang}
jobs=${THREAD_SAFETY_JOBS:-$(nproc)}
cxx=${THREAD_SAFETY_CXX:-clang++-14}
cc=${THREAD_SAFETY_CC:-clang-14}

command -v "$cxx" >/dev/null || { echo "ci-thread-safety: $cxx is missing (tools/setup-deps.sh installs it)" >&2; exit 1; }
# Debug: nothing to optimise, the analysis runs in the front end.
CC=$cc CXX=$cxx cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror" -DCMAKE_C_FLAGS="-Werror" >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
echo "ci-thread-safety: $build built with -Wthread-safety -Werror ($((SECONDS - start)) s)"
