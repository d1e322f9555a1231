#!/bin/sh
# SPDX-License-Identifier: MIT
# Starts formprobe on the X display and works it from the keyboard as a user would: Enter right
# after start (the "Status" button has the focus), Tab twice to "Test" and Enter, then closes the
# window as a window manager does. With a third argument, the form is saved there as a PNG image
# before it is closed. Exits with formprobe's exit status.
# usage: drive_formprobe.sh FORMPROBE CLOSE_WINDOW [SCREENSHOT]
set -eu
formprobe=$1
close_window=$2
screenshot=${3-}

"$formprobe" &
probe=$!
# Never leave the form behind when a step fails.
trap 'kill "$probe" 2>/dev/null || true' EXIT
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Form1$' | head -n 1)
xdotool windowfocus --sync "$window"
xdotool key Return Tab Tab Return
if [ -n "$screenshot" ]; then
    # Give the form the moment it needs to run both commands and repaint.
    sleep 2
    import -window "$window" "$screenshot"
fi
"$close_window" "$window"
wait "$probe"
