#!/usr/bin/env bash
# callgrind-echo.sh: the instructions the service spends on one echo on a
# live session, counted by callgrind (user space, libraries included). The
# service runs under callgrind twice, once for SMALL and once for LARGE
# echoes at 6 connections (tolvarine-load --mode echo); the difference of
# the two totals divided by LARGE - SMALL is the figure, so start-up and
# shutdown cancel out. The echoes run in order, so the figure hardly moves
# from run to run; a change of a few tenths of a percent is noise.
#
#   bench/callgrind-echo.sh [SMALL [LARGE]]       (default 500 and 2500)
#
# Environment: TOLVARINE_BIN_DIR (default build/bin of the checkout);
# TOLVARINE_BENCH_LEVEL, the service's --log-level (default debug: every
# line, to /dev/null); TOLVARINE_BENCH_SHARE=1: the six connections echo on
# one shared session. Runs in private namespaces; needs root (skips
# otherwise) and valgrind.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${TOLVARINE_BIN_DIR:-$root/build/bin}
bin=$(cd "$bin" 2>/dev/null && pwd) || { echo "no bin folder at ${TOLVARINE_BIN_DIR:-$root/build/bin}" >&2; exit 1; }
small=${1:-500}
level=${TOLVARINE_BENCH_LEVEL:-debug}
share=()
[ "${TOLVARINE_BENCH_SHARE:-0}" = 1 ] && share=(--share-session)
large=${2:-2500}

for tool in tolvarine tolvarine-load; do
    [ -e "$bin/$tool" ] || { echo "missing $bin/$tool: build first" >&2; exit 1; }
done
command -v valgrind >/dev/null || { echo "skipped: valgrind is not installed"; exit 0; }

SERVICE_ENV_KEEP="$root $bin"
# shellcheck source=bench/service-env.sh
source "$here/service-env.sh"
export TOLVARINE_BIN_DIR=$bin
service_env_enter "${BASH_SOURCE[0]}" "$@"

work=$(mktemp -d /tmp/callgrind-echo.XXXXXX)

# run N: prints the instructions of a service that answered N echoes.
run() {
    local count=$1 out="$work/callgrind.$1"
    service_start svc /dev/null valgrind --tool=callgrind --callgrind-out-file="$out" -- "$bin/tolvarine" \
        --log-level "$level"
    service_wait_ready svc 120 56306 || { echo "the service did not start" >&2; exit 1; }
    "$bin/tolvarine-load" --mode echo --connections 6 --threads 6 --requests "$count" --warmup 0 "${share[@]}" \
        --seconds 600 --ca "$(service_ca_path)" >"$work/load.$count" 2>&1 ||
        { cat "$work/load.$count" >&2; exit 1; }
    service_stop svc 60
    awk '/^summary:/ {print $2}' "$out"
}

# The identity is made once, outside the counted runs.
service_start svc /dev/null -- "$bin/tolvarine"
service_wait_ready svc 60 56306 || { echo "the service did not start" >&2; exit 1; }
service_stop svc 10

first=$(run "$small")
second=$(run "$large")
echo "level $level${share:+, one shared session}; instructions: $small echoes $first, $large echoes $second"
echo "per echo: $(((second - first) / (large - small)))"
