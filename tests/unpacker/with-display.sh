#!/usr/bin/env bash
# Runs a command with an X display: the one in DISPLAY, or else a private
# Xvfb on a display number that the server picks itself, so that many of
# these can start at once. The command's exit status is passed on.
#   with-display.sh COMMAND [ARG...]
set -u
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi

fifo=$(mktemp -u "${TMPDIR:-/tmp}/with-display.XXXXXX")
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$fifo" >/dev/null 2>&1 &
xvfb_pid=$!
read -r number <"$fifo"
rm -f "$fifo"
if [ -z "${number:-}" ]; then
  echo "with-display.sh: Xvfb did not start" >&2
  kill "$xvfb_pid" 2>/dev/null
  exit 1
fi

export DISPLAY=":$number"
"$@"
status=$?
kill "$xvfb_pid" 2>/dev/null
wait "$xvfb_pid" 2>/dev/null
exit $status
