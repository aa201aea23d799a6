#!/usr/bin/env bash
# e2e-bench.sh: the service's echo on a live session against the bare
# reference listener (same libmicrohttpd options, fixed answer), in one run
# and alternating, at 1 and 6 keep-alive connections to one listener; then
# the new-session rate (an echo that loads the sample adapter in a new host
# process, then its release) and a page call through the sample adapter.
# After the rounds: the same page call with the adapters loaded in the
# service's own process ("Adapter Isolation" = 0) for comparison, and the
# memory of 32 live sessions. Prints the medians over the rounds and judges
# the targets:
#   echo req/s >= 0.8 x the reference's (0.95 x at 1 connection and 0.9 x at
#   6 at a --log-level of notice or above; the median over the rounds of the
#   ratio within each round), echo p99 <= 2 x the reference's,
#   new session (host start included) + release <= 3 ms at the median,
#   a page call through the host <= 100 us above in-process at the median,
#   32 sessions: RSS of the service and its hosts together < 200 MB.
#
#   bench/e2e-bench.sh [ROUNDS [SECONDS]]       (default 5 rounds of 4 s)
#
# Environment: TOLVARINE_BIN_DIR (default build/bin of the checkout);
# TOLVARINE_BENCH_OUTPUT = null (default), file or pipe: where the service's
# status lines go (/dev/null, a file in the private /tmp, or a pipe read by
# cat); TOLVARINE_BENCH_LEVEL = the service's --log-level (default debug:
# every line; notice: the packaged unit's). Besides the echoes on a session
# per connection, "shared-6" echoes on one session from 6 connections, whose
# turns serialise them. Runs in private namespaces; needs root (skips
# otherwise).
# Exits 1 when an answer was wrong or a target was missed.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
bin=${TOLVARINE_BIN_DIR:-$root/build/bin}
bin=$(cd "$bin" 2>/dev/null && pwd) || { echo "no bin folder at ${TOLVARINE_BIN_DIR:-$root/build/bin}" >&2; exit 1; }
rounds=${1:-5}
seconds=${2:-4}
output=${TOLVARINE_BENCH_OUTPUT:-null}
level=${TOLVARINE_BENCH_LEVEL:-debug}
refport=56400

for tool in tolvarine tolvarine-load tolvarine-reference; do
    [ -e "$bin/$tool" ] || { echo "missing $bin/$tool: build first" >&2; exit 1; }
done

SERVICE_ENV_KEEP="$root $bin"
# shellcheck source=bench/service-env.sh
source "$here/service-env.sh"
export TOLVARINE_BIN_DIR=$bin
service_env_enter "${BASH_SOURCE[0]}" "$@"

work=$(mktemp -d /tmp/e2e-bench.XXXXXX)
case "$output" in
null) service_start svc /dev/null -- "$bin/tolvarine" --log-level "$level" ;;
file) service_start svc "$work/service.log" -- "$bin/tolvarine" --log-level "$level" ;;
pipe) service_start svc "$work/service.log" -- bash -c "\"$bin/tolvarine\" --log-level $level | cat >/dev/null" ;;
*) echo "TOLVARINE_BENCH_OUTPUT must be null, file or pipe" >&2; exit 2 ;;
esac
service_start ref "$work/reference.log" -- "$bin/tolvarine-reference" "$refport"
service_wait_ready svc 30 56306 56316 56336 || { echo "the service did not start" >&2; exit 1; }
service_wait_ready ref 30 "$refport" || { echo "the reference listener did not start" >&2; exit 1; }
# The pid whose CPU time is reported: the service itself, not its pipe.
svcpid=$SERVICE_PID_svc
if [ "$output" = pipe ]; then
    svcpid=$(pgrep -P "$SERVICE_PID_svc" -x tolvarine | head -n 1)
fi
trap 'service_stop ref 5; service_stop svc 10' EXIT

failed=0
results=$work/results
: >"$results"

# run LABEL ARG...: one measured run of the load tool; appends its RESULT
# line, labelled, to the results.
run() {
    local label=$1
    shift
    local out
    out=$("$bin/tolvarine-load" --ca "$(service_ca_path)" --warmup 1 --seconds "$seconds" "$@" 2>&1)
    local rc=$?
    local line
    line=$(grep '^RESULT ' <<<"$out")
    if [ $rc -ne 0 ] || [ -z "$line" ]; then
        echo "run $label failed:" >&2
        echo "$out" >&2
        failed=1
    fi
    echo "$label $line" >>"$results"
    printf '  %-14s %s\n' "$label" "$(tr ' ' '\n' <<<"$line" |
        grep -E '^(rps|p50_us|p99_us|pair_p50_us|unexpected|cpu_us_per_req|client_cpu_us_per_req)=' | tr '\n' ' ')"
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "service output: $output at level $level; $rounds rounds of $seconds s per run"
for r in $(seq "$rounds"); do
    echo "round $r"
    for c in 1 6; do
        # Alternate which one goes first, so that neither always meets a
        # warmer or colder machine.
        if [ $((r % 2)) -eq 1 ]; then
            run "service-$c" --mode echo --connections "$c" --threads "$c" --pid "$svcpid"
            run "reference-$c" --mode fixed --connections "$c" --threads "$c" --target "4:$refport" \
                --pid "$SERVICE_PID_ref"
        else
            run "reference-$c" --mode fixed --connections "$c" --threads "$c" --target "4:$refport" \
                --pid "$SERVICE_PID_ref"
            run "service-$c" --mode echo --connections "$c" --threads "$c" --pid "$svcpid"
        fi
    done
    run "shared-6" --mode echo --connections 6 --threads 6 --share-session --pid "$svcpid"
    run "new-session" --mode session --connections 1 --pid "$svcpid"
    run "call-host" --mode call --connections 1 --pid "$svcpid"
