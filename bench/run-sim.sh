#!/usr/bin/env bash
#   run-sim.sh NAME SIM.PY-ARGUMENTS...
# Shared by streaming.sh, cost.sh and bulk.sh: installs what is missing, builds
# corvane-ctl in the native build and runs sim.py NAME on it. The report goes
# to the terminal and to BENCH_WORK/NAME.md (default build/bench). BENCH_CTL
# names another corvane-ctl to measure; BENCH_SKIP_SETUP=1 skips the
# installing and building.
set -euo pipefail
name=$1
shift
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${JOBS:-4}
work=${BENCH_WORK:-$top/build/bench}

if [ "${BENCH_SKIP_SETUP:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake --preset native >/dev/null
  cmake --build --preset native -j "$jobs" --target corvane-ctl
fi
mkdir -p "$work"
python3 bench/sim.py "$name" --ctl "${BENCH_CTL:-build/native/tools/corvane-ctl/corvane-ctl}" \
  --output "$work/$name.md" "$@"
