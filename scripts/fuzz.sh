#!/bin/sh
# A long fuzzing campaign on every fuzz target of the host build.
#
#   scripts/fuzz.sh [SECONDS] [JOBS] [TARGET...]
#
# SECONDS  time per target (default 600; FUZZ_SECONDS too)
# JOBS     targets run at once, one core each (default 4; FUZZ_JOBS too)
# TARGET   the targets to run (default: every build/host/bin/*_fuzz)
#
# Seeds: each area's committed corpus; for the PE and resource targets also
# Wine's small i386 DLLs (real files nobody here wrote) and the 240 damaged
# module files of tests/hostile (when the win32 build has made the fixture
# DLL they are made from); for the version target the version resources of
# those files. Each target keeps its corpus, findings and log in
# build/fuzz-campaign/<target>/; the summary goes to build/fuzz-campaign/summary.txt.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-600}}
jobs=${2:-${FUZZ_JOBS:-4}}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
bin=$root/build/host/bin
out=$root/build/fuzz-campaign
wine_dlls=/usr/lib/i386-linux-gnu/wine/i386-windows

if [ ! -d "$bin" ]; then
  cmake --preset host >/dev/null
fi
cmake --build --preset host -j "$jobs" >/dev/null

targets=${*:-$(cd "$bin" && ls ./*_fuzz 2>/dev/null | sed 's|^\./||')}
mkdir -p "$out/seeds/pe" "$out/seeds/version"

# Real and damaged PE files, shared by the PE and resource targets.
cp "$root"/fuzz/image/corpus/* "$out/seeds/pe/"
if [ -d "$wine_dlls" ]; then
  find "$wine_dlls" -maxdepth 1 -name '*.dll' -size -64k | sort | head -40 |
    while read -r f; do cp "$f" "$out/seeds/pe/wine_$(basename "$f")"; done
fi
cp "$root"/fuzz/version/corpus/* "$out/seeds/version/"
fixture=$root/build/win32/bin/versioned_fixture.dll
if [ -f "$fixture" ] && [ -x "$bin/hostile_files" ]; then
  "$bin/hostile_files" "$fixture" "$out/seeds/pe" >/dev/null
  "$bin/hostile_files" --version-seeds "$out/seeds/version" "$fixture" "$out"/seeds/pe/wine_*.dll >/dev/null
fi

seeds_of() {
  case $1 in
    pe_fuzz|resource_fuzz) echo "$out/seeds/pe" ;;
    version_fuzz) echo "$out/seeds/version" ;;
    stack_dump_fuzz) echo "$root/fuzz/stack/corpus" ;;
    disasm_fuzz) echo "$root/fuzz/disasm/corpus" ;;
    *) d=$root/fuzz/${1%_fuzz}/corpus; [ -d "$d" ] && echo "$d" || echo "" ;;
  esac
}

run_one() {
  t=$1
  dir=$out/$t
  mkdir -p "$dir/corpus" "$dir/findings"
  # Whole PE files are the seeds here: let inputs be as large as they are.
  max_len=""
  case $t in pe_fuzz|resource_fuzz) max_len=-max_len=131072 ;; esac
  ASAN_OPTIONS=detect_leaks=1 "$bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 $max_len -artifact_prefix="$dir/findings/" \
    "$dir/corpus" $(seeds_of "$t") >"$dir/log.txt" 2>&1 || true
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log.txt" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log.txt" | tail -1)
  found=$(ls "$dir/findings" | wc -l)
  echo "$t executions=${runs:-?} per_second=${rate:-?} findings=$found seconds=$seconds" >"$dir/summary.txt"
  cat "$dir/summary.txt"
}

running=0
for t in $targets; do
  run_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait
cat "$out"/*/summary.txt >"$out/summary.txt"
echo "summary: $out/summary.txt"
