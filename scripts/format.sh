#!/bin/sh
# The sources in the house style (.clang-format, clang-format 14):
#   scripts/format.sh           formats every C and C++ file git knows of, in place
#   scripts/format.sh --check   changes nothing; lists the files that differ and fails
# Hand-laid tables stay as they are between "// clang-format off" and "on".
set -e
cd "$(dirname "$0")/.."
tool=${CLANG_FORMAT:-clang-format-14}
command -v "$tool" >/dev/null || { echo "format.sh: $tool not found (scripts/setup.sh installs it)"; exit 2; }
files=$(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --check ]; then
  bad=0
  for f in $files; do
    "$tool" --style=file "$f" | cmp -s "$f" - || { echo "not formatted: $f"; bad=1; }
  done
  [ $bad -eq 0 ] || echo "run scripts/format.sh to format them"
  exit $bad
fi
echo "$files" | xargs "$tool" --style=file -i
