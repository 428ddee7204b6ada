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
bench_target=corvane-ctl
source "$(dirname "$0")/prepare.sh"
python3 bench/sim.py "$name" --ctl "${BENCH_CTL:-build/native/tools/corvane-ctl/corvane-ctl}" \
  --output "$work/$name.md" "$@"
