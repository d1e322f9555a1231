#!/usr/bin/env bash
# Sets up, builds and starts the tool: on the test device if one is attached, else on an emulated
# one. Usage: scripts/run.sh [main|formprobe|usb-probe] [ARGS...]; main is the default, the other
# arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"

say() { echo "run.sh: $*" >&2; }

program=main
case "${1:-}" in
  main | formprobe | usb-probe) program=$1; shift ;;
esac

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
