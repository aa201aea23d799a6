#!/usr/bin/env bash
# Builds the Debian package of a build folder, checks its contents and
# control fields, unpacks it into a temporary root with dpkg -x and runs the
# service from there: in a private network, mount and pid namespace with its
# own /tmp, so it meets no other service and leaves /tmp/KTTolvarine alone.
#
#   package-test.sh BUILD-DIR
#
# Exits 0 when everything passed, 1 on a failure, 77 (skipped) when a tool is
# missing or, after the package checks passed, when the service cannot be
# run in namespaces (not root).
set -uo pipefail

SKIP=77
PREFIX=/opt/tolvarine
SAMPLE_PATH_ID=B9A2A7E26A8B8ECD659F271C9E2C88BC
PORTS=(56306 56316 56336)

fail() {
    echo "FAIL  $*" >&2
    exit 1
}
ok() { echo "ok    $*"; }
skip() {
    echo "skipped: $*"
    exit $SKIP
}

# --- inside the namespaces: run the unpacked service ---------------------------
if [ -n "${TOLVARINE_PACKAGE_TEST_INNER:-}" ]; then
    scratch=$1
    root=$scratch/root
    ip link set lo up || fail "cannot bring up the loopback interface"
    # A fresh /tmp; the scratch folder lies under /tmp and is bound back at its
    # own path through a staging tmpfs on /mnt (private to this namespace).
    mount -t tmpfs tmpfs /mnt && mkdir /mnt/keep && mount --bind "$scratch" /mnt/keep || fail "staging mount"
    mount -t tmpfs -o mode=1777 tmpfs /tmp || fail "cannot mount a private /tmp"
    mkdir -p "$scratch" && mount --bind /mnt/keep "$scratch" || fail "cannot bind the scratch folder back"
    # The unpacked tree at its real place, as the unit names it; /opt of the
    # machine is hidden by a tmpfs of this namespace only.
    mount -t tmpfs tmpfs /opt && mkdir -p "$PREFIX" && mount --bind "$root$PREFIX" "$PREFIX" ||
        fail "cannot put the unpacked tree at $PREFIX"
    unit=$root/usr/lib/systemd/user/tolvarine.service
    if command -v systemd-analyze >/dev/null; then
        systemd-analyze verify "$unit" || fail "systemd-analyze verify of the packaged unit"
        ok "systemd-analyze verify accepts the packaged unit"
    fi
    executable=$(sed -n 's/^ExecStart=//p' "$unit")

    # The user's own HOME, as the user manager gives it: the service makes
    # its identity below it on this first start.
    export HOME=$scratch/home
    unset XDG_DATA_HOME
    mkdir -m 0700 "$HOME" || fail "cannot make a HOME"
    ca=$HOME/.local/share/tolvarine/tolvarine-ca.pem
    log=$scratch/service.log
    "$executable" >"$log" 2>&1 &
    service=$!
    stop() { kill -KILL "$service" 2>/dev/null; }
    trap stop EXIT
    plain() { sed 's/\x1b\[[0-9;]*m//g' "$log"; }
    # Whether the log holds text. grep reads it all: an early exit would end
    # sed with SIGPIPE, which pipefail counts as a failure.
    logged() { plain | grep -F -- "$1" >/dev/null; }

    # Start-up ends with the initialization line (at most 20 s).
    for _ in $(seq 200); do
        logged "KTTolvarine initialization: " && break
        kill -0 "$service" 2>/dev/null || break
        sleep 0.1
    done
    logged "KTTolvarine initialization: Success" ||
        { plain | tail -n 30 >&2; fail "the service did not print \"KTTolvarine initialization: \" \"Success\""; }
    ok "the unpacked service starts as the unit starts it: KTTolvarine initialization: Success"
    logged "Execute path: $PREFIX/bin" || { plain | grep "Execute path" >&2; fail "the service does not run from $PREFIX/bin"; }
    logged "CA certificate: $ca" && [ -r "$ca" ] || fail "the service made no CA of its own at $ca"
    ok "the first start made the user's identity and named its CA: $ca"

    # One request; the answer in $answer. Values of the answer are Base64.
    ask() {
        local parameter
        parameter=$(printf '%s' "$1" | base64 -w0)
        answer=$(curl -sS --max-time 10 --cacert "$ca" \
            -H "Origin: https://localhost" --data-urlencode "Parameter=$parameter" \
            "https://localhost:${PORTS[0]}/") || fail "no answer to $1"
    }
    value() {
        printf '%s' "$answer" | sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" | base64 -d
    }
    ask "{\"FunctionName\": \"TolvarineEcho\", \"PathID\": \"$SAMPLE_PATH_ID\", \"minServerVersion\": \"1.0.22.0804\", \"InstallerName\": \"KTInstaller\"}"
    [ "$(value result)" = 0 ] || fail "echo through the sample adapter answered $answer"
    [ "$(value LibVersion)" = 1.2.0.0 ] || fail "echo reports the sample adapter's version: $answer"
    [ "$(value InstallerVersion)" = 1.0.22.0804 ] || fail "echo reports the installed installer version: $answer"
    ok "echo through the installed sample adapter: result 0, LibVersion 1.2.0.0, InstallerVersion 1.0.22.0804"
    session=$(value SessionID)
    ask "{\"FunctionName\": \"GetCallCount\", \"SessionId\": \"$session\"}"
    [ "$(value result)" = 1 ] || fail "the session's adapter call answered $answer"
    ok "a call of the session reaches the same adapter"
    compgen -G "/tmp/KTTolvarine/KTSampleAdapter-*.so" >/dev/null || fail "no private adapter copy in the private /tmp"

    kill -TERM "$service"
    for _ in $(seq 100); do
        kill -0 "$service" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$service" 2>/dev/null && fail "the service did not stop within 10 s of SIGTERM"
    wait "$service"
    status=$?
    trap - EXIT
    [ $status -eq 0 ] || fail "the service exited with status $status on SIGTERM"
    logged "Ready to suicide" || fail "the final routine did not run on SIGTERM"
    compgen -G "/tmp/KTTolvarine/KTSampleAdapter-*.so" >/dev/null && fail "the adapter copy is left after SIGTERM"
    ok "SIGTERM runs the final routine (copy deleted) and the service exits with status 0"
    exit 0
