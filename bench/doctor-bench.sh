#!/usr/bin/env bash
# doctor-bench.sh: how long "tolvarine doctor" takes (without --adapters), in
# the two states that cost it most: a running service whose six addresses all
# answer, and no service at all. Runs in private namespaces (root), with the
# service's temporary HOME, so it meets no service or browser store of the
# machine. The bound the doctor keeps is two seconds.
#
#   bench/doctor-bench.sh [RUNS]      (default 20 runs of each state)
# TOLVARINE_BIN_DIR selects the build's bin folder (default build/bin).
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${TOLVARINE_BIN_DIR:-$root/build/bin}
runs=${1:-20}

# shellcheck source=bench/service-env.sh
source "$here/service-env.sh"
[ -x "$bin/tolvarine" ] || service_env_skip "no service at $bin/tolvarine"
SERVICE_ENV_KEEP_PATHS=("$root" "$bin")
service_env_enter "${BASH_SOURCE[0]}" "$@"

# The milliseconds of $runs doctor runs, one a line.
time_runs() {
    local i start end
    for i in $(seq "$runs"); do
        start=$(date +%s%N)
        HOME=$SERVICE_HOME "$bin/tolvarine" doctor >/dev/null 2>&1
        end=$(date +%s%N)
        echo $(((end - start) / 1000000))
    done
}

# "median N ms, slowest M ms" of the numbers on stdin.
summary() {
    sort -n | awk '{ v[NR] = $1 } END { printf "median %d ms, slowest %d ms (%d runs)\n", v[int((NR + 1) / 2)], v[NR], NR }'
}

echo "not running:  $(time_runs | summary)"
log=$(mktemp /tmp/tolvarine-doctor-bench.XXXXXX.log)
service_start svc "$log" -- "$bin/tolvarine"
trap 'service_stop svc 5' EXIT
service_wait_ready svc 20 56306 56316 56336 || { tail -n 20 "$log" >&2; exit 1; }
echo "running:      $(time_runs | summary)"
