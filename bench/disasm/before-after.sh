#!/bin/sh
# The listing's step (decode and line) of an earlier commit's decoder beside
# this tree's, on the same code in one run: builds WalkTiming.cpp against both
# versions of src/disasm, runs them in turn three times and prints, per file,
# the best ns per instruction of each and their ratio.
#
#   bench/disasm/before-after.sh [COMMIT [FILE...]]
#
# COMMIT defaults to b9562f6 (before the speed work); FILE to shell32, ntdll,
# user32, kernelbase and msvcrt from Wine's i386 DLLs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
commit=${1:-b9562f6}
[ $# -gt 0 ] && shift
if [ $# -eq 0 ]; then
  d=/usr/lib/i386-linux-gnu/wine/i386-windows
  set -- $d/shell32.dll $d/ntdll.dll $d/user32.dll $d/kernelbase.dll $d/msvcrt.dll
fi
cxx=${CXX:-clang++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/old" "$work/new"
git -C "$root" archive "$commit" src/disasm src/support | tar -x --strip-components=1 -C "$work/old"
cp -r "$root/src/disasm" "$root/src/support" "$work/new/"
for v in old new; do
  sources=$(ls "$work/$v"/disasm/*.cpp | grep -v '/CodeListing\.cpp$')
  "$cxx" -std=c++17 -O2 -DPELORIN_HOST=1 -I"$work/$v" -I"$root/tests/disasm" -o "$work/time-$v" \
    "$here/WalkTiming.cpp" $sources "$work/$v/support/HostMemory.cpp"
done
for round in 1 2 3; do
  "$work/time-old" "$@" | sed 's/^/old /' >> "$work/times"
  "$work/time-new" "$@" | sed 's/^/new /' >> "$work/times"
done
echo "ns/instruction, best of 3 rounds of 15 passes: $commit, this tree, ratio"
awk '{ if (!(($1, $2) in best) || $3 < best[$1, $2]) best[$1, $2] = $3; files[$2] = 1 }
     END { for (f in files) printf "%-16s %6.1f %6.1f %5.2f\n", f, best["old", f], best["new", f], best["old", f] / best["new", f] }' \
  "$work/times" | sort
