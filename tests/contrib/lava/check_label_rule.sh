#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the LAVA worker's label rule for real: `udevadm test --action=add` on emulated devices
# under umockdev-run, in a mount namespace of its own with a tmpfs on /run/udev, as the package's
# rule is tested. Exits 77 (skipped) where udev cannot run.
#
# Usage: check_label_rule.sh RULE
set -euo pipefail
rule=$1

skip() { echo "skipped: $*"; exit 77; }
command -v udevadm >/dev/null || skip "udevadm is missing (package udev)"
command -v umockdev-run >/dev/null || skip "umockdev-run is missing (package umockdev)"
namespace=(unshare -m)
[ "$(id -u)" -eq 0 ] || namespace=(unshare -r -m)
"${namespace[@]}" true 2>/dev/null || skip "no mount namespace can be made here (${namespace[*]} failed)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The label udev gives the device at PORT with these IDs and texts, or "-".
label() {
  local port=$1 vendor=$2 product=$3 product_text=$4 serial=$5
  local syspath=/sys/devices/pci0000:00/0000:00:14.0/usb1/$port
  cat >"$work/device.umockdev" <<DEVICE
P: ${syspath#/sys}
N: bus/usb/001/005
E: DEVNAME=/dev/bus/usb/001/005
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
E: MAJOR=189
E: MINOR=4
A: idVendor=$vendor
A: idProduct=$product
A: product=$product_text
A: serial=$serial
A: busnum=1
A: devnum=5
A: dev=189:4
DEVICE
  "${namespace[@]}" sh -c '
      set -e
      if [ -d /run/udev ]; then mount -t tmpfs tmpfs /run/udev; else mount -t tmpfs tmpfs /run; mkdir /run/udev; fi
      mkdir /run/udev/rules.d
      cp "$2" /run/udev/rules.d/71-vusbprobe-lava.rules
      exec umockdev-run --device "$1/device.umockdev" -- udevadm test --action=add "$3"
  ' sh "$work" "$rule" "$syspath" >"$work/udevadm.log" 2>&1 || { cat "$work/udevadm.log"; return 1; }
  sed -n 's/^ID_FS_LABEL=//p' "$work/udevadm.log" | grep . || echo -
}

failed=0
# port | idVendor | idProduct | product | serial | label
while IFS='|' read -r port vendor product product_text serial expected; do
  got=$(label "$port" "$vendor" "$product" "$product_text" "$serial")
  if [ "$got" = "$expected" ]; then
    echo "ok: $port $vendor:$product \"$product_text\" \"$serial\": $got"
  else
    echo "FAILED: $port $vendor:$product \"$product_text\" \"$serial\": expected $expected, got $got"
    failed=1
  fi
done <<'CASES'
1-1.2|16c0|05dc|Trevanko|Ostrelin|vusbprobe-1-1.2
1-3|16c0|05dc|Trevanko|Ostrelin|vusbprobe-1-3
1-1.2|16c0|05dc|Gadget|Ostrelin|-
1-1.2|1234|5678|Trevanko|Ostrelin|-
CASES
exit $failed
