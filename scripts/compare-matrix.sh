#!/bin/bash
# Are the crash matrix's reports the same with this working tree's library as
# with an older commit's? Builds Pelorin.dll from COMMIT (in a git worktree of
# its own, in a temporary directory) and the crash matrix from the working
# tree, then runs every scenario that tests/robust/RobustTest.cpp runs, with
# its arguments, environment, fixtures and doubles, once with the old DLL, once
# with the new one and once more with the new one, one right after the other
# in the same directory (the paths are part of the report). Compares the old
# report file with the first new one byte for byte, apart from the masks
# below, and the two new ones the same way: a difference between the old and
# the new that also shows between two runs of the new DLL is the machine's,
# not the change's.
#
#   scripts/compare-matrix.sh [OPTIONS] COMMIT
#     --quick        leaves out the scenarios that take their time by design
#                    (the report past its 30 s bound, the file held for 10 s)
#     --only REGEX   only the scenarios whose names match (grep -E)
#     --once         no second run of the new DLL
#     --same         no old DLL: compares two runs of the new DLL (COMMIT unused)
#     --unmasked     compares everything but the date line
#   KEEP=dir keeps the report files (NAME.old, NAME.new, NAME.again).
#
# What is masked (everything else is compared byte for byte); each was seen to
# differ between two runs of one DLL:
#   - the date line, the one after "=========================";
#   - in "threads 8", the values that tell the crashing threads apart
#     (see mask() below).
# One line per scenario: "equal", or "DIFFERENT" with the first lines of the
# difference. Exit status 0 when every scenario is equal.
set -u
quick=0 once=0 same=0 unmasked=0 only=.
while [ $# -gt 0 ]; do
  case "$1" in
  --quick) quick=1 ;;
  --once) once=1 ;;
  --same) same=1 ;;
  --unmasked) unmasked=1 ;;
  --only) only=$2; shift ;;
  -*) echo "unknown option $1"; exit 2 ;;
  *) break ;;
  esac
  shift
