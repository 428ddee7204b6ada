#!/usr/bin/env bash
# Asks Win32 itself, under Wine, about a file or a window (winfile.exe):
#   wine-file.sh readonly PATH     give PATH the read-only attribute
#   wine-file.sh attributes PATH   print "readonly=0|1"
#   wine-file.sh times PATH        print "creation=T modification=T access=T",
#                                  100 ns ticks since 1601, UTC
#   wine-file.sh window TITLE      print "x y width height" of the client area of
#                                  the visible top-level window TITLE, then the
#                                  same of its whole frame; exit 1 if none
# PATH is a Linux path. Needs VELMOOR_WINE_HELPERS and WINEPREFIX.
set -u
helpers=${VELMOOR_WINE_HELPERS:?VELMOOR_WINE_HELPERS must name the folder with winfile.exe}
export WINEDEBUG=${WINEDEBUG:--all}

command=${1:?usage: wine-file.sh readonly|attributes|times PATH, wine-file.sh window TITLE}
argument=${2:?usage: wine-file.sh readonly|attributes|times PATH, wine-file.sh window TITLE}
if [ "$command" != window ]; then
  case $argument in /*) ;; *) argument="$PWD/$argument" ;; esac
  argument="Z:${argument//\//\\}"
fi
exec wine "$helpers/winfile.exe" "$command" "$argument" </dev/null
