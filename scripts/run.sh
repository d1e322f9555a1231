#!/usr/bin/env bash
# Sets up, builds and starts the tool: on the test device if one is attached, else on an emulated
# one. See usage below.
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "run.sh: $*" >&2; }

programs=(main formprobe usb-probe)
usage() {
  cat <<EOF
Usage: scripts/run.sh [PROGRAM [ARGS...]]

Sets up, builds (into build/release) and starts PROGRAM, passing ARGS on to it: on the test device
if one is attached, else on an emulated one. PROGRAM is one of:
  main        the GTK window (the default)
  formprobe   the Qt form
  usb-probe   no window: prints the device's texts, an echo run and its status
Without a display, run it on a virtual X server: xvfb-run -a scripts/run.sh [PROGRAM]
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
probe=$build/tests/emulator/usb-probe
case "$program" in
  main) executable=$build/gtk/main ;;
  formprobe) executable=$build/form/formprobe ;;
  usb-probe) executable=$probe ;;
esac
if [ ! -x "$executable" ]; then
  say "$program is not built yet; running usb-probe, which shows what the device module finds"
  program=usb-probe executable=$probe
fi

# The device's IDs as the device module states them, in sysfs spelling (four lower-case digits).
device_id() {
  grep -o "VUSBDEVICE_$1_ID = 0x[0-9A-Fa-f]*" common/vusbdevice.h | sed 's/.*0x//' | tr 'A-F' 'a-f'
}
vendor_id=$(device_id VENDOR)
product_id=$(device_id PRODUCT)

# The usbfs node of the first attached test device, if any.
attached_node() {
  local device
  for device in /sys/bus/usb/devices/*; do
    [ -r "$device/idVendor" ] && [ -r "$device/idProduct" ] || continue
    if [ "$(cat "$device/idVendor")" = "$vendor_id" ] && [ "$(cat "$device/idProduct")" = "$product_id" ]; then
      printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$device/busnum")" "$(cat "$device/devnum")"
      return 0
    fi
  done
  return 1
}

display_missing() {
  case "$program" in
    main) [ -z "${DISPLAY:-}" ] ;;
    formprobe) [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ] ;;
    *) false ;;
  esac
}

if node=$(attached_node); then
  say "test device $vendor_id:$product_id attached at $node"
  launcher=()
  if [ ! -w "$node" ]; then
    say "you may not write to $node, so $program cannot open the device: install the udev rule (README, Install)"
  fi
else
  say "no test device $vendor_id:$product_id attached: using an emulated one"
  launcher=("$build/tests/emulator/usb-emulator" --)
fi

if display_missing; then
  say "$program is a window and needs a display, but DISPLAY is not set."
  say "Run it in a desktop session, or on a virtual X server: xvfb-run -a ./scripts/run.sh $program"
  say "Meanwhile, what the device module finds:"
  "${launcher[@]}" "$probe" || true
  exit 1
fi

cd "$(dirname "$executable")"  # main reads main.glade from its working directory
exec "${launcher[@]}" "$executable" "$@"
