# Sourced by run-sim.sh and run-unpack.sh with bench_target set: installs what
# is missing and builds that target in the native build (unless
# BENCH_SKIP_SETUP=1), and sets top (the repository, also the working folder)
# and work (BENCH_WORK, default build/bench, made if missing).
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
work=${BENCH_WORK:-$top/build/bench}

if [ "${BENCH_SKIP_SETUP:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake --preset native >/dev/null
  cmake --build --preset native -j "${JOBS:-4}" --target "$bench_target"
fi
mkdir -p "$work"
