#!/usr/bin/env bash
# Runs a window test on an X server of its own. On a shared one, the windows
# of tests running side by side cover and uncover each other, and each
# uncovering redraws a window that a test is counting frames of.
#
# The display number is picked at random and named explicitly, never left
# to -displayfd: that mode takes no lock file, so a new server can take the
# number of one that is still exiting, whose last act unlinks the socket
# file, which is then the new server's. Clients in a network namespace of
# their own (ui_app_test runs the program so) reach the server only through
# that file. With an explicit number the exiting server's lock keeps the
# number taken until its files are gone.
#
# -noreset: by default the server resets when its last client leaves, and a
# program that connects during the reset (the next test's, right after the
# last one's was killed) is refused about once in fifteen times.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/kvn-display.XXXXXX")
xvfb=
trap '[ -n "$xvfb" ] && { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }; rm -rf "$dir"' EXIT

# Starts a server on :$1 and waits until it is ready; fails if it exits.
start() {
  : >"$dir/display"
  Xvfb ":$1" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$dir/display" >"$dir/log" 2>&1 &
  xvfb=$!
  for _ in $(seq 600); do
    [ -s "$dir/display" ] && [ -S "/tmp/.X11-unix/X$1" ] && return 0
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.05
  done
  kill "$xvfb" 2>/dev/null
  wait "$xvfb" 2>/dev/null
  xvfb=
  return 1
}

for _ in $(seq 20); do
  n=$((100 + RANDOM % 30000))
  if start "$n"; then
    DISPLAY=:$n
    export DISPLAY
    "$@"
    exit
  fi
done
cat "$dir/log" >&2
echo "Xvfb did not start" >&2
exit 1
