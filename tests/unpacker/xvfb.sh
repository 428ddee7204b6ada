# Sourced by with-display.sh and the Windows step script.
#   start_xvfb SCREEN LOG
# Starts a private Xvfb with one screen of SCREEN (WIDTHxHEIGHTxDEPTH) on a
# display number that the server picks itself, so that many of these can
# start at once, with its output in LOG. Sets xvfb_pid and exports DISPLAY;
# returns 1 when the server does not start.
start_xvfb() {
  local screen=$1 log=$2 fifo number
  fifo=$(mktemp -u "${TMPDIR:-/tmp}/xvfb.XXXXXX")
  mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$fifo" >"$log" 2>&1 &
  xvfb_pid=$!
  read -r number <"$fifo"
  rm -f "$fifo"
  [ -n "${number:-}" ] || return 1
  export DISPLAY=":$number"
}
