#!/usr/bin/env bash
# thread-safety-test.sh CXX ROOT CASES: compiles each case of CASES with CXX
# and -Wthread-safety -Werror against util/ThreadSafety.h of ROOT. A case
# whose first line reads "// expect: TEXT" must fail with TEXT in its
# message; any other must compile clean. So the annotations are known to
# reach the analysis: were they to expand to nothing, the faulty cases
# would compile and this fails.
set -uo pipefail
cxx=$1 root=$2 cases=$3
failed=0
for source in "$cases"/*.cpp; do
    name=$(basename "$source")
    expected=$(sed -n '1s#^// expect: ##p' "$source")
    output=$("$cxx" -std=c++20 -fsyntax-only -Wthread-safety -Werror -I "$root" "$source" 2>&1)
    status=$?
    if [ -z "$expected" ]; then
        if [ $status -ne 0 ]; then
            echo "FAIL $name: should compile clean:"
            echo "$output"
            failed=1
        fi
    elif [ $status -eq 0 ]; then
        echo "FAIL $name: compiled, should fail with: $expected"
        failed=1
    elif ! grep -qF -- "$expected" <<<"$output"; then
        echo "FAIL $name: failed without: $expected"
        echo "$output"
        failed=1
    fi
done
[ $failed -eq 0 ] && echo "every case as expected"
exit $failed
