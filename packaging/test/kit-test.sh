#!/usr/bin/env bash
# From nothing to a page calling a new adapter, as an adapter maker goes:
# cmake --install of a build into a temporary prefix, the template project
# of the kit built against that staged kit (find_package) and its check
# test run, the library installed beside the staged service and registered
# with the staged check tool (--register --install into its adapters.d),
# then the staged service started in private namespaces and the adapter
# called by PathID and by LibDir/ComName.
#
#   kit-test.sh BUILD-DIR SOURCE-DIR
#
# Exits 0 when everything passed, 1 on a failure, 77 (skipped) when a tool
# is missing or the namespaces are not available (not root).
set -uo pipefail

SKIP=77
PORT=56306

fail() {
    echo "FAIL  $*" >&2
    exit 1
}
ok() { echo "ok    $*"; }

build=$1
source=$(cd "$2" && pwd) || exit 1
VERSION=$(head -n 1 "$source/VERSION")   # the service's version
SERVICE_ENV_SKIP_STATUS=$SKIP
# shellcheck source=../../bench/service-env.sh
source "$source/bench/service-env.sh"

# --- outside: stage the installation, build and register the template ---------
if [ -z "${KIT_TEST_STAGE:-}" ]; then
    for tool in cmake ctest curl base64; do
        command -v "$tool" >/dev/null || service_env_skip "$tool is not installed"
    done
    build=$(cd "$build" && pwd) || exit 1
    scratch=$(mktemp -d /tmp/tolvarine-kit-test.XXXXXX) || exit 1
    trap 'rm -rf "$scratch"' EXIT
    stage=$scratch/stage
    cmake --install "$build" --prefix "$stage" >"$scratch/install.log" 2>&1 ||
        { tail -n 20 "$scratch/install.log" >&2; fail "cmake --install into $stage"; }
    bin=$stage/bin
    for path in share/cmake/TolvarineAdapter/TolvarineAdapterConfig.cmake \
        include/tolvarine/session/TolvarineAdapter.h share/doc/tolvarine/examples/adapter-template/CMakeLists.txt; do
        [ -f "$stage/$path" ] || fail "the staged install lacks $path"
    done
    ok "cmake --install stages the service, the check tool, the kit and the template"

    # The template as a maker takes it: a copy of the installed one, built
    # against the staged kit only (no path into this source tree).
    template=$scratch/template
    cp -r "$stage/share/doc/tolvarine/examples/adapter-template" "$template"
    grep -rqF "$source" "$template" && fail "the installed template names the source tree"
    cmake -S "$template" -B "$template/build" -DCMAKE_PREFIX_PATH="$stage" >"$scratch/template.log" 2>&1 &&
        cmake --build "$template/build" >>"$scratch/template.log" 2>&1 ||
        { tail -n 30 "$scratch/template.log" >&2; fail "the template does not build against the staged kit"; }
    # Imported targets' headers come as -isystem.
    grep -rqF -- "$stage/include/tolvarine" "$template/build/CMakeFiles" ||
        fail "the template is not compiled against the staged kit's headers"
    ok "the template builds against the staged kit (find_package(TolvarineAdapter), Tolvarine::Adapter)"
    ctest --test-dir "$template/build" --output-on-failure >"$scratch/template-test.log" 2>&1 ||
        { cat "$scratch/template-test.log" >&2; fail "the template's check test"; }
    ok "the template's test runs the staged check tool and passes"

    # The same source with the kit's pkg-config file instead of CMake.
    if command -v pkg-config >/dev/null && command -v cc >/dev/null; then
        cflags=$(PKG_CONFIG_PATH="$stage/share/pkgconfig" pkg-config --cflags tolvarine-adapter) ||
            fail "pkg-config --cflags tolvarine-adapter with the staged .pc"
        mkdir -p "$scratch/pc/Example"
        # shellcheck disable=SC2086
        cc -shared -fPIC -fvisibility=hidden -Wall -Werror -Wl,--no-undefined $cflags \
            -o "$scratch/pc/Example/ExampleAdapter.so" "$template/src/ExampleAdapter.c" ||
            fail "the template's source does not build with the staged kit's pkg-config flags"
        "$bin/tolvarine-adapter-check" -f Hello -p name=pc -x "Hello, pc" "$scratch/pc/Example/ExampleAdapter.so" \
            >"$scratch/pc.log" 2>&1 || { cat "$scratch/pc.log" >&2; fail "the adapter built with pkg-config fails the check"; }
        ok "the template's source built with pkg-config --cflags tolvarine-adapter passes the check"
    fi

    cmake --install "$template/build" >"$scratch/template-install.log" 2>&1 ||
        { cat "$scratch/template-install.log" >&2; fail "cmake --install of the template"; }
    library=$bin/Example/ExampleAdapter.so
    [ -f "$library" ] || fail "cmake --install of the template did not put $library beside the service"
    ok "cmake --install of the template puts Example/ExampleAdapter.so beside the staged service"

    "$bin/tolvarine-adapter-check" -f Hello -p name=Kit -x "Hello, Kit" --register \
        --install "$bin/adapters.d" "$library" >"$scratch/register.log" 2>&1 ||
        { cat "$scratch/register.log" >&2; fail "the check tool does not register the template adapter"; }
    row=$(grep -E '^[0-9A-F]{32} Example ExampleAdapter$' "$scratch/register.log") ||
        { cat "$scratch/register.log" >&2; fail "no drop-in row printed"; }
    dropin=$bin/adapters.d/Example-ExampleAdapter.conf
    grep -qxF "$row" "$dropin" || fail "$dropin does not hold the printed row $row"
    [ "$(stat -c %a "$dropin")" = 644 ] || fail "$dropin has mode $(stat -c %a "$dropin"), not 644"
    ok "tolvarine-adapter-check --register --install writes $row (0644)"

    # The scratch folder goes when the namespaces' run has ended.
    export KIT_TEST_STAGE=$stage KIT_TEST_ROW=$row SERVICE_ENV_KEEP="$scratch $source"
    service_env_enter "$0" "$build" "$source" &
    wait $!
    exit $?
