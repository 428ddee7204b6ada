#!/usr/bin/env bash
# corvane-ctl's Windows back end: cross-built for 64-bit Windows with
# MinGW-w64, then run under Wine, where no instrument is attached.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build="${CTL_WINDOWS_BUILD_DIR:-$top/build/ctl-windows}"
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
# expect_lines LABEL ARGS... -- TEXT...: runs the .exe, checks that it exits
# with 0 and that its standard output contains every TEXT.
expect_lines() {
  local label=$1
  shift
  local args=()
  while [ "$1" != -- ]; do
    args+=("$1")
    shift
  done
  shift
  local got=0 ok=1 want
  "$wine64" "$exe" "${args[@]}" >"$scratch/out" 2>"$scratch/err" </dev/null || got=$?
  [ "$got" -eq 0 ] || ok=0
  for want in "$@"; do
    grep -qF -- "$want" "$scratch/out" || { echo "missing: $want"; ok=0; }
  done
  if [ "$ok" -eq 1 ]; then
    echo "ok: corvane-ctl.exe $label"
  else
    echo "FAIL: corvane-ctl.exe $label exited $got, output:"
    cat "$scratch/out" "$scratch/err"
    failures=$((failures + 1))
  fi
}
winpath() { echo "Z:$(echo "$1" | tr / '\\')"; }

"$wine64" wineboot -i >/dev/null 2>&1 || true
expect 0 "no instrument found" -- list
expect 0 "usage: corvane-ctl" -- --help
expect 1 "no instrument found" -- info
expect 1 "--sim needs the Linux build" -- --sim default list
printf 'open dev\n' >"$scratch/ok.txt"
expect 1 "line 1: no instrument found" -- script "$(winpath "$scratch/ok.txt")"
printf 'open dev\nfrobnicate\n' >"$scratch/bad.txt"
expect 2 "line 2: unknown operation 'frobnicate'" -- script "$(winpath "$scratch/bad.txt")"

# The overlapped I/O path itself, on an ordinary file opened in place of the
# device: results, NT statuses from the OVERLAPPED, Win32 errors, a failed open,
# and a control code, which a file does not take, failing with a failure status.
: >"$scratch/data.bin"
cat >"$scratch/file.txt" <<'END'
open f
read f 8
write f pattern:100
read f 100
ioctl f GET_DRIVER_VERSION out=32
read f 4 as=r
wait r
close f
open g \missing
END
expect_lines "--path FILE script: overlapped reads, writes, control codes, a failed open" \
  --path "$(winpath "$scratch/data.bin")" --json script "$(winpath "$scratch/file.txt")" -- \
  '{"line":2,"op":"read","handle":"f","status":"0xC0000011","name":"STATUS_END_OF_FILE","win32":38,"information":0,"data":"0000000000000000"' \
  '{"line":3,"op":"write","handle":"f","status":"0x00000000","name":"STATUS_SUCCESS","win32":0,"information":100,' \
  '"line":4,"op":"read","handle":"f","status":"0x00000000","name":"STATUS_SUCCESS","win32":0,"information":100,"data":"000102030405060708090a0b0c0d0e0f' \
  '"line":5,"op":"ioctl","handle":"f","code":"0x0022001C","status":"0xC' \
  '"line":6,"op":"read","handle":"f","as":"r",' \
  '{"line":7,"op":"wait","operation":"r","of":"read","status":"0x00000000","name":"STATUS_SUCCESS","win32":0,"information":4,"data":"00010203","pending":false}' \
  '{"line":9,"op":"open","handle":"g","status":"0xC000003A","name":"STATUS_OBJECT_PATH_NOT_FOUND","win32":3,'

# Named-pipe reads whose server never writes: one pending read cancelled and
# collected after its handle was closed, and one blocking read that gets no
# answer within --timeout.
server="$build/ctl-pipe-server.exe"
pipe="corvane-ctl-test-$$"
"$wine64" "$server" "$pipe" "$(winpath "$scratch/ready")" 2 >/dev/null 2>&1 </dev/null &
server_pid=$!
for _ in $(seq 1 300); do
  [ -e "$scratch/ready" ] && break
  sleep 0.1
done
cat >"$scratch/pending.txt" <<'END'
open p
read p 4 as=r
close p
cancel r
wait r
END
expect_lines "--path PIPE script: a pending read cancelled after its handle was closed" \
  --path "\\\\.\\pipe\\$pipe" --timeout 5000 --json script "$(winpath "$scratch/pending.txt")" -- \
  '{"line":2,"op":"read","handle":"p","as":"r","status":"0x00000103","name":"STATUS_PENDING","win32":997,' \
  '{"line":4,"op":"cancel","operation":"r","status":"0x00000000","name":"STATUS_SUCCESS","win32":0,' \
  '{"line":5,"op":"wait","operation":"r","of":"read","status":"0xC0000120","name":"STATUS_CANCELLED","win32":995,'
printf 'open p\nread p 4\n' >"$scratch/blocking.txt"
expect 1 "line 2: read on p cannot finish: no answer within 1000 ms (--timeout); cancelled" -- \
  --path "\\\\.\\pipe\\$pipe" --timeout 1000 script "$(winpath "$scratch/blocking.txt")"
grep -qF -- "line 2: read p -> STATUS_CANCELLED (0xC0000120), win32 995" "$scratch/out" || {
  echo "FAIL: the blocking read's cancelled result is not shown:"
  cat "$scratch/out" "$scratch/err"
  failures=$((failures + 1))
}
# the server ends once its last client has gone
for _ in $(seq 1 100); do
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
kill "$server_pid" 2>/dev/null || true
wait "$server_pid" 2>/dev/null || true

if [ "$failures" -ne 0 ]; then
  echo "corvane-ctl under Wine: $failures failed"
  exit 1
fi
echo "corvane-ctl under Wine: all passed"
