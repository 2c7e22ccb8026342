#!/bin/sh
# Proves that the disassembler of this tree writes exactly what an earlier
# commit's wrote: builds OutputDump.cpp against both versions of src/disasm and
# compares the digests of the generated encodings, of listings that wrap at
# both ends of memory, and of every executable section of Wine's i386 files
# (walked whole, with a listing around every 127th byte).
#
#   tests/disasm/same-output.sh [--quick] [COMMIT [FILE...]]
#
# COMMIT defaults to b9562f6 (before the speed work); FILE defaults to every
# file of /usr/lib/i386-linux-gnu/wine/i386-windows (those that are not i386 PE
# images have no sections and add nothing). --quick: the smaller
# generated set and the first 15 DLLs only (what CTest runs). On a difference
# it prints the first differing lines of the set's text.
set -eu

quick=
if [ "${1:-}" = --quick ]; then quick=--quick; shift; fi
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
commit=${1:-b9562f6}
[ $# -gt 0 ] && shift
if [ $# -eq 0 ]; then
  set -- /usr/lib/i386-linux-gnu/wine/i386-windows/*
  if [ -n "$quick" ]; then
    d=/usr/lib/i386-linux-gnu/wine/i386-windows
    set -- $d/kernelbase.dll $d/kernel32.dll $d/ntdll.dll $d/user32.dll $d/msvcrt.dll \
      $d/ucrtbase.dll $d/gdi32.dll $d/ole32.dll $d/shell32.dll $d/comctl32.dll $d/ws2_32.dll \
      $d/advapi32.dll $d/dbghelp.dll $d/msvcp140.dll $d/d3dx9_43.dll
  fi
fi
cxx=${CXX:-clang++}
work=${SAME_OUTPUT_WORK:-$(mktemp -d)}
rm -rf "$work/old" "$work/new" "$work/pe"
mkdir -p "$work/old" "$work/new"

if ! git -C "$root" archive "$commit" src/disasm src/support | tar -x --strip-components=1 -C "$work/old"; then
  echo "same-output: commit $commit is not in this clone" >&2
  exit 77
fi
cp -r "$root/src/disasm" "$root/src/support" "$work/new/"
# Both dumpers find the code sections alike: with this tree's PE field names.
mkdir -p "$work/pe/image"
cp "$root/src/image/PeFormat.h" "$work/pe/image/"

build() {
  # The host build's sources of src/disasm (CodeListing.cpp needs the platform).
  sources=$(ls "$1"/disasm/*.cpp | grep -v '/CodeListing\.cpp$')
  "$cxx" -std=c++17 -O2 -DPELORIN_HOST=1 -I"$1" -I"$here" -I"$work/pe" -o "$2" \
    "$here/OutputDump.cpp" $sources "$1/support/HostMemory.cpp"
}
build "$work/old" "$work/dump-old" &
pid=$!
build "$work/new" "$work/dump-new"
wait $pid

"$work/dump-old" $quick --synthetic --wrap "$@" > "$work/old.txt" &
pid=$!
"$work/dump-new" $quick --synthetic --wrap "$@" > "$work/new.txt"
wait $pid

if cmp -s "$work/old.txt" "$work/new.txt"; then
  echo "same-output: $(wc -l < "$work/new.txt") sets, $(awk '{ n += $(NF-1) } END { print n }' "$work/new.txt") records, identical to $commit"
  [ -z "${SAME_OUTPUT_WORK:-}" ] && rm -rf "$work"
  exit 0
fi
echo "same-output: output differs from $commit:" >&2
diff "$work/old.txt" "$work/new.txt" >&2 || true
first=$(diff "$work/old.txt" "$work/new.txt" | sed -n 's/^< //p' | head -1)
case "$first" in
  synthetic*) what=--synthetic ;;
  wrap*) what=--wrap ;;
  *) what=$(for f in "$@"; do case "$f" in */"${first%% *}") echo "$f" ;; esac; done) ;;
esac
"$work/dump-old" --text $quick $what > "$work/old-text.txt"
"$work/dump-new" --text $quick $what > "$work/new-text.txt"
diff "$work/old-text.txt" "$work/new-text.txt" | head -20 >&2 || true
echo "same-output: texts kept in $work" >&2
exit 1
