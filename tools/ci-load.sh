#!/usr/bin/env bash
# ci-load.sh: the load and soak run of the CI, against the whole service of
# a finished build (make test builds everything it needs).
#
# 1. Soak: the service in private namespaces (its own loopback and /tmp),
#    driven on all six listeners by bench's tolvarine-load for
#    TOLVARINE_LOAD_SECONDS (default 30) after a 3-second warm-up, with
#    many keep-alive connections and the full mix: echo on live sessions,
#    new sessions with their release, value-store set/get, GET, a foreign
#    Host, broken Base64 and preflights. Passes when every answer is the
#    expected one, the service is alive, its RSS grew less than 10 % from
#    the warm-up to the end, and SIGTERM ends it cleanly (final routine,
#    listeners released, exit status 0).
# 2. Leaks: the service under valgrind's memcheck, a bounded scripted mix
#    (TOLVARINE_LEAK_REQUESTS, default 2000 requests), then SIGTERM so that
#    the final routine releases every session. Passes when memcheck reports
#    no error and no definitely lost block. Skipped when valgrind is not
#    installed.
#
# Environment: TOLVARINE_BIN_DIR (default build/bin of the checkout).
# Skips (exit 0, with a message) when not root or without namespaces.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${TOLVARINE_BIN_DIR:-$root/build/bin}
seconds=${TOLVARINE_LOAD_SECONDS:-30}
leakRequests=${TOLVARINE_LEAK_REQUESTS:-2000}
ports=(56306 56316 56336)

bin=$(cd "$bin" 2>/dev/null && pwd) || { echo "ci-load: no bin folder at ${TOLVARINE_BIN_DIR:-$root/build/bin}" >&2; exit 1; }
for file in tolvarine tolvarine-load KT/KTSampleAdapter.so; do
    [ -e "$bin/$file" ] || { echo "ci-load: missing $bin/$file (build first)" >&2; exit 1; }
done
export TOLVARINE_BIN_DIR=$bin

SERVICE_ENV_KEEP="$root $bin"
# shellcheck source=bench/service-env.sh
source "$root/bench/service-env.sh"
service_env_enter "${BASH_SOURCE[0]}" "$@"

work=$(mktemp -d /tmp/ci-load.XXXXXX)
failed=0
started=$SECONDS

fail() {
    echo "ci-load: FAIL: $*" >&2
    failed=1
}

# --- 1. soak ---------------------------------------------------------------

echo "ci-load: soak, ${seconds} s of mixed load on all six listeners"
# The service prints some twenty lines a request: keep only the last ones.
SERVICE_LOG_LINES=3000 service_start soak "$work/service.log" -- "$bin/tolvarine"
if service_wait_ready soak 30 "${ports[@]}"; then
    "$bin/tolvarine-load" --mode mix --connections 24 --threads 4 --warmup 3 --seconds "$seconds" \
        --ca "$(service_ca_path)" --pid "$SERVICE_PID_soak" --max-rss-growth 10 \
        >"$work/soak.out" 2>&1
    rc=$?
    cat "$work/soak.out"
    [ $rc -eq 0 ] || fail "the soak run did not pass (see above)"
else
    fail "the service did not start listening"
fi
service_stop soak 20
# The tail process writes the log once the service's output closes.
sleep 0.5
if [ "$SERVICE_STOPPED_CLEANLY" -ne 1 ] || [ "$SERVICE_STATUS" -ne 0 ]; then
    fail "SIGTERM did not end the service cleanly (status $SERVICE_STATUS)"
elif ! grep -q "Ready to suicide" "$work/service.log" || ! grep -q "terminated\." "$work/service.log"; then
    fail "the service ended without its final routine"
fi
if [ $failed -ne 0 ]; then
    echo "--- last lines of the service's output ---" >&2
    tail -n 40 "$work/service.log" | sed 's/\x1b\[[0-9;]*m//g' >&2
fi

# --- 2. leaks under memcheck -------------------------------------------------

if command -v valgrind >/dev/null; then
    echo "ci-load: memcheck, ${leakRequests} mixed requests, then SIGTERM"
    service_start leak "$work/leak-service.log" -- valgrind --tool=memcheck --leak-check=full \
        --show-leak-kinds=definite --errors-for-leak-kinds=definite --error-exitcode=99 \
        --num-callers=30 --log-file="$work/memcheck.log" -- "$bin/tolvarine"
    if service_wait_ready leak 180 "${ports[@]}"; then
        "$bin/tolvarine-load" --mode mix --connections 12 --threads 2 --live-sessions 8 --warmup 0 \
            --seconds 120 --requests "$leakRequests" --ca "$(service_ca_path)" \
            --pid "$SERVICE_PID_leak" >"$work/leak.out" 2>&1
        rc=$?
        grep -E "^(measured|new session|warm-up|unexpected|FAIL)" "$work/leak.out"
        [ $rc -eq 0 ] || { cat "$work/leak.out"; fail "the run under memcheck did not pass"; }
    else
        fail "the service did not start listening under memcheck"
    fi
    service_stop leak 180
    grep -E "definitely lost|ERROR SUMMARY" "$work/memcheck.log" | sed 's/^==[0-9]*== */memcheck: /'
    if [ "$SERVICE_STOPPED_CLEANLY" -ne 1 ]; then
        fail "the service under memcheck did not end on SIGTERM"
    elif [ "$SERVICE_STATUS" -ne 0 ] || ! grep -q "ERROR SUMMARY: 0 errors" "$work/memcheck.log"; then
        sed 's/^==[0-9]*== *//' "$work/memcheck.log" | tail -n 80 >&2
        fail "memcheck found errors or definitely lost blocks (exit status $SERVICE_STATUS)"
    fi
else
    echo "ci-load: skipped the memcheck run: valgrind is not installed"
fi

echo "ci-load: finished in $((SECONDS - started)) s"
[ $failed -eq 0 ] && echo "ci-load: PASS"
exit $failed
