#!/usr/bin/env bash
# The layer check against its fixtures: each folder of data/layers/ is a
# small tree with an expect file, "ok" when the check must pass, else the
# one fault line the check must print (and exit 1 for).
#   layers-test.sh CHECKER DATA
set -u
checker=$1
data=$2
failures=0
cases=0
for tree in "$data"/*/; do
  name=$(basename "$tree")
  expected=$(cat "$tree/expect")
  cases=$((cases + 1))
  output=$(python3 "$checker" --root "$tree" 2>&1)
  status=$?
  if [ "$expected" = ok ]; then
    if [ $status -ne 0 ]; then
      echo "FAIL $name: expected a pass, got status $status:"; echo "$output"
      failures=$((failures + 1))
    fi
  elif [ $status -ne 1 ] || ! grep -qxF -- "$expected" <<<"$output"; then
    echo "FAIL $name: expected status 1 and the line"; echo "  $expected"
    echo "got status $status:"; echo "$output"
    failures=$((failures + 1))
  fi
done
if [ $cases -lt 6 ]; then
  echo "FAIL: only $cases fixture trees in $data"
  exit 1
fi
echo "$cases fixture trees, $failures failures"
[ $failures -eq 0 ]
