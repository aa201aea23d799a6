#!/usr/bin/env bash
# Builds the Debian package of a build folder, checks its contents and
# control fields, unpacks it into a temporary root with dpkg -x and runs the
# service from there: in a private network, mount and pid namespace with its
# own /tmp, so it meets no other service and leaves /tmp/KTTolvarine alone.
#
#   package-test.sh BUILD-DIR SOURCE-DIR
#
# Exits 0 when everything passed, 1 on a failure, 77 (skipped) when a tool is
# missing or, after the package checks passed, when the service cannot be
# run in namespaces (not root).
set -uo pipefail

SKIP=77
PREFIX=/opt/tolvarine
SAMPLE_PATH_ID=B9A2A7E26A8B8ECD659F271C9E2C88BC
PORTS=(56306 56316 56336)
# The version the build gives the service and the package, from the checkout.
VERSION=$(head -n 1 "$(dirname "$0")/../../VERSION")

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
        # The unit's Documentation= pages are looked up among the packaged ones.
        mkdir -p -m 0700 "$scratch/runtime"
        verified=$(XDG_RUNTIME_DIR=$scratch/runtime MANPATH=$root/usr/share/man \
            systemd-analyze verify --user "$unit" 2>&1) && [ -z "$verified" ] ||
            { printf '%s\n' "$verified" >&2; fail "systemd-analyze verify of the packaged unit"; }
        ok "systemd-analyze verify --user accepts the packaged unit and finds its manual pages"
    fi
    executable=$(sed -n 's/^ExecStart=\(.*\) --log-level notice$/\1/p' "$unit")

    # The links in /usr/bin reach the unpacked tree at its real place.
    [ "$("$root/usr/bin/tolvarine" --version)" = "tolvarine $VERSION" ] ||
        fail "/usr/bin/tolvarine --version"
    "$root/usr/bin/tolvarine-trust" --help >/dev/null || fail "/usr/bin/tolvarine-trust --help"
    "$root/usr/bin/tolvarine-adapter-check" --help >/dev/null || fail "/usr/bin/tolvarine-adapter-check --help"
    ok "the links in /usr/bin run the installed programs"

    # The kit as the Debian package puts it: pkg-config finds it in
    # /usr/share/pkgconfig, and an adapter built with its flags passes the check.
    if command -v pkg-config >/dev/null && command -v cc >/dev/null; then
        cflags=$(PKG_CONFIG_PATH= PKG_CONFIG_LIBDIR=$root/usr/share/pkgconfig pkg-config --cflags tolvarine-adapter) ||
            fail "pkg-config --cflags tolvarine-adapter with the packaged .pc"
        cflags=${cflags%% }
        [ "$cflags" = "-I$PREFIX/include/tolvarine" ] || fail "pkg-config --cflags gives $cflags"
        mkdir -p "$scratch/kit/KT"
        # shellcheck disable=SC2086
        # The sample hashes with GnuTLS and reads its text entry with jsmn.
        cc -shared -fPIC -fvisibility=hidden $cflags -o "$scratch/kit/KT/KTSampleAdapter.so" \
            "$PREFIX/share/doc/tolvarine/examples/KTSampleAdapter.c" $(pkg-config --cflags --libs gnutls) ||
            fail "the packaged sample does not build with the kit's flags"
        "$PREFIX/bin/tolvarine-adapter-check" "$scratch/kit/KT/KTSampleAdapter.so" >"$scratch/kit.log" 2>&1 ||
            { cat "$scratch/kit.log" >&2; fail "the adapter built with the kit fails the check"; }
        ok "pkg-config --cflags tolvarine-adapter gives $cflags; the sample built with it passes the check"
    fi
    # The CMake package as the Debian package puts it in /usr/share/cmake:
    # the packaged template finds it and its check test passes.
    if command -v cc >/dev/null; then
        cp -r "$PREFIX/share/doc/tolvarine/examples/adapter-template" "$scratch/template"
        { cmake -S "$scratch/template" -B "$scratch/template/build" -DCMAKE_PREFIX_PATH="$root/usr" &&
            cmake --build "$scratch/template/build" &&
            ctest --test-dir "$scratch/template/build" --output-on-failure; } >"$scratch/template.log" 2>&1 ||
            { tail -n 30 "$scratch/template.log" >&2; fail "the packaged template with the packaged CMake package"; }
        grep -qF "TolvarineAdapter_DIR:PATH=$root/usr/share/cmake/TolvarineAdapter" "$scratch/template/build/CMakeCache.txt" ||
            fail "the packaged template did not take the CMake package of /usr/share/cmake"
        ok "find_package(TolvarineAdapter) takes /usr/share/cmake; the packaged template builds and passes its check"
    fi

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
    ask "{\"FunctionName\": \"TolvarineEcho\", \"PathID\": \"$SAMPLE_PATH_ID\", \"minServerVersion\": \"$VERSION\", \"InstallerName\": \"KTInstaller\"}"
    [ "$(value result)" = 0 ] || fail "echo through the sample adapter answered $answer"
    [ "$(value LibVersion)" = 1.2.0.0 ] || fail "echo reports the sample adapter's version: $answer"
    [ "$(value InstallerVersion)" = "$VERSION" ] || fail "echo reports the installed installer version: $answer"
    ok "echo through the installed sample adapter: result 0, LibVersion 1.2.0.0, InstallerVersion $VERSION"
    session=$(value SessionID)
    ask "{\"FunctionName\": \"GetCallCount\", \"SessionId\": \"$session\"}"
    [ "$(value result)" = 1 ] || fail "the session's adapter call answered $answer"
    ok "a call of the session reaches the same adapter"

    # The doctor of the unpacked package finds what lies beside it: the
    # running service on every address, the trust tool, the sample adapter.
    doctor=$("$executable" doctor 2>&1)
    grep -q "^ok    service   6 of 6 addresses answer" <<<"$doctor" ||
        { printf '%s\n' "$doctor" >&2; fail "tolvarine doctor does not find the service on its six addresses"; }
    grep -q "^ok    adapters  1 of 28 built-in adapters installed, 0 registered (KT/KTSampleAdapter.so)" <<<"$doctor" ||
        { printf '%s\n' "$doctor" >&2; fail "tolvarine doctor does not find the installed sample adapter"; }
    grep -q "tolvarine-trust is neither beside" <<<"$doctor" &&
        { printf '%s\n' "$doctor" >&2; fail "tolvarine doctor does not find tolvarine-trust beside it"; }
    ok "tolvarine doctor of the package finds the service, the trust tool and the adapter"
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
[ $# -eq 2 ] || { echo "usage: package-test.sh BUILD-DIR SOURCE-DIR" >&2; exit 2; }
build=$(cd "$1" && pwd) || exit 1
build_source=$(cd "$2" && pwd) || exit 1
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
devs=("$scratch"/out/tolvarine-dev_*_all.deb)
[ ${#devs[@]} -eq 1 ] && [ -f "${devs[0]}" ] || fail "cpack made no tolvarine-dev_*_all.deb"
dev=${devs[0]}
ok "cpack made $(basename "$deb") and $(basename "$dev")"

# Fails unless the file list $2 (of the package named $1) holds every path
# that follows.
holds_all() {
    local package=$1 list=$2 path
    shift 2
    for path; do
        grep -qxF "$path" <<<"$list" || fail "$package lacks $path"
    done
}

listing=$(dpkg -c "$deb") || fail "dpkg -c"
contents=$(awk '{ print $NF }' <<<"$listing")
holds_all tolvarine "$contents" \
    ".$PREFIX/bin/tolvarine" \
    ".$PREFIX/bin/KT/KTSampleAdapter.so" \
    ".$PREFIX/bin/KTInstallerVersion.txt" \
    ".$PREFIX/bin/tolvarine-trust" \
    ".$PREFIX/bin/tolvarine-adapter-check" \
    ".$PREFIX/share/doc/tolvarine/adapters.md" \
    "./usr/lib/systemd/user/tolvarine.service" \
    "./usr/share/doc/tolvarine/copyright" \
    "./usr/share/doc/tolvarine/changelog.Debian.gz" \
    "./usr/share/doc/tolvarine/README.Debian" \
    "./usr/share/man/man1/tolvarine.1.gz" \
    "./usr/share/man/man1/tolvarine-trust.1.gz" \
    "./usr/share/man/man1/tolvarine-adapter-check.1.gz" \
    "./usr/share/man/man5/tolvarine.ini.5.gz" \
    ".$PREFIX/bin/adapters.d/"
grep -qF ".$PREFIX/lib/systemd" <<<"$contents" &&
    fail "the package carries the unit under the prefix as well"
grep -qF ".$PREFIX/share/man" <<<"$contents" && fail "the package carries the manual pages under the prefix"
grep -qE "keygen|Test|/tests/" <<<"$contents" && fail "the package carries build tools or tests"
grep -qE "/include/|pkgconfig|/cmake/|adapter-template" <<<"$contents" && fail "the kit is in the service's package"
grep -qE "tolvarine-ca|\.pem$|\.sealed$|\.key$" <<<"$contents" && fail "the package carries a CA, certificate or key"
ok "dpkg -c lists the service, the sample adapter, the tools, the unit, the documents and manuals, and no CA or key"

# Links in /usr/bin, absolute (they cross from /usr to /opt).
for program in tolvarine tolvarine-trust tolvarine-adapter-check; do
    grep -qE "^l.* \./usr/bin/$program -> $PREFIX/bin/$program\$" <<<"$listing" ||
        fail "no link /usr/bin/$program -> $PREFIX/bin/$program"
done
ok "links in /usr/bin for tolvarine, tolvarine-trust and tolvarine-adapter-check"

dev_contents=$(dpkg -c "$dev" | awk '{ print $NF }') || fail "dpkg -c of the kit"
holds_all tolvarine-dev "$dev_contents" \
    ".$PREFIX/include/tolvarine/session/TolvarineAdapter.h" \
    ".$PREFIX/include/tolvarine/format/Json.h" \
    ".$PREFIX/share/pkgconfig/tolvarine-adapter.pc" \
    ".$PREFIX/share/doc/tolvarine/examples/KTSampleAdapter.c" \
    ".$PREFIX/share/cmake/TolvarineAdapter/TolvarineAdapterConfig.cmake" \
    ".$PREFIX/share/cmake/TolvarineAdapter/TolvarineAdapterConfigVersion.cmake" \
    ".$PREFIX/share/doc/tolvarine/examples/adapter-template/CMakeLists.txt" \
    ".$PREFIX/share/doc/tolvarine/examples/adapter-template/src/ExampleAdapter.c" \
    "./usr/share/pkgconfig/tolvarine-adapter.pc" \
    "./usr/share/cmake/TolvarineAdapter/TolvarineAdapterConfig.cmake" \
    "./usr/share/cmake/TolvarineAdapter/TolvarineAdapterConfigVersion.cmake" \
    "./usr/share/doc/tolvarine-dev/copyright" \
    "./usr/share/doc/tolvarine-dev/changelog.Debian.gz"
ok "tolvarine-dev holds the headers, both tolvarine-adapter.pc, both CMake packages, the sample's source and the template"

# No maintainer script: installing the package starts nothing for anyone.
for package in "$deb" "$dev"; do
    rm -rf "$scratch/control" && dpkg-deb -e "$package" "$scratch/control" || fail "dpkg-deb -e"
    for script in preinst postinst prerm postrm; do
        [ -e "$scratch/control/$script" ] && fail "$(basename "$package") has a $script"
    done
done
ok "neither package has a maintainer script"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tolvarine ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$VERSION-1" ] || fail "Version is $(field Version)"
[ "$(dpkg-deb -f "$dev" Package)" = tolvarine-dev ] || fail "the kit's Package is $(dpkg-deb -f "$dev" Package)"
[ "$(dpkg-deb -f "$dev" Architecture)" = all ] || fail "the kit is not Architecture: all"
# A Description: one synopsis line, then body lines that each begin with a
# blank, and no ";" (what a CMake list left in it once).
for package in "$deb" "$dev"; do
    rm -rf "$scratch/control" && dpkg-deb -e "$package" "$scratch/control" || fail "dpkg-deb -e"
    synopsis=$(sed -n 's/^Description: //p' "$scratch/control/control")
    body=$(awk '/^Description:/ { inside = 1; next } inside && /^[^ ]/ { inside = 0 } inside' "$scratch/control/control")
    [ -n "$synopsis" ] && [ ${#synopsis} -le 80 ] || fail "synopsis of $(basename "$package"): '$synopsis'"
    [ "$(grep -c . <<<"$body")" -ge 2 ] || fail "$(basename "$package") has no body"
    grep -qF ";" "$scratch/control/control" && fail "a ';' in the control file of $(basename "$package")"
done
ok "Descriptions: a synopsis line, then an indented body"
depends=$(field Depends)
for library in libmicrohttpd libgnutls libpsl publicsuffix; do
    grep -q "$library" <<<"$depends" || fail "Depends ($depends) lacks $library"
done
grep -qw libnss3-tools <<<"$(field Recommends)" || fail "Recommends lacks libnss3-tools"
ok "control: Depends $depends; Recommends $(field Recommends)"

root=$scratch/root
dpkg -x "$deb" "$root" || fail "dpkg -x"
dpkg -x "$dev" "$root" || fail "dpkg -x of the kit"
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
grep -qx "ExecStart=$PREFIX/bin/tolvarine --log-level notice" "$unit" ||
    fail "the unit does not start $PREFIX/bin/tolvarine at the notice level"
grep -qx "Type=notify" "$unit" || fail "the unit does not wait for the service's readiness"
grep -qx "Restart=on-failure" "$unit" || fail "the unit does not restart on failure"
grep -qx "KillSignal=SIGTERM" "$unit" || fail "the unit does not stop with SIGTERM"
ok "the user unit starts $PREFIX/bin/tolvarine as Type=notify, restarts on failure, stops with SIGTERM"

doc=$root/usr/share/doc/tolvarine
head -n 1 "$doc/copyright" | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
    fail "the copyright file is not in the machine-readable format"
grep -q "^Files: \*" "$doc/copyright" && grep -q "^License: " "$doc/copyright" || fail "the copyright file has no Files/License"
zcat "$doc/changelog.Debian.gz" | head -n 1 | grep -qF "tolvarine ($VERSION-1) " ||
    fail "changelog.Debian.gz does not open with this version"
grep -qF "systemctl --user enable --now tolvarine" "$doc/README.Debian" &&
    grep -qF "tolvarine-trust add" "$doc/README.Debian" || fail "README.Debian does not say how to enable the unit and trust the CA"
ok "copyright (machine-readable), changelog.Debian.gz and README.Debian"

if command -v man >/dev/null; then
    for page in man1/tolvarine.1 man1/tolvarine-trust.1 man1/tolvarine-adapter-check.1 man5/tolvarine.ini.5; do
        text=$(MANWIDTH=80 man -l "$root/usr/share/man/$page.gz" 2>"$scratch/man.err") &&
            [ ! -s "$scratch/man.err" ] || { cat "$scratch/man.err" >&2; fail "man -l $page"; }
        grep -q "EXIT STATUS\|KEYS" <<<"$text" || fail "$page has no EXIT STATUS (or KEYS) section"
    done
    text=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/tolvarine.1.gz" 2>/dev/null)
    grep -qF "Start-up failed" <<<"$text" || fail "tolvarine(1) does not document the exit status 1"
    text=$(MANWIDTH=80 man -l "$root/usr/share/man/man5/tolvarine.ini.5.gz" 2>/dev/null)
    for key in "Log Level" "Log File" "Log MaxSize" "Adapter Timeout" "Adapter Isolation"; do
        grep -qF "$key" <<<"$text" || fail "tolvarine.ini(5) does not document $key"
    done
    ok "the manual pages render without a warning and document the exit statuses and every profile key"
fi

if command -v lintian >/dev/null; then
    lintian --tag-display-limit 0 "$deb" "$dev" >"$scratch/lintian.log" 2>&1
    grep -v "^running with root privileges" "$scratch/lintian.log" | sed 's/^/      /'
    grep -q "^E: " "$scratch/lintian.log" && fail "lintian reports errors"
    # Every warning that stays is one that docs/packaging.md explains.
    while read -r tag; do
        grep -qF -- "\`$tag\`" "$build_source/docs/packaging.md" ||
            fail "lintian warns $tag, which docs/packaging.md does not explain"
    done < <(sed -n 's/^W: [^:]*: \([a-z0-9-]*\).*/\1/p' "$scratch/lintian.log" | sort -u)
    ok "lintian: no errors; each warning is explained in docs/packaging.md"
else
    echo "skip  lintian is not installed (tools/setup-deps.sh installs it)"
fi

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
grep -qxF "ExecStart=\"$installed/bin/tolvarine\" --log-level notice" "$installed/lib/systemd/user/tolvarine.service" ||
    fail "the installed unit does not start $installed/bin/tolvarine"
if command -v systemd-analyze >/dev/null; then
    mkdir -p -m 0700 "$scratch/runtime"
    XDG_RUNTIME_DIR=$scratch/runtime MANPATH=$installed/share/man \
        systemd-analyze verify --user "$installed/lib/systemd/user/tolvarine.service" ||
        fail "systemd-analyze verify of the unit of cmake --install"
fi
ok "cmake --install --prefix puts the unit under the prefix, starting the service there"
[ -f "$installed/share/man/man1/tolvarine.1.gz" ] && [ -f "$installed/share/man/man5/tolvarine.ini.5.gz" ] ||
    fail "cmake --install puts no manual pages under the prefix"
[ -f "$installed/include/tolvarine/session/TolvarineAdapter.h" ] || fail "cmake --install puts no kit under the prefix"
if command -v pkg-config >/dev/null; then
    cflags=$(PKG_CONFIG_PATH="$installed/share/pkgconfig" pkg-config --cflags tolvarine-adapter) ||
        fail "pkg-config of the kit under the prefix"
    # One -I flag, its blanks escaped with "\".
    include=$(sed -e 's/^-I//' -e 's/ *$//' -e 's/\\ / /g' <<<"$cflags")
    [ -f "$include/session/TolvarineAdapter.h" ] || fail "the kit under the prefix gives $cflags"
    ok "the kit under the prefix finds its headers from its own place: $cflags"
fi

[ "$(id -u)" -eq 0 ] || skip "running the service needs root for the namespaces"
for tool in unshare ip; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
ns=(unshare -n -m -p -f --kill-child --mount-proc)
"${ns[@]}" true 2>/dev/null || skip "network, mount and pid namespaces are not available here"
TOLVARINE_PACKAGE_TEST_INNER=1 timeout 120 "${ns[@]}" -- bash "$0" "$scratch"
