#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and starts the tool: on the test device if one is attached, else on an emulated
# one. See usage below.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run.sh: $*" >&2; }

programs=(main formprobe vusbprobe)
usage() {
  cat <<EOF
Usage: scripts/run.sh [PROGRAM [ARGS...]]

Sets up, builds (into build/release) and starts PROGRAM, passing ARGS on to it: on the test device
if one is attached, else on an emulated one. PROGRAM is one of:
  main        the GTK window (the default)
  formprobe   the Qt form
  vusbprobe   no window: the command-line runner, e.g. "scripts/run.sh vusbprobe test"
Without a display, a window program is replaced by "vusbprobe test"; or run it on a virtual X
server: xvfb-run -a scripts/run.sh [PROGRAM]
EOF
}

program=main
if [ $# -gt 0 ]; then
  case "$1" in
    -h | --help) usage; exit 0 ;;
  esac
  if [[ " ${programs[*]} " != *" $1 "* ]]; then
    say "unknown program \"$1\"; the programs are: ${programs[*]}"
    say "Try 'scripts/run.sh --help'."
    exit 2
  fi
  program=$1
  shift
fi

./scripts/setup.sh
# Never the test build's warnings-as-errors: that one lives in build/test.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUSBPROBE_WERROR=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

build=$PWD/build/release
runner=$build/cli/vusbprobe
case "$program" in
  main) executable=$build/gtk/main ;;
  formprobe) executable=$build/form/formprobe ;;
  vusbprobe) executable=$runner ;;
esac
if [ ! -x "$executable" ]; then
  say "$program is not built yet; running vusbprobe test instead"
  program=vusbprobe executable=$runner
  set -- test
fi

display_missing() {
  case "$program" in
    main) [ -z "${DISPLAY:-}" ] ;;
    formprobe) [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ] ;;
    *) false ;;
  esac
}

# The device module decides whether a test device is attached: `vusbprobe list` exits with 0 when
# one can be used, 4 when one is there but may not be opened, 3 when there is none.
found=0
listing=$("$runner" list) || found=$?
if [ "$found" -ne 3 ]; then
  say "test device attached: $listing"
  launcher=()
  if [ "$found" -eq 4 ]; then
    say "but $program may not open it: install the udev rule (README, Install); vusbprobe list says why"
  fi
else
  say "no test device attached: using an emulated one"
  launcher=("$build/emulation/emulator/usb-emulator" --)
fi

if display_missing; then
  say "$program is a window and needs a display, but DISPLAY is not set."
  say "Run it in a desktop session, or on a virtual X server: xvfb-run -a ./scripts/run.sh $program"
  say "Meanwhile, vusbprobe test on the device:"
  status=0
  "${launcher[@]}" "$runner" test || status=$?
  exit $status
fi

cd "$(dirname "$executable")"  # main reads main.glade from its working directory
exec "${launcher[@]}" "$executable" "$@"
