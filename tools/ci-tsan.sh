#!/usr/bin/env bash
# ci-tsan.sh: the ThreadSanitizer run of the CI.
#
# 1. Build: build-tsan with TOLVARINE_TSAN=ON (RelWithDebInfo), the whole
#    tree with its tests, the service, the adapter host and the load tool.
# 2. Tests: the suite's concurrency tests (the suites named in tests=
#    below) under ThreadSanitizer. The whole-service cases run the TSan
#    service too, so a report there ends it with status 66 and fails its
#    case. The pure units (texts, Base64, AES, the key table, ...) start no
#    threads and run in the ordinary suite only.
# 3. Load: the TSan service in private namespaces (its own loopback and
#    /tmp), driven on all six listeners by tolvarine-load's full mix for
#    TOLVARINE_TSAN_LOAD_SECONDS (default 60) after a 3-second warm-up,
#    once with the adapters in host processes ("Adapter Isolation" = 1)
#    and once in the service's own process (0). Passes when every answer is
#    the expected one, SIGTERM ends the service with status 0 and neither
#    the service nor the load tool printed a ThreadSanitizer report.
#
# Suppressions: tools/tsan-suppressions.txt, each explained there. Every
# step prints its time; the run's total is the last line.
#
# Environment: TOLVARINE_TSAN_BUILD (default build-tsan of the checkout),
# TOLVARINE_TSAN_JOBS (default the processor count). The load step skips
# (with a message) when not root or without namespaces.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=${TOLVARINE_TSAN_BUILD:-$root/build-tsan}
jobs=${TOLVARINE_TSAN_JOBS:-$(nproc)}
seconds=${TOLVARINE_TSAN_LOAD_SECONDS:-60}
ports=(56306 56316 56336)
suppressions=$root/tools/tsan-suppressions.txt
export TSAN_OPTIONS="suppressions=$suppressions second_deadlock_stack=1 exitcode=66 ${TSAN_OPTIONS:-}"

# The concurrency tests, by suite: the lock types, the request workers,
# the dispatcher (in process and with hosts), the value store, the
# listeners, the peer check and the request path, the adapter hosts and the
# whole service in both isolation modes, the console's batches, the
# rate-limited lines and the file log.
tests='^(CondVar|MutexLock|Workers|SessionTest|HostedSessionTest|SampleAdapterTest|ValueStore|ValueStoreInstance|Listener|StartDaemon|TolvarinePeer|RequestTest|RequestListeners|RequestWithoutTls|AdapterHostTest|ServiceTest|inprocess\.ServiceTest|LineBatch|LineLimitTest|KTLog)\.'

if [ -z "${SERVICE_ENV_INNER:-}" ]; then
    started=$(date +%s)
    echo "ci-tsan: build in $build"
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVARINE_TSAN=ON >/dev/null ||
        { echo "ci-tsan: FAIL: configure" >&2; exit 1; }
    cmake --build "$build" -j"$jobs" >"$build/ci-tsan-build.log" 2>&1 ||
        { tail -n 40 "$build/ci-tsan-build.log" >&2; echo "ci-tsan: FAIL: build" >&2; exit 1; }
    echo "ci-tsan: built in $(($(date +%s) - started)) s"

    step=$SECONDS
    (cd "$build" && ctest -j"$jobs" -R "$tests" --output-on-failure) >"$build/ci-tsan-tests.log" 2>&1
    rc=$?
    grep -E "tests passed|tests failed" "$build/ci-tsan-tests.log"
    if [ $rc -ne 0 ]; then
        grep -E -A3 "^(WARNING: ThreadSanitizer|SUMMARY: ThreadSanitizer)|\(Failed\)|\(Timeout\)" \
            "$build/ci-tsan-tests.log" | head -n 200 >&2
        echo "ci-tsan: FAIL: the concurrency tests under ThreadSanitizer (see $build/ci-tsan-tests.log)" >&2
        exit 1
    fi
    echo "ci-tsan: tests in $((SECONDS - step)) s"
    export CI_TSAN_STARTED=$started
fi

bin=$build/bin
for file in tolvarine tolvarine-adapter-host tolvarine-load KT/KTSampleAdapter.so; do
    [ -e "$bin/$file" ] || { echo "ci-tsan: missing $bin/$file" >&2; exit 1; }
done
SERVICE_ENV_KEEP="$root $build"
# shellcheck source=bench/service-env.sh
source "$root/bench/service-env.sh"
service_env_enter "${BASH_SOURCE[0]}" "$@"

work=$(mktemp -d /tmp/ci-tsan.XXXXXX)
failed=0

fail() {
    echo "ci-tsan: FAIL: $*" >&2
    failed=1
}

# load NAME ISOLATION: one load run against a fresh service.
load() {
    local name=$1 isolation=$2 step=$SECONDS log="$work/$1-service.log" pidvar="SERVICE_PID_$1"
    service_profile "Adapter Isolation=$isolation"
    echo "ci-tsan: load, ${seconds} s of mixed load, Adapter Isolation=$isolation"
    # The service prints some twenty lines a request: keep only the last
    # ones, and the reports apart (they go to standard error with the rest).
    SERVICE_LOG_LINES=4000 service_start "$name" "$log" -- env TSAN_OPTIONS="$TSAN_OPTIONS log_path=$work/$name-tsan" \
        "$bin/tolvarine"
    if service_wait_ready "$name" 60 "${ports[@]}"; then
        TSAN_OPTIONS="$TSAN_OPTIONS log_path=$work/$name-load-tsan" "$bin/tolvarine-load" --mode mix \
            --connections 24 --threads 4 --warmup 3 --seconds "$seconds" --ca "$(service_ca_path)" \
            --pid "${!pidvar}" >"$work/$name.out" 2>&1
        local rc=$?
        grep -E "^(measured|new session|warm-up|unexpected|FAIL|RESULT)" "$work/$name.out"
        [ $rc -eq 0 ] || { cat "$work/$name.out"; fail "the load run ($name) did not pass"; }
    else
        fail "the service ($name) did not start listening"
    fi
    service_stop "$name" 60
    sleep 0.5
    if [ "$SERVICE_STOPPED_CLEANLY" -ne 1 ] || [ "$SERVICE_STATUS" -ne 0 ]; then
        fail "SIGTERM did not end the service ($name) cleanly (status $SERVICE_STATUS)"
        tail -n 40 "$log" | sed 's/\x1b\[[0-9;]*m//g' >&2
    fi
    local reports
    reports=$(cat "$work/$name"-tsan.* "$work/$name"-load-tsan.* 2>/dev/null)
    if [ -n "$reports" ]; then
        printf '%s\n' "$reports" | head -n 300 >&2
        fail "ThreadSanitizer reports in the load run ($name)"
    fi
    rm -rf /tmp/KTTolvarine
    echo "ci-tsan: load ($name) in $((SECONDS - step)) s"
}

load hosts 1
load inprocess 0

echo "ci-tsan: finished in $(($(date +%s) - ${CI_TSAN_STARTED:-$(date +%s)})) s"
[ $failed -eq 0 ] && echo "ci-tsan: PASS"
exit $failed
