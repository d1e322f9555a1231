#!/usr/bin/env bash
# Sets up, builds and starts the tool: on the test device if one is attached, else on an emulated
# one. Usage: scripts/run.sh [main|formprobe|vusbprobe] [ARGS...]; main is the default, the other
# arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"

say() { echo "run.sh: $*" >&2; }

program=main
case "${1:-}" in
  main | formprobe | vusbprobe) program=$1; shift ;;
esac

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
  launcher=("$build/tests/emulator/usb-emulator" --)
fi

if display_missing; then
  say "$program is a window and needs a display, but DISPLAY is not set."
  say "Run it in a desktop session, or on a virtual X server: xvfb-run -a ./scripts/run.sh $program"
  say "Meanwhile, vusbprobe test on the device:"
  "${launcher[@]}" "$runner" test || true
  exit 1
fi

cd "$(dirname "$executable")"  # main reads main.glade from its working directory
exec "${launcher[@]}" "$executable" "$@"
