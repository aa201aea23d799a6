#!/usr/bin/env bash
# Runs one group of the page client's tests; exits 77 (skipped) with a
# reason when what the group needs is missing.
#
#   run.sh unit      the client against a fake service, and its declarations
#   run.sh service   the client against the real service (root, namespaces)
#   run.sh browser   the demo page in headless Chromium against the real service
#
# TOLVARINE_BIN_DIR: the build's bin folder (default: build/bin of the checkout).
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

case "${1:-}" in
unit)
    exec node --test "$js/test/client.test.mjs" "$js/test/types.test.mjs"
    ;;
service)
    exec "$here/with-service.sh" node --test "$js/test/service.test.mjs"
    ;;
browser)
    chromium=${CHROMIUM:-/usr/bin/chromium}
    [ -x "$chromium" ] || skip "no Chromium at $chromium (Debian packages chromium and chromium-driver)"
    command -v certutil >/dev/null || skip "certutil is not installed (Debian package libnss3-tools)"
    [ -d "$js/node_modules/puppeteer-core" ] || skip "puppeteer-core is not installed: run npm ci in $js"
    exec "$here/with-service.sh" node --test "$js/test/browser.test.mjs"
    ;;
*)
    echo "usage: run.sh unit|service|browser" >&2
    exit 2
    ;;
esac
