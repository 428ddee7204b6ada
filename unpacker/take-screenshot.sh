#!/usr/bin/env bash
# Takes docs/velmoor-linux.png: velmoor's window, part-way through a large
# archive, on a private Xvfb. Xvfb runs no window manager, so the picture is
# the window's 400x90 content without a title bar.
#   unpacker/take-screenshot.sh PROGRAM [OUTPUT.png]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(readlink -f "$1")
output=${2:-$top/docs/velmoor-linux.png}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/Base/Suite/bin" "$work/Call/Resources"
cp "$program" "$work/Base/Suite/bin/velmoor"
# Zeros compress well: a small archive that takes a while to write out.
python3 - "$work/Call/Resources/Sounds.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    with z.open("Sounds/Library.bin", "w", force_zip64=False) as f:
        block = bytes(1 << 20)
        for _ in range(1500):
            f.write(block)
PY
printf 'Sounds.zip\r\n' >"$work/Call/Resources/windows.manifest"

cat >"$work/shoot.sh" <<'SH'
set -eu
"$VELMOOR" "$CALL" &
pid=$!
id=$(timeout 60 xdotool search --sync --onlyvisible --name '^Velmoor$' | head -1)
sleep 1.2    # a few timer ticks, so the bar shows progress
import -window "$id" "$OUTPUT"
wait "$pid"
SH
VELMOOR="$work/Base/Suite/bin/velmoor" CALL="$work/Call" OUTPUT="$output" \
  "$top/tests/unpacker/with-display.sh" bash "$work/shoot.sh"
echo "wrote $output"
