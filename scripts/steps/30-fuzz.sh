#!/usr/bin/env bash
# The fuzz targets: builds the fuzz preset (clang-14, libFuzzer, AddressSanitizer
# and UBSan) and runs every target for a short while on its seed corpus
# (tests/fuzz/corpus/<target>). Any crash, sanitizer report, broken rule or
# failed check stops the step; libFuzzer writes the input that did it to
# build/fuzz/artifacts/.
#   FUZZ_SECONDS      seconds per target (default 10; about a minute for all)
#   FUZZ_TARGETS      the targets to run (default: all of them)
#   FUZZ_WORKERS      parallel fuzzing processes per target (default 1)
#   FUZZ_KEEP_CORPUS  1: start from, and add to, what earlier runs found
#                     (build/fuzz/corpus/<target>); for long runs. Otherwise each
#                     run starts from the seeds alone, so that a short run fuzzes
#                     rather than replays a grown corpus.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
jobs=${JOBS:-$(nproc)}
seconds=${FUZZ_SECONDS:-10}
workers=${FUZZ_WORKERS:-1}
keep=${FUZZ_KEEP_CORPUS:-0}
targets=${FUZZ_TARGETS:-"pipe_open control_code transfer sequence instrument extraction"}

command -v clang++-14 >/dev/null || { echo "30-fuzz: clang++-14 is missing; run scripts/install-deps.sh" >&2; exit 1; }

echo "--- fuzz build"
cmake --preset fuzz >build-fuzz-configure.log 2>&1 || { cat build-fuzz-configure.log; exit 1; }
rm -f build-fuzz-configure.log
cmake --build --preset fuzz -j "$jobs" --target corvane_fuzzers >build/fuzz/build.log 2>&1 \
  || { grep -E 'error|Error' build/fuzz/build.log | head -50; echo "see build/fuzz/build.log" >&2; exit 1; }

mkdir -p build/fuzz/artifacts
for target in $targets; do
  binary=build/fuzz/tests/fuzz/${target}_fuzzer
  seeds=tests/fuzz/corpus/$target
  found=build/fuzz/corpus/$target
  [ -x "$binary" ] || { echo "30-fuzz: no $binary" >&2; exit 1; }
  if [ "$keep" != 1 ]; then
    found=build/fuzz/corpus-run/$target
    rm -rf "$found"
  fi
  mkdir -p "$found"
  log=build/fuzz/$target.log
  echo "--- $target: ${seconds}s"
  extra=()
  if [ "$workers" -gt 1 ]; then extra=(-fork="$workers" -ignore_crashes=0); fi
  if ! "$binary" "${extra[@]}" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
        -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$target-" \
        "$found" "$seeds" >"$log" 2>&1; then
    tail -60 "$log"
    echo "30-fuzz: $target failed; the input is in build/fuzz/artifacts/ (rerun: $binary <file>)" >&2
    exit 1
  fi
  # One process prints its totals; the fork mode prints its progress lines.
  { grep -E 'stat::number_of_executed_units' "$log" || grep -E '^#[0-9]+' "$log" | tail -1; } | sed "s/^/  /"
done
