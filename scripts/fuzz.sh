#!/bin/sh
# A long fuzzing campaign on every fuzz target of the host build.
#
#   scripts/fuzz.sh [SECONDS] [JOBS] [TARGET[:CORES]...]
#
# SECONDS  time per target (default 600; FUZZ_SECONDS too)
# JOBS     cores in use at once (default 4; FUZZ_JOBS too); targets start in
#          turn while their cores fit, the next group when all have ended
# TARGET   the targets to run (default: every build/host/bin/*_fuzz)
# CORES    cores for that target (default 1; FUZZ_CORES too): above 1 the
#          target runs in libFuzzer's fork mode, that many workers on one
#          shared corpus, and a finding does not stop the others
#
# Seeds: each area's committed corpus; for the PE and resource targets also
# Wine's small i386 DLLs (real files nobody here wrote) and the 240 damaged
# module files of tests/hostile (when the win32 build has made the fixture
# DLL they are made from); for the version target the version resources of
# those files. Each target keeps its corpus, findings and log in
# build/fuzz-campaign/<target>/, and one line per run in runs.txt there
# (executions of all its workers, seconds, cores, findings), so that runs add
# up; the summary of every target's runs goes to build/fuzz-campaign/summary.txt.
#
# The whole script is one function, read before anything runs: the shell
# reads a script as it goes, and a campaign outlives edits to this file (a
# merge, a checkout) that would otherwise land it in the middle of a line.
main() {
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${FUZZ_SECONDS:-600}}
jobs=${2:-${FUZZ_JOBS:-4}}
cores_default=${FUZZ_CORES:-1}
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

# Seeds are gathered in a directory of this run's own and then moved into
# place, so that a campaign started beside a running one never shows its
# fuzzers a half-written seed.
seeds=$out/seeds.$$
mkdir -p "$seeds/pe" "$seeds/version"

# Real and damaged PE files, shared by the PE and resource targets.
cp "$root"/fuzz/image/corpus/* "$seeds/pe/"
if [ -d "$wine_dlls" ]; then
  find "$wine_dlls" -maxdepth 1 -name '*.dll' -size -64k | sort | head -40 |
    while read -r f; do cp "$f" "$seeds/pe/wine_$(basename "$f")"; done
fi
cp "$root"/fuzz/version/corpus/* "$seeds/version/"
fixture=$root/build/win32/bin/versioned_fixture.dll
if [ -f "$fixture" ] && [ -x "$bin/hostile_files" ]; then
  "$bin/hostile_files" "$fixture" "$seeds/pe" >/dev/null
  "$bin/hostile_files" --version-seeds "$seeds/version" "$fixture" "$seeds"/pe/wine_*.dll >/dev/null
fi
for kind in pe version; do
  mkdir -p "$out/seeds/$kind"
  for f in "$seeds/$kind"/*; do mv -f "$f" "$out/seeds/$kind/"; done
done
rm -rf "$seeds"

seeds_of() {
  case $1 in
    pe_fuzz|resource_fuzz) echo "$out/seeds/pe" ;;
    version_fuzz) echo "$out/seeds/version" ;;
    stack_dump_fuzz) echo "$root/fuzz/stack/corpus" ;;
    disasm_fuzz) echo "$root/fuzz/disasm/corpus" ;;
    frame_chain_fuzz) echo "$root/fuzz/stack/frame-chain-corpus" ;;
    module_names_fuzz) echo "$root/fuzz/stack/module-names-corpus" ;;
    version_lines_fuzz) echo "$root/fuzz/version/lines-corpus" ;;
    *) d=$root/fuzz/${1%_fuzz}/corpus; [ -d "$d" ] && echo "$d" || echo "" ;;
  esac
}

# The summary line of one target: this run, then all runs of runs.txt (runs
# of one target side by side each count their own seconds in run_seconds).
summarize() {
  awk -v t="$1" '
    { n++; runs += $1; secs += $2; core_secs += $2 * $3; found += $4 }
    END {
      if (n == 0) exit
      printf "%s executions=%d per_second=%d cores=%d findings=%d seconds=%d", t, $1, ($2 * $3 ? $1 / ($2 * $3) : 0), $3, $4, $2
      printf " | runs=%d total_executions=%d run_seconds=%d core_seconds=%d per_core_second=%d\n", n, runs, secs, core_secs, (core_secs ? runs / core_secs : 0)
    }' "$2"
}

run_one() {
  t=$1
  cores=$2
  dir=$out/$t
  mkdir -p "$dir/corpus" "$dir/findings"
  # Whole PE files are the seeds here: let inputs be as large as they are.
  # A report's parser and its three outputs cost about the same per line
  # whatever the line holds: a KB (a section or two of a report, as the
  # committed section seeds are) gets ten thousand executions a second, the
  # 9 KB of a whole report two thousand.
  max_len=""
  case $t in
    pe_fuzz|resource_fuzz) max_len=-max_len=131072 ;;
    report_fuzz) max_len=-max_len=1024 ;;
  esac
  # Fork mode: the workers share the first corpus directory; a crash, a
  # timeout or an exhausted memory limit ends one worker's job, not the run.
  fork=""
  [ "$cores" -gt 1 ] && fork="-fork=$cores -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1"
  before=$(ls "$dir/findings" | wc -l)
  start=$(date +%s)
  # A log per run, so that two runs of one target never share one; log.txt
  # names the latest.
  log=$dir/log-$(date -u +%Y%m%dT%H%M%S)-$$.txt
  ln -sf "$(basename "$log")" "$dir/log.txt"
  # shellcheck disable=SC2086
  ASAN_OPTIONS=detect_leaks=1 "$bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 $max_len $fork -artifact_prefix="$dir/findings/" \
    "$dir/corpus" $(seeds_of "$t") >"$log" 2>&1 || true
  elapsed=$(($(date +%s) - start))
  if [ "$cores" -gt 1 ]; then
    # The fork server's status lines count the executions of all its jobs.
    runs=$(sed -n 's/^#\([0-9][0-9]*\): cov:.*/\1/p' "$log" | tail -1)
  else
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  fi
  found=$(($(ls "$dir/findings" | wc -l) - before))
  echo "${runs:-0} $elapsed $cores $found $(date -u +%Y-%m-%dT%H:%MZ)" >>"$dir/runs.txt"
  summarize "$t" "$dir/runs.txt" >"$dir/summary.txt"
  cat "$dir/summary.txt"
}

used=0
for spec in $targets; do
  t=${spec%%:*}
  cores=$cores_default
  [ "$t" != "$spec" ] && cores=${spec#*:}
  if [ "$used" -gt 0 ] && [ $((used + cores)) -gt "$jobs" ]; then
    wait
    used=0
  fi
  run_one "$t" "$cores" &
  used=$((used + cores))
done
wait
cat "$out"/*/summary.txt >"$out/summary.txt"
echo "summary: $out/summary.txt"
}
main "$@"
exit
