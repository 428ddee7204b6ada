#!/usr/bin/env bash
# corvane-ctl's Windows back end: cross-built for 64-bit Windows with
# MinGW-w64, then run under Wine, where no instrument is attached.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="$top/build/ctl-windows"
jobs=${JOBS:-$(nproc)}

cmake -S "$top/tools/corvane-ctl" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$top/tools/corvane-ctl/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$jobs"
exe="$build/corvane-ctl.exe"

# The 64-bit loader itself: the wine wrapper would pick the 32-bit one when
# wine32 is installed too, and its prefix cannot run a 64-bit program.
wine64=/usr/lib/wine/wine64
[ -x "$wine64" ] || wine64=$(command -v wine64)
wineserver=/usr/lib/wine/wineserver64
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

prefix=$(mktemp -d)
scratch=$(mktemp -d)
cleanup() {
  WINEPREFIX="$prefix" "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix" "$scratch"
}
trap cleanup EXIT
export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A console program needs no display; keep wine from looking for one.
unset DISPLAY WAYLAND_DISPLAY

failures=0
# expect STATUS TEXT -- ARGS...: runs the .exe, checks its exit status and that
# its output (stdout and stderr) contains TEXT.
expect() {
  local want=$1 text=$2
  shift 3
  local got=0
  "$wine64" "$exe" "$@" >"$scratch/out" 2>"$scratch/err" </dev/null || got=$?
  # wine's own notes about the new prefix go to stderr; they are not ours
  if [ "$got" -ne "$want" ] || ! grep -qF -- "$text" "$scratch/out" "$scratch/err"; then
    echo "FAIL: corvane-ctl.exe $* exited $got (want $want), output:"
    cat "$scratch/out" "$scratch/err"
    failures=$((failures + 1))
  else
    echo "ok: corvane-ctl.exe $* -> $want, \"$text\""
  fi
}

"$wine64" wineboot -i >/dev/null 2>&1 || true
expect 0 "no instrument found" -- list
expect 0 "usage: corvane-ctl" -- --help
expect 1 "no instrument found" -- info
expect 1 "--sim needs the Linux build" -- --sim default list
printf 'open dev\n' >"$scratch/ok.txt"
expect 1 "line 1: no instrument found" -- script 'Z:'"$(echo "$scratch/ok.txt" | tr / '\\')"
printf 'open dev\nfrobnicate\n' >"$scratch/bad.txt"
expect 2 "line 2: unknown operation 'frobnicate'" -- script 'Z:'"$(echo "$scratch/bad.txt" | tr / '\\')"

if [ "$failures" -ne 0 ]; then
  echo "corvane-ctl under Wine: $failures failed"
  exit 1
fi
echo "corvane-ctl under Wine: all passed"
