# service-env.sh: sourced by the load and benchmark scripts and by the page
# client's clients/js/test/with-service.sh. Runs the caller in private
# namespaces (network with its own loopback, mount with a private /tmp, pid
# so that everything started there ends with it) and starts and stops
# services inside.
#
#   source bench/service-env.sh
#   service_env_enter "$0" "$@"      # re-runs the script inside, or skips
#   service_start NAME LOG [WRAPPER...] -- COMMAND [ARG...]
#   service_wait_ready NAME SECONDS PORT...
#   service_stop NAME [SECONDS]      # SIGTERM, then SIGKILL; sets SERVICE_STATUS
#   service_profile KEY=VALUE...     # the profile the services started next read
#   service_ca_path                  # the CA the services' identity has
#
# Every service started here runs with HOME=$SERVICE_HOME (a temporary
# folder of the private /tmp) and without XDG_DATA_HOME, so it makes its own
# identity there on its first start; service_ca_path names that identity's
# CA certificate, which exists once service_wait_ready has succeeded.
#
# A service is known by NAME; its pid is in SERVICE_PID_<NAME>.
# Paths under /tmp that the run needs (checkout, build, working folder) are
# bound back into the private /tmp, so a checkout under /tmp works too.
#
# Settings, all optional, set by the sourcing script:
#   SERVICE_ENV_KEEP         folders to keep visible, space-separated
#   SERVICE_ENV_KEEP_PATHS   the same as an array, for paths with spaces
#   SERVICE_ENV_SKIP_STATUS  the exit status of a skip (default 0)
#   SERVICE_READY_ADDRESSES  where service_wait_ready tries each port
#                            (default "127.0.0.1 ::1")
#   SERVICE_LOG_LINES        see service_start

# service_env_skip REASON...: prints "skipped: REASON" and ends the script
# with SERVICE_ENV_SKIP_STATUS.
service_env_skip() {
    echo "skipped: $*"
    exit "${SERVICE_ENV_SKIP_STATUS:-0}"
}

# service_env_enter SCRIPT ARG...: outside the namespaces, re-executes
# SCRIPT inside them (never returns); inside, prepares them and returns.
# Keeps the folders of SERVICE_ENV_KEEP and SERVICE_ENV_KEEP_PATHS and the
# working folder visible, and returns in the working folder. Scripts the
# caller starts from there enter namespaces of their own.
service_env_enter() {
    local script=$1
    shift
    if [ -z "${SERVICE_ENV_INNER:-}" ]; then
        [ "$(id -u)" -eq 0 ] || service_env_skip "needs root for a private network namespace and /tmp"
        command -v unshare >/dev/null || service_env_skip "unshare (util-linux) is not installed"
        command -v ip >/dev/null || service_env_skip "ip (iproute2) is not installed"
        local ns=(unshare -n -m -p -f --kill-child --mount-proc)
        "${ns[@]}" true 2>/dev/null || service_env_skip "network, mount and pid namespaces are not available"
        SERVICE_ENV_INNER=1 exec "${ns[@]}" -- bash "$script" "$@"
    fi
    unset SERVICE_ENV_INNER

    ip link set lo up || { echo "cannot bring up the loopback interface" >&2; exit 1; }
    local keep=() p k inside i
    for p in ${SERVICE_ENV_KEEP:-} "${SERVICE_ENV_KEEP_PATHS[@]}" "$(pwd)"; do
        p=$(cd "$p" 2>/dev/null && pwd) || continue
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
    local cwd
    cwd=$(pwd)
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
    SERVICE_HOME=$(mktemp -d /tmp/service-home.XXXXXX) || exit 1
    cd "$cwd" || exit 1
}

# service_ca_path: prints the CA certificate of the identity that the
# services started by service_start make and use.
service_ca_path() {
    printf '%s/.local/share/tolvarine/tolvarine-ca.pem' "$SERVICE_HOME"
}

# service_start NAME LOG [WRAPPER...] -- COMMAND [ARG...]: starts COMMAND in
# the background (behind the wrapper words, e.g. valgrind) with its output
# in LOG. With SERVICE_LOG_LINES=N only the last N lines are kept (through
# tail), for runs whose output would fill the private /tmp.
service_start() {
    local name=$1 log=$2
    shift 2
    local words=()
    while [ $# -gt 0 ] && [ "$1" != "--" ]; do
        words+=("$1")
        shift
    done
    shift
    words+=("$@")
    words=(env -u XDG_DATA_HOME HOME="$SERVICE_HOME" "${words[@]}")
    if [ "${SERVICE_LOG_LINES:-0}" -gt 0 ]; then
        "${words[@]}" > >(tail -n "$SERVICE_LOG_LINES" >"$log") 2>&1 &
    else
        "${words[@]}" >"$log" 2>&1 &
    fi
    printf -v "SERVICE_PID_$name" '%s' $!
}

# service_profile KEY=VALUE...: writes the keys, one a line, as the profile
# of the private /tmp (/tmp/KTTolvarine/KTTolvarine.ini, the folder 0700 and
# the file 0600), which the services started from now on read; it replaces
# the profile written before.
service_profile() {
    (
        umask 077
        mkdir -p /tmp/KTTolvarine &&
            printf '[KTTolvarine]\n' >/tmp/KTTolvarine/KTTolvarine.ini &&
            printf '%s\n' "$@" >>/tmp/KTTolvarine/KTTolvarine.ini
    )
}

# service_wait_ready NAME SECONDS PORT...: waits until every port takes a
# TCP connection on each address of SERVICE_READY_ADDRESSES (127.0.0.1 and
# ::1 unless set). Fails when the service ends or the time runs out.
service_wait_ready() {
    local name=$1 seconds=$2
    shift 2
    local pidvar="SERVICE_PID_$name"
    local pid=${!pidvar} tries=$((seconds * 10)) port address up
    for _ in $(seq "$tries"); do
        kill -0 "$pid" 2>/dev/null || return 1
        up=1
        for port in "$@"; do
            for address in ${SERVICE_READY_ADDRESSES:-127.0.0.1 ::1}; do
                (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null || { up=0; break 2; }
            done
        done
        [ $up -eq 1 ] && return 0
        sleep 0.1
    done
    return 1
}

# service_stop NAME [SECONDS]: SIGTERM, waits up to SECONDS (default 10)
# for the end, then SIGKILL. SERVICE_STATUS gets the exit status (137 after
# SIGKILL) and SERVICE_STOPPED_CLEANLY 1 when SIGTERM sufficed.
service_stop() {
    local name=$1 seconds=${2:-10}
    local pidvar="SERVICE_PID_$name"
    local pid=${!pidvar} ended=0 state
    SERVICE_STOPPED_CLEANLY=0
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null
        # The end is decided once, inside the loop, on one look at the state:
        # a finished child stays a zombie until bash reaps it, which may
        # happen at any moment, so no later look may contradict it.
        for _ in $(seq $((seconds * 10))); do
            state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
            case "$state" in "" | Z)
                ended=1
                break
                ;;
            esac
            sleep 0.1
        done
        if [ $ended -eq 1 ]; then
            SERVICE_STOPPED_CLEANLY=1
        else
            kill -KILL "$pid" 2>/dev/null
        fi
    fi
    wait "$pid" 2>/dev/null
    SERVICE_STATUS=$?
}
