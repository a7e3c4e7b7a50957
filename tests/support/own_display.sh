#!/bin/sh
# Runs a window test on an X server of its own. On a shared one, the windows
# of tests running side by side cover and uncover each other, and each
# uncovering redraws a window that a test is counting frames of.
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/kvn-display.XXXXXX")
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" >"$dir/log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$dir"' EXIT
for _ in $(seq 200); do
  [ -s "$dir/display" ] && break
  sleep 0.05
done
if [ ! -s "$dir/display" ]; then
  cat "$dir/log" >&2
  echo "Xvfb did not start" >&2
  exit 1
fi
DISPLAY=:$(head -n 1 "$dir/display")
export DISPLAY
"$@"
