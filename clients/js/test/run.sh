#!/usr/bin/env bash
# Runs one group of the page client's tests; exits 77 (skipped) with a
# reason when what the group needs is missing.
#
#   run.sh pack      packs the npm package (npm pack) into $TOLVARINE_CLIENT_OUT
#   run.sh unit      the package against a fake service, its manifest and declarations
#   run.sh service   the package against the real service (root, namespaces)
#   run.sh browser   the demo page in headless Chromium and Firefox ESR against
#                    the real service
#   run.sh examples  the documents' code examples: type-checked, and those
#                    marked to run run against the real service (type-checked
#                    only where the service cannot be started)
#
# The test groups import the package that "run.sh pack" left in
# $TOLVARINE_CLIENT_OUT; without one they pack it into a folder of their own
# first. TOLVARINE_BIN_DIR: the build's bin folder (default: build/bin of the
# checkout).
set -uo pipefail

SKIP=77
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
js=$(cd "$here/.." && pwd)

skip() {
    echo "skipped: $*"
    exit $SKIP
}

command -v node >/dev/null || skip "Node.js is not installed"
major=$(node -p 'process.versions.node.split(".")[0]')
[ "$major" -ge 18 ] || skip "Node.js $(node --version) is older than 18"

# Makes the packed package importable as "tolvarine-client": packs it
# unless $TOLVARINE_CLIENT_OUT holds one, then sets what use-package.mjs reads.
use_package() {
    local out=${TOLVARINE_CLIENT_OUT:-}
    if [ -z "$out" ] || [ ! -d "$out/consumer/node_modules/tolvarine-client" ]; then
        command -v npm >/dev/null || skip "npm is not installed: the tests import the packed package"
        [ -d "$js/node_modules/esbuild" ] || skip "esbuild is not installed (it makes the browser build): run npm ci in $js"
        out=$(mktemp -d "${TMPDIR:-/tmp}/tolvarine-client.XXXXXX")
        # shellcheck disable=SC2064
        trap "rm -rf '$out'" EXIT
        node "$js/scripts/pack.mjs" "$out" >/dev/null || exit 1
    fi
    export TOLVARINE_CLIENT_CONSUMER=$out/consumer
    node_args=(--import "$js/test/use-package.mjs")
}

# The hooks that point "tolvarine-client" at the package need Node 20.6.
node_has_hooks() {
    node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 6) ? 0 : 1)'
}

case "${1:-}" in
pack)
    command -v npm >/dev/null || skip "npm is not installed"
    [ -d "$js/node_modules/esbuild" ] || skip "esbuild is not installed (it makes the browser build): run npm ci in $js"
    [ -n "${TOLVARINE_CLIENT_OUT:-}" ] || { echo "TOLVARINE_CLIENT_OUT names no folder" >&2; exit 2; }
    exec node "$js/scripts/pack.mjs" "$TOLVARINE_CLIENT_OUT"
    ;;
unit | service | browser | examples)
    node_has_hooks || skip "Node.js $(node --version) is older than 20.6 (module hooks)"
    use_package
    ;;&
unit)
    node --test "${node_args[@]}" "$js/test/client.test.mjs" "$js/test/types.test.mjs"
    ;;
service)
    # A short adapter time limit, so that a hung adapter's 61908 comes soon.
    TOLVARINE_SERVICE_PROFILE="Adapter Timeout=${TOLVARINE_TEST_ADAPTER_TIMEOUT:-4}" \
        "$here/with-service.sh" node --test "${node_args[@]}" "$js/test/service.test.mjs"
    ;;
browser)
    chromium=${CHROMIUM:-/usr/bin/chromium}
    [ -x "$chromium" ] || skip "no Chromium at $chromium (Debian packages chromium and chromium-driver)"
    command -v certutil >/dev/null || skip "certutil is not installed (Debian package libnss3-tools)"
    [ -d "$js/node_modules/puppeteer-core" ] || skip "puppeteer-core is not installed: run npm ci in $js"
    "$here/with-service.sh" node --test "${node_args[@]}" "$js/test/browser.test.mjs"
    ;;
examples)
    "$here/with-service.sh" node --test "${node_args[@]}" "$js/test/examples.test.mjs"
    rc=$?
    [ $rc -eq $SKIP ] || exit $rc
    echo "the service cannot be started here: the examples are checked, not run"
    node --test "${node_args[@]}" "$js/test/examples.test.mjs"
    ;;
*)
    echo "usage: run.sh pack|unit|service|browser|examples" >&2
    exit 2
    ;;
esac
