#!/usr/bin/env bash
# Runs every fuzz target of build-fuzz for a bounded time, several at once,
# and fails when any of them finds a crash, a leak or a failed check.
#
#   fuzz/run.sh [seconds per target] [targets...]
#
# Seconds default to 30; targets to all of them. FUZZ_BUILD (default
# build-fuzz), FUZZ_JOBS (default: the number of cores) and FUZZ_WORK
# (default build-fuzz/runs, kept between runs so the corpora grow) may be
# set. Each target reads its committed seeds (fuzz/corpus/<name>) and writes
# what it finds into its own work corpus only; a crash input is kept as
# <work>/<name>/crash-... and named at the end.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
build=${FUZZ_BUILD:-build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
work=${FUZZ_WORK:-$build/runs}
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(request codec aes ini checkurl pathtable pathregistry version dispatch frame)
fi

for name in "${targets[@]}"; do
  if [ ! -x "$build/bin/fuzz_$name" ]; then
    echo "fuzz: $build/bin/fuzz_$name is missing; build fuzz/ first" >&2
    exit 2
  fi
done

run_one() {
  local name=$1
  local dir=$work/$name
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$dir/")
  mkdir -p "$dir/corpus"
  if [ -f "fuzz/dict/$name.dict" ]; then
    args+=(-dict="fuzz/dict/$name.dict")
  fi
  "$build/bin/fuzz_$name" "${args[@]}" "$dir/corpus" "fuzz/corpus/$name" > "$dir/log" 2>&1
  local rc=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$')
  if [ $rc -eq 0 ]; then
    echo "fuzz_$name: ok, ${runs:-?} inputs in ${seconds}s"
  else
    echo "fuzz_$name: FAILED (exit $rc); log $dir/log"
    grep -E 'ERROR|SUMMARY|fuzz check failed' "$dir/log" | head -5 | sed 's/^/  /'
    ls "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* 2>/dev/null | sed 's/^/  input: /'
  fi
  return $rc
}

failed=0
running=0
pids=()
for name in "${targets[@]}"; do
  run_one "$name" &
  pids+=($!)
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ $running -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

if [ $failed -ne 0 ]; then
  echo "fuzz: a target failed" >&2
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a finding"
