#!/usr/bin/env bash
# Checks that every C and C++ file git tracks is as clang-format leaves it
# under the tree's .clang-format; prints the difference and fails if not.
#   scripts/check-format.sh        check (CI runs this)
#   scripts/check-format.sh --fix  format those files in place
# The configuration is tuned for clang-format 14 (Debian's clang-format-14):
# other versions break some lines differently, so without version 14 the
# check says so and is skipped (status 77, which the test suite counts as
# skipped), except in CI (CI=true), where it fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

unusable() {
    echo "check-format: $*" >&2
    [ "${CI:-}" = true ] && exit 1
    exit 77
}
formatter=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$formatter" ] || unusable "clang-format is not installed (Debian package clang-format)"
major=$("$formatter" --version | sed -n 's/.*version \([0-9]*\)\..*/\1/p')
[ "$major" = 14 ] || unusable "$formatter is version $major; the configuration is for 14"

cd "$root"
# The files are those git tracks: an unpacked release has nothing to check.
[ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$root" ] || unusable "$root is not a git work tree"
mapfile -d '' files < <(git ls-files -z -- '*.c' '*.h' '*.cpp' '*.hpp')
if [ "${1:-}" = --fix ]; then
    "$formatter" -i --style=file -- "${files[@]}"
    exit 0
fi
unformatted=0
for file in "${files[@]}"; do
    if ! "$formatter" --style=file -- "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" -; then
        unformatted=$((unformatted + 1))
    fi
done
if [ "$unformatted" -ne 0 ]; then
    echo "check-format: $unformatted file(s) differ from clang-format's output;" \
         "run scripts/check-format.sh --fix (or clang-format -i FILE...)" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files formatted"
