#!/usr/bin/env bash
# The main job: unpacks the bundled sample with velmoor, then drives the
# simulated instrument through the real driver with corvane-ctl.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"

for part in scripts/demo/*.sh; do
  [ -e "$part" ] || continue
  bash "$part"
done
