#!/usr/bin/env bash
# The test command: installs what is missing, builds every configuration and
# runs every test. Extra steps (cross builds, tests under Wine) live in
# scripts/steps/*.sh and run after the native, sanitizer and thread builds.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

for preset in native asan tsan; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== $preset: tests"
  ctest --preset "$preset" -j "$jobs"
done

for step in scripts/steps/*.sh; do
  [ -e "$step" ] || continue
  echo "=== step $(basename "$step")"
  bash "$step"
done
echo "=== all tests passed"
