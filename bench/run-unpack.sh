#!/usr/bin/env bash
#   run-unpack.sh NAME UNPACK.PY-ARGUMENTS...
# Shared by unpack.sh and reinstall.sh: installs what is missing, builds the
# native velmoor, and runs unpack.py on a private Xvfb. The archives and trees
# it generates are kept in BENCH_WORK (default build/bench, on the disk of the
# runs) for the next time; the report goes to the terminal and to
# BENCH_WORK/NAME.md. BENCH_VELMOOR names another velmoor to measure;
# BENCH_SKIP_SETUP=1 skips the installing and building.
set -euo pipefail
name=$1
shift
bench_target=velmoor
source "$(dirname "$0")/prepare.sh"

source tests/unpacker/xvfb.sh
unset DISPLAY
if ! start_xvfb 1024x768x24 "$work/xvfb.log"; then
  echo "run-unpack.sh: Xvfb did not start (see $work/xvfb.log)" >&2
  exit 1
fi
trap 'kill "$xvfb_pid" 2>/dev/null' EXIT

python3 bench/unpack.py --velmoor "${BENCH_VELMOOR:-build/native/velmoor/Suite/bin/velmoor}" --work "$work" \
  --output "$work/$name.md" "$@"
