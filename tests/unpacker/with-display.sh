#!/usr/bin/env bash
# Runs a command with an X display: the one in DISPLAY, or else a private
# Xvfb on a display number that the server picks itself, so that many of
# these can start at once. The command's exit status is passed on.
#   with-display.sh COMMAND [ARG...]
set -u
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi

source "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"
if ! start_xvfb 1024x768x24 /dev/null; then
  echo "with-display.sh: Xvfb did not start" >&2
  kill "$xvfb_pid" 2>/dev/null
  exit 1
fi

"$@"
status=$?
kill "$xvfb_pid" 2>/dev/null
wait "$xvfb_pid" 2>/dev/null
exit $status
