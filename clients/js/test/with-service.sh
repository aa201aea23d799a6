#!/usr/bin/env bash
# Runs a command against a real Tolvarine service started for it alone:
# in a private network namespace (only its own loopback) and a private /tmp,
# so that it neither meets nor touches a service or /tmp/KTTolvarine of the
# machine. The command sees:
#   TOLVARINE_SERVICE=1            the service answers on ports 56306 56316 56336
#   TOLVARINE_BIN_DIR              the build's bin folder
#   NODE_EXTRA_CA_CERTS            the build's CA certificate, for Node's fetch
#   TOLVARINE_SERVICE_LOG          the service's console output
#
#   with-service.sh COMMAND [ARG...]
#
# TOLVARINE_BIN_DIR selects the bin folder (default: build/bin of the
# checkout). Exits with the command's status, or 77 (skipped) when not root,
# when namespaces are not available or when the build has no service.
set -uo pipefail

SKIP=77
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
bin=${TOLVARINE_BIN_DIR:-$root/build/bin}
cwd=$(pwd)

skip() {
    echo "skipped: $*"
    exit $SKIP
}

if [ $# -eq 0 ]; then
    echo "usage: with-service.sh COMMAND [ARG...]" >&2
    exit 2
fi

if [ -z "${TOLVARINE_NETNS_INNER:-}" ]; then
    [ -d "$bin" ] || skip "no bin folder at $bin (set TOLVARINE_BIN_DIR)"
    bin=$(cd "$bin" && pwd)
    [ -x "$bin/tolvarine" ] || skip "no service at $bin/tolvarine"
    [ -r "$bin/tolvarine-ca.pem" ] || skip "no CA certificate at $bin/tolvarine-ca.pem"
    [ "$(id -u)" -eq 0 ] || skip "needs root for a private network namespace and /tmp"
    command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
    command -v ip >/dev/null || skip "ip (iproute2) is not installed"
    # A pid namespace too: when this run ends, however it ends, the kernel
    # ends everything started in it.
    ns=(unshare -n -m -p -f --kill-child --mount-proc)
    "${ns[@]}" true 2>/dev/null || skip "network, mount and pid namespaces are not available here"
    TOLVARINE_NETNS_INNER=1 TOLVARINE_BIN_DIR=$bin exec "${ns[@]}" -- "$0" "$@"
fi

# --- inside the namespaces -------------------------------------------------

ip link set lo up || { echo "cannot bring up the loopback interface" >&2; exit 1; }

# A fresh tmpfs hides the machine's /tmp. Folders this run needs that lie
# under /tmp (a checkout, a build or the working folder there) are bound back at their own paths
# through a staging tmpfs on /mnt, which is private to this namespace too.
keep=()
for p in "$root" "$bin" "$cwd"; do
    case "$p/" in
    /tmp/*)
        inside=0
        for k in "${keep[@]}"; do
            case "$p/" in "$k"/*) inside=1 ;; esac
        done
        [ $inside -eq 1 ] || keep+=("$p")
        ;;
    esac
done
if [ ${#keep[@]} -gt 0 ]; then
    mount -t tmpfs tmpfs /mnt || exit 1
    for i in "${!keep[@]}"; do
        mkdir -p "/mnt/keep$i" && mount --bind "${keep[$i]}" "/mnt/keep$i" || exit 1
    done
fi
mount -t tmpfs -o mode=1777 tmpfs /tmp || { echo "cannot mount a private /tmp" >&2; exit 1; }
for i in "${!keep[@]}"; do
    mkdir -p "${keep[$i]}" && mount --bind "/mnt/keep$i" "${keep[$i]}" || exit 1
done
cd "$cwd" || exit 1

log=$(mktemp /tmp/tolvarine-service.XXXXXX.log)
"$bin/tolvarine" >"$log" 2>&1 &
service=$!

stop_service() {
    if kill -0 "$service" 2>/dev/null; then
        kill -TERM "$service" 2>/dev/null
        for _ in $(seq 50); do
            kill -0 "$service" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$service" 2>/dev/null
    fi
    wait "$service" 2>/dev/null
}
trap stop_service EXIT
trap 'exit 143' TERM INT HUP

# Ready when every port takes a connection (at most 20 s).
ready=0
for _ in $(seq 200); do
    kill -0 "$service" 2>/dev/null || break
    up=1
    for port in 56306 56316 56336; do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { up=0; break; }
    done
    if [ $up -eq 1 ]; then
        ready=1
        break
    fi
    sleep 0.1
done
if [ $ready -ne 1 ]; then
    echo "the service did not start listening; its output:" >&2
    tail -n 40 "$log" >&2
    exit 1
fi

TOLVARINE_SERVICE=1 TOLVARINE_BIN_DIR=$bin NODE_EXTRA_CA_CERTS=$bin/tolvarine-ca.pem \
    TOLVARINE_SERVICE_LOG=$log "$@"
rc=$?
if [ $rc -ne 0 ] && [ $rc -ne $SKIP ]; then
    echo "--- last lines of the service's output ---" >&2
    tail -n 60 "$log" >&2
fi
exit $rc
