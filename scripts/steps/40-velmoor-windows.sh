#!/usr/bin/env bash
# velmoor.exe, the 32-bit Windows program: builds the static MinGW libraries
# when the build tree has none yet, cross-builds the program and the helpers of
# its tests, and runs the tests under Wine with a private Xvfb display.
# Runs after the native build, whose end-to-end cases it runs again against
# the .exe.
#   VELMOOR_WINDOWS_BUILD  build folder (default build/windows)
#   VELMOOR_SHARED_E2E     the native velmoor_e2e_tests (default from build/native)
#   VELMOOR_SHARED_BIG_ENTRY  the native velmoor_big_entry_test (default from build/native)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build=${VELMOOR_WINDOWS_BUILD:-$top/build/windows}
shared_e2e=${VELMOOR_SHARED_E2E:-$top/build/native/tests/unpacker/velmoor_e2e_tests}
shared_big_entry=${VELMOOR_SHARED_BIG_ENTRY:-$top/build/native/tests/unpacker/velmoor_big_entry_test}
jobs=${JOBS:-$(nproc)}
mkdir -p "$build"
build=$(cd "$build" && pwd)

for tool in i686-w64-mingw32-g++-posix wine wineserver Xvfb xwd convert icotool python3 zstd make; do
  command -v "$tool" >/dev/null || { echo "40-velmoor-windows: $tool is missing; run scripts/install-deps.sh" >&2; exit 1; }
done

echo "--- MinGW libraries"
bash cmake/windows/build-mingw-deps.sh "$build/mingw-deps"

echo "--- cross build"
cmake -S cmake/windows -B "$build/cross" \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/windows/toolchain-i686-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DMINGW_DEPS_PREFIX="$build/mingw-deps" >"$build/cross-configure.log" 2>&1 \
  || { cat "$build/cross-configure.log"; exit 1; }
cmake --build "$build/cross" -j "$jobs" >"$build/cross-build.log" 2>&1 \
  || { grep -E 'error|Error' "$build/cross-build.log" | head -50; echo "see $build/cross-build.log" >&2; exit 1; }
echo "built $build/cross/velmoor.exe"

# --- display and Wine ---------------------------------------------------------
# The virtual desktop is as big as the screen, so that screen and desktop
# coordinates agree, and it makes Wine draw the native title bar.
screen=800x600
xvfb_pid=""
cleanup() {
  if [ -n "${WINEPREFIX:-}" ]; then wineserver -k >/dev/null 2>&1 || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

source tests/unpacker/xvfb.sh
start_xvfb "${screen}x24" "$build/xvfb.log" || { echo "40-velmoor-windows: Xvfb did not start" >&2; exit 1; }

export WINEPREFIX="$build/wineprefix" WINEARCH=win32 WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and Wine would offer to fetch them.
export WINEDLLOVERRIDES="mscoree,mshtml="
prefix_stamp="$WINEPREFIX/.velmoor-prefix"
prefix_text="win32, virtual desktop $screen, no crash dialog, Wine fonts, v2"
if [ ! -f "$prefix_stamp" ] || [ "$(cat "$prefix_stamp")" != "$prefix_text" ]; then
  echo "--- Wine prefix"
  rm -rf "$WINEPREFIX"
  wineboot --init >"$build/wineboot.log" 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >>"$build/wineboot.log" 2>&1
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$screen" /f >>"$build/wineboot.log" 2>&1
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >>"$build/wineboot.log" 2>&1
  # Wine's own fonts, Marlett among them: the title bar draws its buttons with it.
  cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
  wineserver -w
  echo "$prefix_text" >"$prefix_stamp"
fi
# One Wine server for the whole run instead of one per started program, and
# its session (services and the like) started here with its output in a log:
# those processes keep what they inherit open for as long as the server
# lives, and a test whose output they held would never end.
wineserver -p
wineboot </dev/null >"$build/wine-session.log" 2>&1

echo "--- Wine tests"
[ -x "$shared_e2e" ] || echo "40-velmoor-windows: no $shared_e2e; the shared end-to-end cases do not run under Wine" >&2
cmake -S tests/wine -B "$build/tests" \
  -DVELMOOR_EXE="$build/cross/velmoor.exe" \
  -DVELMOOR_SMOKE_EXE="$build/cross/smoke/juce-smoke.exe" \
  -DVELMOOR_WINE_HELPERS="$build/cross/helpers" \
  -DVELMOOR_SHARED_E2E="$shared_e2e" \
  -DVELMOOR_SHARED_BIG_ENTRY="$shared_big_entry" \
  -DVELMOOR_SCREENSHOT="$build/velmoor-wine.png" >"$build/tests-configure.log" 2>&1 \
  || { cat "$build/tests-configure.log"; exit 1; }
cmake --build "$build/tests" -j "$jobs" >"$build/tests-build.log" 2>&1 \
  || { cat "$build/tests-build.log"; exit 1; }
export VELMOOR_WINE_SCRATCH="$build/scratch"
mkdir -p "$VELMOOR_WINE_SCRATCH"
# Serial: every case shares the one Wine server and its single-instance lock.
ctest --test-dir "$build/tests" --output-on-failure --no-tests=error -j 1
echo "window picture: $build/velmoor-wine.png"
