#!/bin/bash
# Are the crash matrix's reports the same with this working tree's library as
# with an older commit's? Builds Pelorin.dll from COMMIT (in a git worktree of
# its own, in a temporary directory) and the crash matrix from the working
# tree, then runs every scenario that tests/robust/RobustTest.cpp runs, with
# its arguments, environment, fixtures and doubles (the Windows side is
# scripts/compare-matrix.c, built here): once with the old DLL, once with the
# new one and once more with the new one, one right after the other, in the
# same directory (the paths are part of the report). The old report file is
# compared with the new one, and the new one with the next, byte for byte
# apart from what is masked: a difference between old and new that also shows
# between two runs of the new DLL is the machine's, not the change's.
#
#   scripts/compare-matrix.sh [OPTIONS] COMMIT
#     --quick        leaves out the two scenarios that take their time by design
#                    (the first report past its 30 s bound, the file held 10 s)
#     --only REGEX   only the scenarios whose names match (grep -E)
#     --once         no second run of the new DLL
#     --same         no old DLL: the new one against itself (COMMIT unused)
#     --tries N      runs of each DLL at most in a scenario with a race (10)
#   KEEP=dir keeps the report files (NAME.LABEL<try>, .masked, .key, the
#   program's .matrix.log) and both DLLs.
#
# Masked, because two runs of one DLL were seen to differ there:
#   - the date line, the one after "=========================";
#   - in "flip", the listing under the registers (see mask()).
# Where the crash program itself races, reports are compared only with
# reports of the same outcome (key()), and each DLL runs again, up to N
# times, until there is one: in "threads 2" and "threads 8" the exception
# line and the registers (which thread crashed first), in "flip" the same
# (whether the nops ran before the page went away), in "overflow-space" the
# address space the program noted in matrix.log (its counts stay in the
# stack, which the report dumps).
#
# One line per scenario: "equal", or "DIFFERENT" with the first lines of the
# difference, or "NO REPORT". Exit status 0 when every scenario is equal (old
# against new).
set -u
quick=0 once=0 same=0 only=. racy_tries=10
while [ $# -gt 0 ]; do
  case "$1" in
  --quick) quick=1 ;;
  --once) once=1 ;;
  --same) same=1 ;;
  --tries) racy_tries=$2; shift ;;
  --only) only=$2; shift ;;
  -*) echo "unknown option $1"; exit 2 ;;
  *) break ;;
  esac
  shift
done
commit=${1:-}
[ $same = 1 ] && [ $once = 1 ] && { echo "--same needs two runs of the new DLL: not with --once"; exit 2; }
[ -n "$commit" ] || [ $same = 1 ] || { echo "usage: compare-matrix.sh [--quick] [--only REGEX] [--once] [--same] [--tries N] COMMIT"; exit 2; }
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

# The scenarios of tests/robust/RobustTest.cpp, one a line; a scenario added
# there is added here (flip runs once here, ten times there):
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

# The report file's text with the date line (the one after the separator)
# masked, and in "flip" the listing under the registers: the page at EIP
# turns readable and unreadable while the listing reads it, so that 15 of 20
# runs of one DLL had listings of their own (from 217 to 313 lines).
mask() {  # IN OUT
  awk -v name="$name" '
    prev == "=========================\r" { prev = $0; print "<date>"; next }
    { prev = $0 }
    name == "flip" && /^Flags=/ { print; print "<listing>"; listing = 1; next }
    listing && /^(        |------> )/ { next }
    { listing = 0; print }' "$1" >"$2"
}

# What a race in the crash program decides, in the scenarios that have one;
# reports are compared only with reports whose key is the same.
key() {  # REPORT
  case "$name" in
  threads_* | flip)
    # Which thread crashed first (its number is in EAX, its stack in ESP),
    # or whether the flipping page let the nops run (EIP): the exception line
    # and the registers.
    awk 'prev == "=========================\r" { on = 1; prev = $0; next }
         on { print }
         on && /^Flags=/ { exit }
         { prev = $0 }' "$1" ;;
  overflow-space_*)
    # How much address space the machine had free: the program counts its
    # pieces, and the counts are left in the stack that the report dumps.
    grep -a "address space taken" "$1.matrix.log" ;;
  esac
}

# Runs one scenario with one DLL; the report file goes to OUT ("" when none),
# the program's log to OUT.matrix.log.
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
  cp "$run/matrix.log" "$out.matrix.log" 2>/dev/null || : >"$out.matrix.log"
  mask "$out" "$out.masked"
  key "$out" >"$out.key"
}

# The pairs of reports of sets A and B with the same key, "a b" a line.
pairs() {  # "A..." "B..."
  local a b
  for a in $1; do
    for b in $2; do cmp -s "$a.key" "$b.key" && echo "$a $b"; done
  done
}

# The image range of a DLL, "base end" in hex.
image() {  # DLL
  i686-w64-mingw32-objdump -p "$1" | awk '$1 == "ImageBase" { b = $2 } $1 == "SizeOfImage" { s = $2 } END { print b, s }'
}

