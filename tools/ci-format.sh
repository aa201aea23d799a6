#!/usr/bin/env bash
# ci-format.sh: fails when a tracked C or C++ source is not in the form
# .clang-format gives it. Prints the files that differ and how to mend them.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v clang-format >/dev/null || { echo "ci-format: clang-format is missing (tools/setup-deps.sh installs it)" >&2; exit 1; }
mapfile -t sources < <(git ls-files '*.c' '*.cpp' '*.h')
unformatted=()
for source in "${sources[@]}"; do
    if ! clang-format --dry-run --Werror "$source" >/dev/null 2>&1; then
        unformatted+=("$source")
    fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
    printf 'ci-format: not in the house style: %s\n' "${unformatted[@]}" >&2
    echo "ci-format: mend with: clang-format -i ${unformatted[*]}" >&2
    exit 1
fi
echo "ci-format: ${#sources[@]} sources in the house style ($(clang-format --version | sed 's/.*version \([0-9.]*\).*/clang-format \1/'))"
