#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the generated udev rule for real: `udevadm test --action=add` on emulated devices under
# umockdev-run, in a mount namespace of its own with a tmpfs on /run/udev, so that the host's udev
# database and rules are never touched. The rule goes to /run/udev/rules.d, beside a local rule
# that a user wrote for another device on the same IDs. Exits 77 (skipped) where udev cannot run.
#
# Usage: check_udev_rule.sh RULE VENDOR-ID PRODUCT-ID MANUFACTURER PRODUCT
set -euo pipefail
rule=$1 vendor=$2 product=$3 manufacturer=$4 product_text=$5

skip() { echo "skipped: $*"; exit 77; }
command -v udevadm >/dev/null || skip "udevadm is missing (package udev)"
command -v umockdev-run >/dev/null || skip "umockdev-run is missing (package umockdev)"
# A mount namespace of its own; without root, inside a user namespace where the caller is root.
namespace=(unshare -m)
[ "$(id -u)" -eq 0 ] || namespace=(unshare -r -m)
"${namespace[@]}" true 2>/dev/null || skip "no mount namespace can be made here (${namespace[*]} failed)"
getent group plugdev >/dev/null || skip "there is no group plugdev"
getent group dialout >/dev/null || skip "there is no group dialout for the local rule"

# sysfs shows a device's texts in UTF-8; a manufacturer text configured as Latin-1 bytes is
# converted here, independently of the build's own conversion.
if ! iconv -f UTF-8 -t UTF-8 <<<"$manufacturer" >/dev/null 2>&1; then
  manufacturer=$(iconv -f LATIN1 -t UTF-8 <<<"$manufacturer")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/60-local.rules" <<'RULES'
# A user's own rule for another device on the shared IDs.
SUBSYSTEM=="usb", ATTR{manufacturer}=="Other maker", ATTR{product}=="Gadget", GROUP="dialout", MODE="0660"
RULES

# udevadm's verdict on one emulated device: "GROUP MODE uaccess|-", from the rule lines it applied
# (the last assignment wins) and the tags it set. RULE is the rule under test, or none.
verdict() {
  local device_manufacturer=$1 device_product=$2 rule_under_test=$3
  local syspath=/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1
  cat >"$work/device.umockdev" <<DEVICE
P: ${syspath#/sys}
N: bus/usb/001/002
E: DEVNAME=/dev/bus/usb/001/002
E: DEVTYPE=usb_device
E: SUBSYSTEM=usb
E: MAJOR=189
E: MINOR=1
A: idVendor=$vendor
A: idProduct=$product
A: manufacturer=$device_manufacturer
A: product=$device_product
A: busnum=1
A: devnum=2
A: dev=189:1
DEVICE
  # /run/udev exists only where udevd has run; otherwise a tmpfs on /run holds the new one.
  "${namespace[@]}" sh -c '
      set -e
      if [ -d /run/udev ]; then mount -t tmpfs tmpfs /run/udev; else mount -t tmpfs tmpfs /run; mkdir /run/udev; fi
      mkdir /run/udev/rules.d
      cp "$1/60-local.rules" /run/udev/rules.d/
      [ "$2" = none ] || cp "$2" /run/udev/rules.d/70-vusbprobe.rules
      exec umockdev-run --device "$1/device.umockdev" -- udevadm test --action=add "$3"
  ' sh "$work" "$rule_under_test" "$syspath" >"$work/udevadm.log" 2>&1 || { cat "$work/udevadm.log"; return 1; }
  awk '
      / GROUP [0-9]+$/ { group = $NF }
      / MODE [0-7]+$/ { mode = $NF }
      /^TAGS=/ { uaccess = index($0, ":uaccess:") ? "uaccess" : "-" }
      END { printf "%s %s %s\n", group == "" ? "-" : group, mode == "" ? "-" : mode, uaccess == "" ? "-" : uaccess }
  ' "$work/udevadm.log"
}

plugdev=$(getent group plugdev | cut -d: -f3)
dialout=$(getent group dialout | cut -d: -f3)
failed=0
# What the rule must do to a device: "access" for the seat and plugdev; "none", which leaves the
# device as the system's rules alone leave it; "local", the local rule's group and mode.
while IFS='|' read -r device_manufacturer device_product what; do
  case "$what" in
    access) expected="$plugdev 0660 uaccess" ;;
    none) expected=$(verdict "$device_manufacturer" "$device_product" none) ;;
    local) expected="$dialout 0660 -" ;;
  esac
  got=$(verdict "$device_manufacturer" "$device_product" "$rule")
  if [ "$got" = "$expected" ]; then
    echo "ok: \"$device_manufacturer\" \"$device_product\": $what ($got)"
  else
    echo "FAILED: \"$device_manufacturer\" \"$device_product\": $what, expected \"$expected\", got \"$got\""
    cat "$work/udevadm.log"
    failed=1
  fi
done <<TABLE
$manufacturer|$product_text|access
Other maker|$product_text|none
$manufacturer|Other product|none
${manufacturer}x|$product_text|none
x$manufacturer|$product_text|none
Other maker|Gadget|local
TABLE
exit $failed
