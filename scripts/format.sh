#!/usr/bin/env bash
# Lays out the C and C++ sources by the .clang-format of their area: the
# substitute, the tools and their tests (/.clang-format), the driver
# (driver/.clang-format), velmoor (unpacker/.clang-format) and its tests
# (tests/unpacker/.clang-format: the same with a column limit).
#   bash scripts/format.sh          rewrites what differs
#   bash scripts/format.sh --check  lists what differs, and fails if anything does
# Needs Debian's clang-format (version 14): apt-get install clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null; then
  echo "format.sh: clang-format is not installed (apt-get install clang-format)" >&2
  exit 2
fi

mapfile -t files < <(git ls-files -- '*.c' '*.cpp' '*.h')

if [ "${1:-}" = "--check" ]; then
  clang-format --dry-run -Werror "${files[@]}"
else
  clang-format -i "${files[@]}"
fi
