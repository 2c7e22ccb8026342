#!/bin/bash
# Are the reports of this working tree's library the same as those of an older
# commit's? Builds Pelorin.dll from COMMIT (in a git worktree of its own, in a
# temporary directory) and from the working tree, has the same crash program
# (bench_crash.exe, from the working tree) crash with each of them at several
# depths, with the system's IMAGEHLP.DLL and with the double that lacks
# SymGetSymFromAddr (so that the frame-pointer walk writes the stack), and
# compares the two reports byte for byte, apart from the date line.
#
#   scripts/compare-reports.sh COMMIT [DEPTH...]      (default depths 10 1000 10000)
#
# A report deeper than the frame-block bound (HeadFrameBlocks + TailFrameBlocks
# in src/stack/StackWalk.h) is compared with the older report cut to that bound
# the way the library cuts it: the first and the last blocks, and the one
# "*** ... frames left out ..." line between them. Set KEEP=dir to keep the
# reports. Exit status 0 when every pair is equal.
set -u
commit=${1:?usage: compare-reports.sh COMMIT [DEPTH...]}
shift
depths=${*:-10 1000 10000}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/win32
prefix=$build/wineprefix
head_blocks=$(sed -n 's/^const uint32_t HeadFrameBlocks = \([0-9]*\);.*/\1/p' "$root/src/stack/StackWalk.h")
tail_blocks=$(sed -n 's/^const uint32_t TailFrameBlocks = \([0-9]*\);.*/\1/p' "$root/src/stack/StackWalk.h")
[ -n "$head_blocks" ] || { head_blocks=1000000000; tail_blocks=0; }

tmp=$(mktemp -d /tmp/compare-reports.XXXXXX)
cleanup() {
  git -C "$root" worktree remove --force "$tmp/old" >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "building $commit in $tmp/old"
git -C "$root" worktree add --detach "$tmp/old" "$commit" >/dev/null 2>&1 || { echo "no worktree for $commit"; exit 2; }
(cd "$tmp/old" && cmake --preset win32 >"$tmp/old-configure.log" 2>&1 &&
  nice cmake --build --preset win32 -j 4 --target Pelorin >"$tmp/old-build.log" 2>&1) ||
  { echo "old build failed: $tmp/old-build.log"; cat "$tmp/old-build.log" | tail -20; exit 2; }
echo "building the working tree"
(cd "$root" && cmake --preset win32 >"$tmp/new-configure.log" 2>&1 &&
  nice cmake --build --preset win32 -j 4 --target Pelorin bench_crash imagehlp_nosym >"$tmp/new-build.log" 2>&1) ||
  { echo "build failed"; tail -20 "$tmp/new-build.log"; exit 2; }

# The double must win over Wine's own IMAGEHLP.DLL: the per-program key (the
# loader does not read WINEDLLOVERRIDES from a child's environment).
"$root/scripts/wine-run.sh" "$prefix" reg add 'HKCU\Software\Wine\AppDefaults\bench_crash.exe\DllOverrides' \
  /v imagehlp /d native,builtin /f >/dev/null 2>&1

# Both builds crash in the same directory: the paths are part of the report.
run=$tmp/run
report() {  # DLL WALKER DEPTH OUT
  rm -rf "$run" && mkdir -p "$run"
  cp "$build/bin/bench_crash.exe" "$1" "$run/"
  [ "$2" = framechain ] && cp "$build/bin/imagehlp_nosym.dll" "$run/IMAGEHLP.DLL"
  (cd "$run" && "$root/scripts/wine-run.sh" "$prefix" ./bench_crash.exe pelorin "$3" >/dev/null 2>&1)
  # Everything but the date line, the one after the separator.
  awk 'prev == "=========================\r" { prev = $0; print "<date>"; next } { prev = $0; print }' \
    "$run/Bench.ZRL" >"$4" 2>/dev/null || : >"$4"
}

# The older report cut to the bound: frame blocks begin with a frame line in
# the call-stack section, which ends at the empty line before the version data.
bound() {  # IN OUT
  awk -v head="$head_blocks" -v tail="$tail_blocks" '
    function frame_line(s) { return s ~ /^[0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]  [0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F][0-9A-F]\r$/ }
    NR == FNR { if ($0 == "Call stack:\r") in_stack = 1; else if (in_stack && $0 == "\r") in_stack = 0;
                else if (in_stack && frame_line($0)) total++; next }
    FNR == 1 { in_stack = 0; k = 0 }
    $0 == "Call stack:\r" { in_stack = 1; print; next }
    in_stack && $0 == "\r" { in_stack = 0 }
    in_stack && frame_line($0) {
      k++
      if (total > head + tail && k == head + 1)
        printf "*** %d frames left out: frames %d to %d of %d\r\n", total - head - tail, head + 1, total - tail, total
    }
    in_stack && k > head && k <= total - tail { next }
    { print }' "$1" "$1" >"$2"
}

status=0
for walker in debughelp framechain; do
  for depth in $depths; do
    report "$tmp/old/build/win32/bin/Pelorin.dll" $walker "$depth" "$tmp/old.txt"
    report "$build/bin/Pelorin.dll" $walker "$depth" "$tmp/new.txt"
    bound "$tmp/old.txt" "$tmp/old-bound.txt"
    old_size=$(stat -c %s "$tmp/old.txt"); new_size=$(stat -c %s "$tmp/new.txt")
    if [ "$new_size" -gt 1000 ] && cmp -s "$tmp/old-bound.txt" "$tmp/new.txt"; then
      verdict=equal
      cmp -s "$tmp/old.txt" "$tmp/new.txt" || verdict="equal within the bound"
    else
      verdict=DIFFERENT
      status=1
    fi
    printf '%-10s %6s frames: old %9d bytes, new %9d bytes: %s\n' $walker "$depth" "$old_size" "$new_size" "$verdict"
    if [ -n "${KEEP:-}" ]; then
      mkdir -p "$KEEP"
      cp "$tmp/old.txt" "$KEEP/old-$walker-$depth.txt"
      cp "$tmp/new.txt" "$KEEP/new-$walker-$depth.txt"
    fi
    [ "$verdict" = DIFFERENT ] && diff "$tmp/old-bound.txt" "$tmp/new.txt" | head -20
  done
done
exit $status
