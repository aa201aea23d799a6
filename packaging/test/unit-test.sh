#!/usr/bin/env bash
# Checks the systemd user unit as the installation writes it: the hardening
# directives it must carry, `systemd-analyze verify` without a complaint,
# and an exposure level of `systemd-analyze security` of at most 5.0. Works
# on the unit file alone (offline), without a running user manager.
#
#   unit-test.sh SOURCE-DIR BUILD-DIR
#
# Exits 0 when everything passed, 1 on a failure, 77 (skipped) without
# systemd-analyze.
set -uo pipefail

SKIP=77
MAX_EXPOSURE=5.0

fail() {
    echo "FAIL  $*" >&2
    exit 1
}
ok() { echo "ok    $*"; }

[ $# -eq 2 ] || { echo "usage: unit-test.sh SOURCE-DIR BUILD-DIR" >&2; exit 2; }
source=$1
build=$2
command -v systemd-analyze >/dev/null || { echo "skipped: systemd-analyze (Debian package systemd) is not installed"; exit $SKIP; }
[ -x "$build/bin/tolvarine" ] || fail "no service in $build/bin"

scratch=$(mktemp -d /tmp/tolvarine-unit-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# The user manager's folders, which systemd-analyze --user looks up.
export XDG_RUNTIME_DIR=$scratch/runtime HOME=$scratch/home
mkdir -m 0700 "$XDG_RUNTIME_DIR" "$HOME"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME

# The unit as an installation under the build folder would write it, so
# that ExecStart names a real executable.
unit=$scratch/tolvarine.service
cmake -DUNIT_TEMPLATE="$source/packaging/tolvarine.service.in" -DUNIT_OUTPUT="$unit" \
    -DCMAKE_INSTALL_PREFIX="$build" -P "$source/packaging/WriteUserUnit.cmake" ||
    fail "WriteUserUnit.cmake"
grep -qxF "ExecStart=$build/bin/tolvarine --log-level notice" "$unit" ||
    fail "the unit does not start $build/bin/tolvarine at the notice level"

# The directives a loopback service whose adapters reach devices and the
# smart-card daemon's socket carries, with the values it needs.
for directive in \
    "Type=notify" "NotifyAccess=main" "Restart=on-failure" "KillSignal=SIGTERM" \
    "NoNewPrivileges=yes" "PrivateTmp=yes" "ProtectSystem=strict" "ProtectHome=read-only" \
    "ReadWritePaths=-%h/.local/share/tolvarine" "LogsDirectory=tolvarine" "StateDirectory=tolvarine" \
    "ProtectKernelTunables=yes" "ProtectControlGroups=yes" \
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK" "RestrictNamespaces=yes" \
    "LockPersonality=yes" "RestrictRealtime=yes" "SystemCallArchitectures=native" \
    "CapabilityBoundingSet="; do
    grep -qxF -- "$directive" "$unit" || fail "the unit lacks $directive"
done
grep -qE '^MemoryMax=[0-9]+[KMG]?$' "$unit" || fail "the unit sets no MemoryMax"
grep -qE '^LimitNOFILE=[0-9]+$' "$unit" || fail "the unit sets no LimitNOFILE"
grep -qE '^PrivateDevices=(yes|true)' "$unit" && fail "PrivateDevices would hide the adapters' devices"
ok "the unit carries its hardening directives"
# The service reads its profile from the configuration folder itself.
grep -q '^ExecStartPre=.*KTTolvarine.ini' "$unit" && fail "the unit still copies the profile into /tmp"
ok "the unit leaves the profile where the user keeps it"

# Documentation= names man pages, which are installed with the package
# only; the package test checks them with the installed pages.
if ! output=$(systemd-analyze verify --user --man=no "$unit" 2>&1) || [ -n "$output" ]; then
    printf '%s\n' "$output" >&2
    fail "systemd-analyze verify complains about the unit"
fi
ok "systemd-analyze verify --user accepts the unit without a word"

report=$(systemd-analyze security --offline=yes --user "$unit" 2>&1)
exposure=$(sed -n 's/.*Overall exposure level for tolvarine.service: \([0-9.]*\).*/\1/p' <<<"$report")
[ -n "$exposure" ] || { printf '%s\n' "$report" >&2; fail "systemd-analyze security gave no exposure level"; }
awk -v level="$exposure" -v max="$MAX_EXPOSURE" 'BEGIN { exit !(level <= max) }' ||
    { printf '%s\n' "$report" >&2; fail "exposure level $exposure is above $MAX_EXPOSURE"; }
# The tool's own judgement of the same bound (ten times the level).
systemd-analyze security --offline=yes --user --threshold=50 "$unit" >/dev/null 2>&1 ||
    fail "systemd-analyze security --threshold=50 fails"
ok "systemd-analyze security --user rates the unit $exposure (at most $MAX_EXPOSURE)"