# What a difference is made of when it is only memory that the report dumps:
# "stack dump bytes only: N words", and how many of those words are addresses
# in Pelorin.dll with both DLLs (its own code and data, which move when the
# code grows). Empty when any other line differs. It does not make the
# scenario equal: that is for the reader to judge.
what() {  # DIFF
  awk -v old="$old_image" -v new="$new_image" '
    function hex(s,   v, i) { v = 0; for (i = 1; i <= length(s); ++i) v = v * 16 + index("0123456789ABCDEF", toupper(substr(s, i, 1))) - 1; return v }
    function word(line, k,   w, i, b) {
      w = ""
      for (i = 3; i >= 0; --i) {
        b = substr(line, 17 + 3 * (4 * k + i), 2)
        if (b !~ /^[0-9A-F][0-9A-F]$/) return -1
        w = w b
      }
      return hex(w)
    }
    function inside(v, range,   r) { split(range, r, " "); return v >= hex(r[1]) && v < hex(r[1]) + hex(r[2]) }
    function pair(a, b,   k, x, y) {
      if (a !~ /^      [0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]  / || substr(a, 1, 16) != substr(b, 1, 16)) { other = 1; return }
      for (k = 0; k < 4; ++k) {
        x = word(a, k); y = word(b, k)
        if (x == y) continue
        if (x >= 0 && y >= 0 && inside(x, old) && inside(y, new)) dll++
        else words++
      }
    }
    function flush(   i) { if (na != nb) other = 1; for (i = 0; i < na && i < nb; ++i) pair(a[i], b[i]); na = nb = 0 }
    /^[0-9]/ { flush(); next }
    /^---/ { next }
    /^< / { sub(/\r$/, ""); a[na++] = substr($0, 3); next }
    /^> / { sub(/\r$/, ""); b[nb++] = substr($0, 3); next }
    END {
      flush()
      if (other) exit
      n = dll + words
      printf "stack dump bytes only: %d word%s", n, n == 1 ? "" : "s"
      if (!words) print n == 1 ? ", an address in Pelorin.dll" : ", each an address in Pelorin.dll"
      else print ", " dll " of them addresses in Pelorin.dll"
    }' "$1"
}

# "equal" when there are pairs of the same key and each is equal; else
# "DIFFERENT" with the count of lines, and the difference in DIFF.
verdict() {  # "A..." "B..." DIFF
  local found=0 a b
  rm -f "$3"
  while read -r a b; do
    found=1
    cmp -s "$a.masked" "$b.masked" && continue
    diff "$a.masked" "$b.masked" >"$3"
    local made
    made=$(what "$3")
    echo "DIFFERENT: $(grep -c '^[<>]' "$3") lines ($(basename "$a") against $(basename "$b"))${made:+, $made}"
    return
  done < <(pairs "$1" "$2")
  [ $found = 1 ] && { echo equal; return; }
  # No two with the same key: what differs is the key itself.
  read -r a _ <<<"$1"
  read -r b _ <<<"$2"
  diff "$a.key" "$b.key" >"$3"
  echo "DIFFERENT: no two reports with the same key"
}

new_image=$(image "$bin/Pelorin.dll")
old_image=$new_image
[ $same = 1 ] || old_image=$(image "$tmp/old/build/win32/bin/Pelorin.dll")

# One crash first, thrown away: once, the first crash in a new prefix had
# its heap 24 bytes apart from the crashes after it (heap addresses are in
# the stack dumps).
name=warm-up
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
  first=old second=new
  [ $same = 1 ] && first=new second=again
  tries=1
  case "$name" in threads_* | flip | overflow-space_*) tries=$racy_tries ;; esac
  declare -A runs=()
  for ((try = 1; try <= tries; ++try)); do
    for label in $labels; do
      report "$tmp/dll/$label" "$mode" "$bound" "$double" "$env" "$arguments" "$out/$name.$label$try"
      runs[$label]="${runs[$label]:-} $out/$name.$label$try"
    done
    [ -n "$(pairs "${runs[$first]}" "${runs[$second]}")" ] || continue
    [ $same = 0 ] && [ $once = 0 ] && [ -z "$(pairs "${runs[new]}" "${runs[again]}")" ] && continue
    break
  done
  [ $try -gt $tries ] && try=$tries
  line=$(verdict "${runs[$first]}" "${runs[$second]}" "$out/$name.diff")
  # Two runs that wrote nothing are equal, and prove nothing.
  [ "$name" != deleted ] && ! grep -aq '^=========================' "$out/$name.${second}1" &&
    line="NO REPORT from the $second DLL"
  case "$line" in DIFFERENT* | NO*) status=1 ;; esac
  if [ $same = 0 ] && [ $once = 0 ]; then
    line="$line; new again: $(verdict "${runs[new]}" "${runs[again]}" "$out/$name.again.diff")"
  fi
  [ $tries -gt 1 ] && line="$line ($try runs each)"
  printf '%-26s %8d bytes  %s\n' "$name" "$(stat -c %s "$out/$name.${second}1")" "$line"
  [ -f "$out/$name.diff" ] && head -8 "$out/$name.diff" | cut -c1-150 | sed 's/\r$//; s/^/    /'
  [ -f "$out/$name.again.diff" ] && head -8 "$out/$name.again.diff" | cut -c1-150 | sed 's/\r$//; s/^/    again /'
  unset runs
done < <(scenarios)

if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP" && cp "$out"/* "$KEEP/"
  for label in old new; do
    [ -f "$tmp/dll/$label/Pelorin.dll" ] && cp "$tmp/dll/$label/Pelorin.dll" "$KEEP/Pelorin-$label.dll"
  done
fi
exit $status
