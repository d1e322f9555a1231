#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs COMMAND on an X server of its own and ends with its status. Xvfb takes a free display
# itself (-displayfd) and writes its number once it is ready, so no other test's server can take
# the number between a look and a start, as with xvfb-run -a.
#
# Usage: with_xvfb.sh [-s SCREEN] COMMAND [ARGUMENT...]    (SCREEN such as 1280x1024x24)
set -euo pipefail
screen=1024x768x24
if [ "${1:-}" = -s ]; then
  screen=$2
  shift 2
fi
display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -f "$display_file"' EXIT
for _ in $(seq 200); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
[ -s "$display_file" ] || { echo "with_xvfb: Xvfb did not start" >&2; exit 1; }
DISPLAY=:$(head -n 1 "$display_file")
export DISPLAY
status=0
"$@" || status=$?
exit "$status"
