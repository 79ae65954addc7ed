#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what clang-format makes of
# it (the style is .clang-format at the top of the checkout).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
files=$(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! clang-format --dry-run --Werror $files 2>"$log"; then
  head -40 "$log" >&2
  echo "clang-format: the files above differ from the style; run: clang-format -i \$(git ls-files '*.c' '*.h' '*.cpp' '*.hpp')" >&2
  exit 1
fi
echo "clang-format: all tracked sources follow the style"
