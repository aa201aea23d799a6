#!/usr/bin/env bash
# Runs a command against a real Tolvarine service started for it alone:
# in a private network namespace (only its own loopback) and a private /tmp,
# so that it neither meets nor touches a service or /tmp/KTTolvarine of the
# machine. The command sees:
#   TOLVARINE_SERVICE=1            the service answers on ports 56306 56316 56336
#   TOLVARINE_BIN_DIR              the build's bin folder
#   NODE_EXTRA_CA_CERTS            the CA certificate of the service's
#   TOLVARINE_CA_FILE              identity (made on its first start in a
#                                  temporary HOME), for Node's fetch
#   TOLVARINE_SERVICE_LOG          the service's console output
#
#   with-service.sh COMMAND [ARG...]
#
# TOLVARINE_BIN_DIR selects the bin folder (default: build/bin of the
# checkout). TOLVARINE_SERVICE_PROFILE, when set, holds keys of the service's
# profile ("Adapter Timeout=4", one per line), written to its private
# /tmp/KTTolvarine/KTTolvarine.ini before it starts. Exits with the command's
# status, or 77 (skipped) when not root, when namespaces are not available or
# when the build has no service.
# The namespaces, the private /tmp and the service's start, readiness and
# stop are those of bench/service-env.sh.
set -uo pipefail

SKIP=77
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
bin=${TOLVARINE_BIN_DIR:-$root/build/bin}

if [ $# -eq 0 ]; then
    echo "usage: with-service.sh COMMAND [ARG...]" >&2
    exit 2
fi

SERVICE_ENV_SKIP_STATUS=$SKIP
# shellcheck source=bench/service-env.sh
source "$root/bench/service-env.sh"

[ -d "$bin" ] || service_env_skip "no bin folder at $bin (set TOLVARINE_BIN_DIR)"
bin=$(cd "$bin" && pwd)
[ -x "$bin/tolvarine" ] || service_env_skip "no service at $bin/tolvarine"
export TOLVARINE_BIN_DIR=$bin

# Folders this run needs that lie under /tmp (a checkout, a build or the
# working folder there) stay visible in the private /tmp.
SERVICE_ENV_KEEP=
SERVICE_ENV_KEEP_PATHS=("$root" "$bin")
[ -z "${TOLVARINE_CLIENT_CONSUMER:-}" ] || SERVICE_ENV_KEEP_PATHS+=("$TOLVARINE_CLIENT_CONSUMER")
service_env_enter "${BASH_SOURCE[0]}" "$@"

# --- inside the namespaces -------------------------------------------------

[ -z "${TOLVARINE_SERVICE_PROFILE:-}" ] || service_profile "$TOLVARINE_SERVICE_PROFILE"
log=$(mktemp /tmp/tolvarine-service.XXXXXX.log)
SERVICE_LOG_LINES=0 service_start svc "$log" -- "$bin/tolvarine"
trap 'service_stop svc 5' EXIT
trap 'exit 143' TERM INT HUP

# Ready when every port takes a connection on 127.0.0.1 (at most 20 s).
if ! SERVICE_READY_ADDRESSES=127.0.0.1 service_wait_ready svc 20 56306 56316 56336; then
    echo "the service did not start listening; its output:" >&2
    tail -n 40 "$log" >&2
    exit 1
fi

ca=$(service_ca_path)
TOLVARINE_SERVICE=1 TOLVARINE_BIN_DIR=$bin NODE_EXTRA_CA_CERTS=$ca TOLVARINE_CA_FILE=$ca \
    TOLVARINE_SERVICE_LOG=$log "$@"
rc=$?
if [ $rc -ne 0 ] && [ $rc -ne $SKIP ]; then
    echo "--- last lines of the service's output ---" >&2
    tail -n 60 "$log" >&2
fi
exit $rc
