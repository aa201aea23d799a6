#!/usr/bin/env bash
# The one-source tool on a copy of the files it reads and writes: the
# committed copies match, a changed version or result code makes the check
# fail naming every copy that quotes it until write brings them up to date,
# and a table or a copy out of form is refused.
#   facts-test.sh TOOL SOURCE_DIR
set -u
tool=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The files the tool knows, copied under their own paths.
files="VERSION util/result_codes.tsv README.md docs/protocol.md
  docs/man/tolvarine.1 docs/man/tolvarine-trust.1 docs/man/tolvarine-adapter-check.1
  docs/man/tolvarine.ini.5 session/TolvarineAdapter.h
  clients/js/tolvarine.js clients/js/tolvarine.d.ts
  clients/js/package.json clients/js/package-lock.json"
reset() {
  rm -rf "$work/tree"
  for f in $files; do
    mkdir -p "$work/tree/$(dirname "$f")"
    cp "$source/$f" "$work/tree/$f"
  done
}
facts() { python3 "$tool" --root "$work/tree" "$@" 2>"$work/err"; }

# 1. The checkout's copies match its table and version.
python3 "$tool" --root "$source" check || fail "the committed copies drift (run tools/project-facts.py write)"

# 2. A new version: every quote of it is named, then written.
reset
new=9.9.9.9999
[ "$(head -n 1 "$source/VERSION")" = $new ] && new=9.9.9.9998
echo $new > "$work/tree/VERSION"
facts check && fail "check passed after VERSION changed"
for f in README.md docs/protocol.md docs/man/tolvarine.1 docs/man/tolvarine-trust.1 \
         docs/man/tolvarine-adapter-check.1 docs/man/tolvarine.ini.5; do
  grep -q "^$f: differs" "$work/err" || fail "check did not name $f after VERSION changed"
done
for f in clients/js/package.json clients/js/package-lock.json; do
  grep -q "^$f: differs" "$work/err" || fail "check did not name $f after VERSION changed"
done
grep -q "clients/js/tolvarine" "$work/err" && fail "check named the client's module, which quotes no version"
facts write >/dev/null || fail "write failed: $(cat "$work/err")"
facts check || fail "check failed after write: $(cat "$work/err")"
# npm's version: the first three fields without leading zeros, in the
# manifest and in both places of the lock file.
[ "$(grep -c '"version": "9.9.9",' "$work/tree/clients/js/package.json")" -eq 1 ] ||
  fail "write did not give package.json the npm version 9.9.9"
[ "$(grep -c '"version": "9.9.9",' "$work/tree/clients/js/package-lock.json")" -eq 2 ] ||
  fail "write did not give both places of package-lock.json the npm version 9.9.9"
grep -qF "\"tolvarine $new\" \"User Commands\"" "$work/tree/docs/man/tolvarine.1" ||
  fail "write left the manual page's .TH line at the old version"
[ "$(facts version)" = $new ] || fail "version does not print VERSION"
echo 2.010.0.0001 > "$work/tree/VERSION"
facts write >/dev/null
grep -q '^  "version": "2.10.0",$' "$work/tree/clients/js/package.json" ||
  fail "leading zeros were not dropped from the npm version"

# 3. A result code's text: the client's texts and the protocol's table follow.
reset
sed -i 's/\tadapter library could not be loaded\t/\tadapter library not loadable\t/' "$work/tree/util/result_codes.tsv"
facts check && fail "check passed after a text changed"
grep -q "^clients/js/tolvarine.js: differs" "$work/err" || fail "check did not name tolvarine.js"
facts write >/dev/null
grep -qF '[ResultCode.ADAPTER_LOAD_FAILED, "adapter library not loadable"],' "$work/tree/clients/js/tolvarine.js" ||
  fail "write did not carry the text into tolvarine.js"

# 4. The adapter contract spells out the failure range the table ends with.
reset
sed -i 's/ERROR_MAX 61999$/ERROR_MAX 61998/' "$work/tree/session/TolvarineAdapter.h"
facts check && fail "check passed with another adapter range"
grep -q "^session/TolvarineAdapter.h: differs" "$work/err" || fail "check did not name TolvarineAdapter.h"

# 5. The C header: one #define per C name, the shared code under both names.
python3 "$tool" --root "$source" header "$work/ResultCodes.h" || fail "header failed"
grep -qx '#define TOLVARINE_RESULT_NO_ANSWER 61001' "$work/ResultCodes.h" || fail "no TOLVARINE_RESULT_NO_ANSWER"
grep -qx '#define TOLVARINE_RESULT_MISSING_KEY 61005' "$work/ResultCodes.h" &&
  grep -qx '#define VALUE_RESULT_BAD_PARAMETER 61005' "$work/ResultCodes.h" || fail "61005 lacks one of its C names"
[ "$(grep -c '61001' "$work/ResultCodes.h")" -eq 1 ] || fail "61001 has more than one C name"

# 6. Out of form: refused with a reason, nothing written.
while IFS='|' read -r why edit message; do
  reset
  eval "$edit"
  cp -r "$work/tree" "$work/before"
  facts write >/dev/null && fail "$why: write passed"
  grep -qF -- "$message" "$work/err" || fail "$why: expected '$message', got: $(cat "$work/err")"
  diff -r "$work/before" "$work/tree" >/dev/null || fail "$why: write changed files"
  rm -rf "$work/before"
done <<'CASES'
a version of three numbers|echo 1.0.22 > "$work/tree/VERSION"|VERSION: not four dotted numbers
a row of four fields|printf '61950\tODD\tTOLVARINE_RESULT_ODD\todd\n' >> "$work/tree/util/result_codes.tsv"|a row has five tab-separated fields
a code given twice|sed -i 's/^61009\t/61005\t/' "$work/tree/util/result_codes.tsv"|code or name given twice
a code outside the range|sed -i 's/^61009\t/62009\t/' "$work/tree/util/result_codes.tsv"|62009 lies outside 61001-61999
a copy without its markers|sed -i '/BEGIN result codes/d' "$work/tree/clients/js/tolvarine.d.ts"|clients/js/tolvarine.d.ts: no single pair of lines
a manual page without its version|sed -i '1s/"tolvarine [0-9.]*"/"tolvarine"/' "$work/tree/docs/man/tolvarine-trust.1"|docs/man/tolvarine-trust.1: no text matching
CASES

echo "$failures failures"
[ $failures -eq 0 ]
