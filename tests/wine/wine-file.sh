#!/usr/bin/env bash
# Asks Win32 itself, under Wine, about a file or a window (winfile.exe):
#   wine-file.sh readonly PATH     give PATH the read-only attribute
#   wine-file.sh attributes PATH   print "readonly=0|1"
#   wine-file.sh times PATH        print "creation=T modification=T access=T",
#                                  100 ns ticks since 1601, UTC
#   wine-file.sh window TITLE      print "x y width height" of the client area of
#                                  the visible top-level window TITLE, then the
#                                  same of its whole frame; exit 1 if none
#   wine-file.sh hold PATH MARKER  keep PATH open with no sharing, as another
#                                  program might, from when MARKER appears until
#                                  it is deleted
# PATH and MARKER are Linux paths. Needs VELMOOR_WINE_HELPERS and WINEPREFIX.
set -u
helpers=${VELMOOR_WINE_HELPERS:?VELMOOR_WINE_HELPERS must name the folder with winfile.exe}
export WINEDEBUG=${WINEDEBUG:--all}

usage="usage: wine-file.sh readonly|attributes|times PATH | window TITLE | hold PATH MARKER"
command=${1:?$usage}
shift
[ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }

source "$(dirname "${BASH_SOURCE[0]}")/windows-path.sh"

arguments=()
for argument in "$@"; do
  if [ "$command" = window ]; then arguments+=("$argument"); else arguments+=("$(windows_path "$argument")"); fi
done
exec wine "$helpers/winfile.exe" "$command" "${arguments[@]}" </dev/null
