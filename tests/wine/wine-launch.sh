#!/usr/bin/env bash
# Starts a Windows program under Wine the way a Windows caller does: with one
# raw command line, the program's path in quotes followed by the words given
# here joined with single spaces, nothing quoted or split again. Wine's own
# `wine PROGRAM ARGS` rebuilds the command line from argv and adds quotes of
# its own, so the line goes through rawlaunch.exe instead. Exits with the
# program's exit status.
#   wine-launch.sh PROGRAM [WORD...]
# Needs VELMOOR_WINE_HELPERS (the folder with rawlaunch.exe) and a Wine prefix
# in WINEPREFIX with its session running (scripts/steps/40-velmoor-windows.sh
# sets both up).
set -u
helpers=${VELMOOR_WINE_HELPERS:?VELMOOR_WINE_HELPERS must name the folder with rawlaunch.exe}
scratch=${VELMOOR_WINE_SCRATCH:-${TMPDIR:-/tmp}}
export WINEDEBUG=${WINEDEBUG:--all}

source "$(dirname "${BASH_SOURCE[0]}")/windows-path.sh"

program=${1:?usage: wine-launch.sh PROGRAM [WORD...]}
shift

line_file=$(mktemp "$scratch/cmdline.XXXXXX")
trap 'rm -f "$line_file"' EXIT
{
  printf '"%s"' "$(windows_path "$program")"
  if [ $# -gt 0 ]; then
    (IFS=' '; printf ' %s' "$*")
  fi
} > "$line_file"

wine "$helpers/rawlaunch.exe" "$(windows_path "$line_file")" </dev/null