done
commit=${1:-}
[ -n "$commit" ] || [ $same = 1 ] || { echo "usage: compare-matrix.sh [--quick] [--only REGEX] [--once] [--same] [--unmasked] COMMIT"; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/win32
bin=$build/bin
prefix=$build/wineprefix

tmp=$(mktemp -d /tmp/compare-matrix.XXXXXX)
cleanup() {
  [ $same = 1 ] || git -C "$root" worktree remove --force "$tmp/old" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

if [ $same = 0 ]; then
  echo "building $commit in $tmp/old"
  git -C "$root" worktree add --detach "$tmp/old" "$commit" >/dev/null 2>&1 || { echo "no worktree for $commit"; exit 2; }
  (cd "$tmp/old" && nice cmake --preset win32 >"$tmp/old-configure.log" 2>&1 &&
    nice cmake --build --preset win32 -j 4 --target Pelorin >"$tmp/old-build.log" 2>&1) ||
    { echo "old build failed"; tail -20 "$tmp/old-build.log"; exit 2; }
fi
echo "building the working tree"
(cd "$root" && nice cmake --preset win32 >"$tmp/new-configure.log" 2>&1 &&
  nice cmake --build --preset win32 -j 4 --target Pelorin crash_matrix versioned_fixture \
    dllmain_fixture imagehlp_scripted >"$tmp/new-build.log" 2>&1) ||
  { echo "build failed"; tail -20 "$tmp/new-build.log"; exit 2; }
i686-w64-mingw32-gcc -O1 -Wall -o "$tmp/compare-matrix.exe" "$root/scripts/compare-matrix.c" ||
  { echo "the runner does not build"; exit 2; }

mkdir -p "$tmp/dll/new" "$tmp/dll/again"
cp "$bin/Pelorin.dll" "$tmp/dll/new/"
cp "$bin/Pelorin.dll" "$tmp/dll/again/"
if [ $same = 0 ]; then
  mkdir -p "$tmp/dll/old"
  cp "$tmp/old/build/win32/bin/Pelorin.dll" "$tmp/dll/old/"
fi

wine() { "$root/scripts/wine-run.sh" "$prefix" "$@"; }
# The debug-help double must win over Wine's own IMAGEHLP.DLL: the
# per-program key, as the matrix sets it (it stays in the prefix).
wine reg add 'HKCU\Software\Wine\AppDefaults\crash_matrix.exe\DllOverrides' \
  /v imagehlp /d native,builtin /f >/dev/null 2>&1

# The scenarios of tests/robust/RobustTest.cpp, one a line:
#   name  mode  bound(ms)  double(0/1)  slow(0/1)  env(NAME=VALUE,... or -)  arguments
scenarios() {
  cat <<'EOF'
nullread               run       120000 0 0 - nullread
nullwrite              run       120000 0 0 - nullwrite
readonly               run       120000 0 0 - readonly
unmapped               run       120000 0 0 - unmapped
nullcall               run       120000 0 0 - nullcall
divide_0               run       120000 0 0 - divide 0
int3                   run       120000 0 0 - int3
ud2                    run       120000 0 0 - ud2
privileged             run       120000 0 0 - privileged
raise_C0000095         run       120000 0 0 - raise C0000095
raise_E0434352         run       120000 0 0 - raise E0434352
dll                    run       120000 0 0 - dll
qsort                  run       120000 0 0 - qsort
smashed                run       120000 0 0 - smashed
recursion_10000        run       600000 0 0 - recursion 10000
overflow               run       600000 0 0 - overflow
threads_2              run       120000 0 0 - threads 2
threads_8              run       120000 0 0 - threads 8
previous               run       120000 0 0 - previous
together               together  120000 0 0 -
heap_overrun           run        60000 0 0 - heap overrun
heap_dangling          run        60000 0 0 - heap dangling
heap_object            run        60000 0 0 - heap object
small_crash            run        60000 0 0 - small crash
loaderlock_main        run        60000 0 0 - loaderlock main
loaderlock_small       run        60000 0 0 - loaderlock small
dllmain_0              run        60000 0 0 - dllmain 0
small_dllmain          run        60000 0 0 - small dllmain
small_dllmain-overflow run        60000 0 0 - small dllmain-overflow
heaplock_0             run        60000 0 0 - heaplock 0
ownstack_0             run        60000 0 0 - ownstack 0
overflow-space_exhausted  run    300000 0 0 - overflow-space exhausted
overflow-space_fragmented run    300000 0 0 - overflow-space fragmented
imagehlp_fault_walk    run       120000 1 0 PELORIN_IMAGEHLP_FAULT=walk nullwrite
imagehlp_fault_symbol  run       120000 1 0 PELORIN_IMAGEHLP_FAULT=symbol nullwrite
flip                   run       120000 0 0 - flip
held                   held      120000 0 1 - nullwrite
slow                   slow      180000 1 1 PELORIN_IMAGEHLP_SLEEP=17000
deleted                run       120000 0 0 - deleted
EOF
}

# The report file's text with the masked parts replaced: the date line
# (after the separator) always; the rest only where a run of one DLL was seen
# to differ from the next.
mask() {  # NAME IN OUT
  if [ $unmasked = 1 ]; then
    awk 'prev == "=========================\r" { prev = $0; print "<date>"; next } { prev = $0; print }' "$2" >"$3"
    return
  fi
  awk -v name="$1" '
    prev == "=========================\r" { prev = $0; print "<date>"; next }
    { prev = $0; print }' "$2" >"$3"
}

# Runs one scenario with one DLL; the report file goes to OUT ("" when none).
run=$tmp/run
windir="Z:$(echo "$run" | tr / '\\')"
report() {  # DLL-DIR MODE BOUND DOUBLE ENV ARGUMENTS OUT
  local dll=$1 mode=$2 bound=$3 double=$4 env=$5 arguments=$6 out=$7
  rm -rf "$run" && mkdir -p "$run"
  cp "$bin/crash_matrix.exe" "$bin/versioned_fixture.dll" "$bin/dllmain_fixture.dll" "$dll/Pelorin.dll" "$run/"
  [ "$double" = 1 ] && cp "$bin/imagehlp_scripted.dll" "$run/IMAGEHLP.DLL"
  printf 'an earlier report\r\nwith two lines and no end' >"$run/Matrix.ZRL"
  local vars=()
  [ "$env" = - ] || IFS=, read -r -a vars <<<"$env"
  # shellcheck disable=SC2086
  wine "$tmp/compare-matrix.exe" "$windir" "$mode" "$bound" "${vars[@]}" -- $arguments >"$out.log" 2>&1 ||
    echo "  ($mode $arguments: $(tail -1 "$out.log"))"
  cp "$run/Matrix.ZRL" "$out" 2>/dev/null || : >"$out"
}

# "equal", or "DIFFERENT: N lines" and the first lines of the difference.
verdict() {  # NAME A B
  mask "$1" "$2" "$2.masked"
  mask "$1" "$3" "$3.masked"
  if cmp -s "$2.masked" "$3.masked"; then
    echo equal
  else
    diff "$2.masked" "$3.masked" >"$3.diff"
    echo "DIFFERENT: $(grep -c '^[<>]' "$3.diff") lines"
  fi
}

# One run first: the first program a fresh wineserver runs lays out its heap
# differently from every later one.
report "$tmp/dll/new" run 120000 0 - nullread "$tmp/warm-up" >/dev/null

status=0
out=$tmp/out
mkdir -p "$out"
while read -r name mode bound double slow env arguments; do
  echo "$name" | grep -Eq -- "$only" || continue
  [ $quick = 1 ] && [ "$slow" = 1 ] && continue
  labels="new again"
  [ $same = 0 ] && labels="old new again"
  [ $once = 1 ] && labels=${labels% again}
  for label in $labels; do
    report "$tmp/dll/$label" "$mode" "$bound" "$double" "$env" "$arguments" "$out/$name.$label"
  done
  first=old
  [ $same = 1 ] && first=new
  second=new
  [ $same = 1 ] && second=again
  line=$(verdict "$name" "$out/$name.$first" "$out/$name.$second")
  case "$line" in DIFFERENT*) status=1 ;; esac
  if [ $same = 0 ] && [ $once = 0 ]; then
    line="$line; new again: $(verdict "$name" "$out/$name.new" "$out/$name.again")"
  fi
  printf '%-26s %8d bytes  %s\n' "$name" "$(stat -c %s "$out/$name.$second")" "$line"
  [ -f "$out/$name.$second.diff" ] && head -8 "$out/$name.$second.diff" | cut -c1-150 | sed 's/\r$//; s/^/    /'
  [ -f "$out/$name.again.diff" ] && [ $same = 0 ] && head -8 "$out/$name.again.diff" | cut -c1-150 | sed 's/\r$//; s/^/    again /'
done < <(scenarios)

if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP" && cp "$out"/* "$KEEP/"
fi
exit $status
