#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Starts an installed launcher on an emulated test device, closes the program's window as a user
# would and expects a clean exit of a program that found and opened the device. The window's class
# must be the StartupWMClass of the program's desktop entry.
#
# Usage: run_launcher.sh USB-EMULATOR CLOSE-WINDOW LAUNCHER WINDOW-INSTANCE-NAME DESKTOP-ENTRY LOG-FILE
set -euo pipefail
emulator=$1 close_window=$2 launcher=$3 instance=$4 entry=$5 log=$6

# Qt has to take the X display like GTK does, whatever the caller's environment says.
unset QT_QPA_PLATFORM
rm -f "$log"
"$emulator" --log "$log" -- "$launcher" &
program=$!
# Wait for its top-level window, found by the instance name of its WM_CLASS, and close it.
window=
for _ in $(seq 200); do
  kill -0 "$program" 2>/dev/null || break
  window=$(xdotool search --onlyvisible --limit 1 --classname "^$instance\$" || true)
  [ -n "$window" ] && break
  sleep 0.1
done
window_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
if [ -n "$window" ] && ! xdotool search --class "^$window_class\$" | grep -qxF "$window"; then
  echo "the window of $launcher is not of the class $window_class that $entry names"
  window=
fi
if [ -z "$window" ] || ! "$close_window" "$window"; then
  echo "$launcher showed no window of $instance, or it could not be closed"
  kill "$program" 2>/dev/null || true
  wait "$program" || true
  exit 1
fi
status=0
wait "$program" || status=$?
if [ "$status" -ne 0 ]; then
  echo "$launcher exited with status $status"
  exit 1
fi
grep -q ' control ' "$log" || { echo "$launcher never talked to the device:"; cat "$log"; exit 1; }
