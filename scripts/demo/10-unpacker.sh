#!/usr/bin/env bash
# velmoor on the bundled sample: the development build is laid out as an
# installation (build/native/velmoor/Suite/bin/velmoor), so it unpacks two
# levels above its folder, into build/native/velmoor/. Without a DISPLAY the
# window opens on a private Xvfb.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${VELMOOR_BUILD:-$top/build/native}
program=$build/velmoor/Suite/bin/velmoor
sample=$top/unpacker/sample
destination=$build/velmoor

if [ ! -x "$program" ]; then
  echo "velmoor is not built: $program (run: cmake --preset native && cmake --build --preset native)" >&2
  exit 1
fi

# Start from a clean destination, keeping the program's own folder.
find "$destination" -mindepth 1 -maxdepth 1 ! -name Suite -exec rm -rf {} +

echo "== velmoor: unpacking $sample/Resources"
echo "   manifest: $(tr -d '\r' <"$sample/Resources/windows.manifest" | sed '/^[[:space:]]*$/d' | paste -sd ' ')"
status=0
"$top/tests/unpacker/with-display.sh" "$program" "$sample" || status=$?
echo "   exit status: $status"
echo "== velmoor unpacked into $destination:"
(cd "$destination" && find . -path ./Suite -prune -o -type f -printf '   %P  (%s bytes, %TY-%Tm-%Td %TH:%TM)\n' | sort)
[ "$status" -eq 0 ]