fi

# --- outside: build, inspect and unpack the package ------------------------------
[ $# -eq 1 ] || { echo "usage: package-test.sh BUILD-DIR" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 1
for tool in cmake cpack dpkg-deb dpkg-shlibdeps curl base64; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (dpkg-dev for dpkg-shlibdeps)"
done
[ -x "$build/bin/tolvarine" ] || fail "no service in $build/bin"

scratch=$(mktemp -d /tmp/tolvarine-package-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# cpack works in its own folder, so a package build of the same tree alongside
# does not meet this one.
if ! (cd "$build" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1); then
    tail -n 30 "$scratch/cpack.log" >&2
    fail "cpack -G DEB"
fi
debs=("$scratch"/out/tolvarine_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no tolvarine_*.deb"
deb=${debs[0]}
ok "cpack made $(basename "$deb")"

contents=$(dpkg -c "$deb" | awk '{ print $NF }') || fail "dpkg -c"
for path in \
    ".$PREFIX/bin/tolvarine" \
    ".$PREFIX/bin/KT/KTSampleAdapter.so" \
    ".$PREFIX/bin/KTInstallerVersion.txt" \
    ".$PREFIX/bin/tolvarine-trust" \
    ".$PREFIX/bin/tolvarine-adapter-check" \
    ".$PREFIX/include/tolvarine/session/TolvarineAdapter.h" \
    ".$PREFIX/include/tolvarine/format/Json.h" \
    ".$PREFIX/share/doc/tolvarine/adapters.md" \
    "./usr/lib/systemd/user/tolvarine.service"; do
    grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
grep -qxF ".$PREFIX/bin/adapters.d/" <<<"$contents" || fail "the package lacks the folder $PREFIX/bin/adapters.d"
grep -qF ".$PREFIX/lib/systemd" <<<"$contents" &&
    fail "the package carries the unit under the prefix as well"
grep -qE "keygen|Test|/tests/" <<<"$contents" && fail "the package carries build tools or tests"
grep -qE "tolvarine-ca|\.pem$|\.sealed$|\.key$" <<<"$contents" && fail "the package carries a CA, certificate or key"
ok "dpkg -c lists the service, the sample adapter, the tools, the kit and the unit, and no CA or key"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tolvarine ] || fail "Package is $(field Package)"
[ "$(field Version)" = 1.0.22.0804 ] || fail "Version is $(field Version)"
depends=$(field Depends)
for library in libmicrohttpd libgnutls; do
    grep -q "$library" <<<"$depends" || fail "Depends ($depends) lacks $library"
done
grep -qw libnss3-tools <<<"$(field Recommends)" || fail "Recommends lacks libnss3-tools"
ok "control: Depends $depends; Recommends $(field Recommends)"

root=$scratch/root
dpkg -x "$deb" "$root" || fail "dpkg -x"
# Each user's service makes its own identity: nothing the package installs
# holds a certificate or a key, sealed or not.
# (A PEM block: its armour line, then a line of Base64; the trust tool names
# the armour alone.)
if grep -rlzP -- '-----BEGIN [A-Z ]+-----\r?\n[A-Za-z0-9+/=]{40,}' "$root" >"$scratch/secrets.txt"; then
    cat "$scratch/secrets.txt" >&2
    fail "packaged files hold a certificate or key"
fi
ok "no packaged file holds a certificate or a key"
unit=$root/usr/lib/systemd/user/tolvarine.service
grep -qx "ExecStart=$PREFIX/bin/tolvarine" "$unit" || fail "the unit does not start $PREFIX/bin/tolvarine"
grep -qx "Restart=on-failure" "$unit" || fail "the unit does not restart on failure"
grep -qx "KillSignal=SIGTERM" "$unit" || fail "the unit does not stop with SIGTERM"
ok "the user unit starts $PREFIX/bin/tolvarine, restarts on failure, stops with SIGTERM"

"$root$PREFIX/bin/tolvarine-adapter-check" "$root$PREFIX/bin/KT/KTSampleAdapter.so" >"$scratch/check.log" 2>&1 ||
    { cat "$scratch/check.log" >&2; fail "the packaged check tool rejects the packaged sample adapter"; }
ok "the packaged tolvarine-adapter-check passes the packaged sample adapter"
"$root$PREFIX/bin/tolvarine-trust" --help >/dev/null || fail "the packaged tolvarine-trust --help"

# A full install under a prefix with a blank: the unit lies under the prefix
# and starts the service there.
installed="$scratch/pre fix"
cmake --install "$build" --prefix "$installed" >"$scratch/install.log" 2>&1 ||
    { tail -n 20 "$scratch/install.log" >&2; fail "cmake --install"; }
[ -x "$installed/bin/tolvarine" ] && [ -f "$installed/bin/KT/KTSampleAdapter.so" ] ||
    fail "cmake --install did not put the service and the sample adapter under the prefix"
[ "$(stat -c %a "$installed/bin/adapters.d")" = 755 ] ||
    fail "cmake --install did not make the registration folder bin/adapters.d with mode 0755"
grep -qxF "ExecStart=\"$installed/bin/tolvarine\"" "$installed/lib/systemd/user/tolvarine.service" ||
    fail "the installed unit does not start $installed/bin/tolvarine"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$installed/lib/systemd/user/tolvarine.service" ||
        fail "systemd-analyze verify of the unit of cmake --install"
fi
ok "cmake --install --prefix puts the unit under the prefix, starting the service there"

[ "$(id -u)" -eq 0 ] || skip "running the service needs root for the namespaces"
for tool in unshare ip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
ns=(unshare -n -m -p -f --kill-child --mount-proc)
"${ns[@]}" true 2>/dev/null || skip "network, mount and pid namespaces are not available here"
TOLVARINE_PACKAGE_TEST_INNER=1 timeout 120 "${ns[@]}" -- bash "$0" "$scratch"