done

# rss_of PID: VmRSS of the process and of its children (the hosts) in kB.
rss_of() {
    local total=0 pid kb
    for pid in "$1" $(pgrep -P "$1"); do
        kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
        total=$((total + ${kb:-0}))
    done
    echo "$total"
}

# 32 live sessions of the sample adapter, each in its host: the memory of
# all of them together, read while the echoes on them run.
"$bin/tolvarine-load" --ca "$(service_ca_path)" --warmup 1 --seconds 4 --mode echo \
    --connections 32 --threads 4 >"$work/sessions32.txt" 2>&1 &
loadpid=$!
sleep 3
sessions32_kb=$(rss_of "$svcpid")
sessions32_hosts=$(pgrep -P "$svcpid" | wc -l)
wait "$loadpid" || { echo "the 32-session run failed:" >&2; cat "$work/sessions32.txt" >&2; failed=1; }

# The same page call with the adapters in the service's own process.
service_stop svc 10
mkdir -p /tmp/KTTolvarine && chmod 700 /tmp/KTTolvarine
printf '[KTTolvarine]\nAdapter Isolation=0\n' >/tmp/KTTolvarine/KTTolvarine.ini
chmod 600 /tmp/KTTolvarine/KTTolvarine.ini
service_start svc /dev/null -- "$bin/tolvarine"
service_wait_ready svc 30 56306 56316 56336 || { echo "the in-process service did not start" >&2; exit 1; }
svcpid=$SERVICE_PID_svc
for r in $(seq "$rounds"); do
    run "call-inproc" --mode call --connections 1 --pid "$svcpid"
done

# median_of: the median of the numbers on standard input, a line each.
median_of() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# median LABEL FIELD: the median of FIELD over the label's runs.
median() {
    grep "^$1 " "$results" | tr ' ' '\n' | sed -n "s/^$2=//p" | median_of
}

# ratios C: the service's req/s over the reference's, round by round, at C
# connections. The two runs of a round follow each other within seconds,
# so a machine whose speed drifts over minutes (other guests on the host,
# builds) slows both alike, and their ratio keeps what the medians of the
# runs may lose.
ratios() {
    awk -v c="$1" '
        { for (i = 2; i <= NF; i++) if ($i ~ /^rps=/) { split($i, kv, "="); rps = kv[2] } }
        $1 == "service-" c { s[++ns] = rps }
        $1 == "reference-" c { r[++nr] = rps }
        END { for (i = 1; i <= ns && i <= nr; i++) printf "%.3f\n", (r[i] > 0 ? s[i] / r[i] : 0) }' "$results"
}

echo
printf '%-14s %10s %10s %10s %12s %12s\n' "median of $rounds" "req/s" "p50 us" "p99 us" "CPU us/req" \
    "client us/req"
for label in service-1 reference-1 service-6 reference-6 shared-6 new-session call-host call-inproc; do
    printf '%-14s %10s %10s %10s %12s %12s\n' "$label" "$(median "$label" rps)" "$(median "$label" p50_us)" \
        "$(median "$label" p99_us)" "$(median "$label" cpu_us_per_req)" \
        "$(median "$label" client_cpu_us_per_req)"
done
echo "new session + release: p50 $(median new-session pair_p50_us) us, p99 $(median new-session pair_p99_us) us;" \
    "the echo that opens it: p50 $(median new-session new_p50_us) us"
echo

# verdict TEXT CONDITION: prints the target with PASS or FAIL.
verdict() {
    if awk "BEGIN { exit !($2) }"; then
        echo "PASS  $1"
    else
        echo "FAIL  $1"
        failed=1
    fi
}
for c in 1 6; do
    s=$(median "service-$c" rps)
    ref=$(median "reference-$c" rps)
    sp=$(median "service-$c" p99_us)
    rp=$(median "reference-$c" p99_us)
    ratio=$(ratios "$c" | median_of)
    echo "      echo at $c connection(s), service / reference by round: $(ratios "$c" | tr '\n' ' ')"
    # With a request's lines off the console (notice and above) the echo
    # must come closer to the bare listener: 0.95 x at 1 connection, 0.9 x
    # at 6; with every line written, 0.8 x.
    target=0.8
    case "$level" in
    error | warning | notice) target=$([ "$c" = 1 ] && echo 0.95 || echo 0.9) ;;
    esac
    verdict "echo at $c connection(s): median of the rounds' ratios $(awk "BEGIN { printf \"%.2f\", $ratio }") x >= $target x (medians: $s and $ref req/s)" \
        "$ratio >= $target"
    verdict "echo p99 at $c connection(s): $sp us <= 2 x $rp us" "$sp <= 2 * $rp"
done
pair=$(median new-session pair_p50_us)
verdict "new session + release: $pair us <= 3000 us at the median" "$pair <= 3000"
hostcall=$(median call-host p50_us)
inproc=$(median call-inproc p50_us)
verdict "page call through the host: $hostcall us <= in-process $inproc us + 100 us at the median" \
    "$hostcall <= $inproc + 100"
verdict "32 sessions: service and $((sessions32_hosts)) hosts $((sessions32_kb / 1024)) MB < 200 MB" \
    "$sessions32_kb < 200 * 1024"
exit $failed