fi
# Inside: the loopback up, a private /tmp with the scratch folder kept.
service_env_enter "$0" "$build" "$source"

# --- inside the namespaces: the staged service and a page's calls -------------
# (::1 may be missing in the namespace: the service then serves 127.0.0.1 alone.)
stage=$KIT_TEST_STAGE
pathId=${KIT_TEST_ROW%% *}
log=$(mktemp /tmp/kit-service.XXXXXX)
service_start kit "$log" -- "$stage/bin/tolvarine"
stop() { service_stop kit 5; }
trap stop EXIT
SERVICE_READY_ADDRESSES=127.0.0.1 service_wait_ready kit 20 "$PORT" || { sed 's/\x1b\[[0-9;]*m//g' "$log" | tail -n 30 >&2; fail "the staged service did not start"; }
plain() { sed 's/\x1b\[[0-9;]*m//g' "$log"; }
# grep reads the whole log: an early exit (-q) would end sed with SIGPIPE,
# which pipefail counts as a failure.
plain | grep -F "Registered adapter: $pathId Example/ExampleAdapter" >/dev/null ||
    { plain | grep -i regist >&2; fail "the staged service did not register the row"; }
ok "the staged service reads the row at start"

# The CA of the service's identity: service-env.sh names it where it
# provides the helper; else the staged installation's.
if declare -F service_ca_path >/dev/null; then
    ca=$(service_ca_path)
else
    ca=$stage/share/tolvarine/tolvarine-ca.pem
fi
ask() {
    local parameter
    parameter=$(printf '%s' "$2" | base64 -w0)
    answer=$(curl -sS --max-time 10 --cacert "$ca" -H "Origin: $1" \
        --data-urlencode "Parameter=$parameter" "https://localhost:$PORT/") || fail "no answer to $2"
}
value() {
    printf '%s' "$answer" | sed -n "s/.*\"$1\": *\"\([^\"]*\)\".*/\1/p" | base64 -d
}

for naming in "\"PathID\": \"$pathId\"" '"LibDir": "Example", "ComName": "ExampleAdapter"'; do
    ask https://localhost "{\"FunctionName\": \"TolvarineEcho\", $naming, \"minServerVersion\": \"$VERSION\", \"minLibVersion\": \"1.0.0.0\"}"
    [ "$(value result)" = 0 ] || fail "echo naming $naming answered $answer"
    [ "$(value LibVersion)" = 1.0.0.0 ] || fail "echo naming $naming reports LibVersion $(value LibVersion)"
    session=$(value SessionID)
    [ -n "$session" ] || fail "echo naming $naming gave no session: $answer"
    ask https://localhost "{\"FunctionName\": \"Hello\", \"SessionId\": \"$session\", \"name\": \"page\"}"
    [ "$(value result)" = "Hello, page" ] || fail "Hello in the session of $naming answered $answer"
    ask https://localhost "{\"FunctionName\": \"GetCallCount\", \"SessionId\": \"$session\"}"
    [ "$(value result)" = 2 ] || fail "GetCallCount in the session of $naming answered $answer"
    ok "naming the adapter by {$naming}: echo 0 with LibVersion 1.0.0.0, Hello and GetCallCount in its session"
done

# An origin the template does not list gets its refusal and no session.
ask https://elsewhere.example "{\"FunctionName\": \"Hello\", \"PathID\": \"$pathId\", \"minServerVersion\": \"$VERSION\"}"
[ "$(value result)" = "ExampleAdapter: this origin may not use the adapter" ] ||
    fail "a page of an unlisted origin got $answer"
ok "a page of an unlisted origin gets the template's refusal"

stop
trap - EXIT
[ "$SERVICE_STOPPED_CLEANLY" = 1 ] || fail "the staged service did not stop on SIGTERM"
exit 0
