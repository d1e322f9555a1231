# shellcheck shell=bash
# SPDX-License-Identifier: MIT
# Sourced by the udev rule checks: runs `udevadm test --action=add` on one emulated USB device
# under umockdev-run, in a mount namespace of its own with a tmpfs on /run/udev, so that the
# host's udev database and rules are never touched. Sourcing it skips (exit 77) where udev cannot
# run, and sets $work, a directory removed on exit.

skip() { echo "skipped: $*"; exit 77; }
command -v udevadm >/dev/null || skip "udevadm is missing (package udev)"
command -v umockdev-run >/dev/null || skip "umockdev-run is missing (package umockdev)"
# A mount namespace of its own; without root, inside a user namespace where the caller is root.
namespace=(unshare -m)
[ "$(id -u)" -eq 0 ] || namespace=(unshare -r -m)
"${namespace[@]}" true 2>/dev/null || skip "no mount namespace can be made here (${namespace[*]} failed)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# udev_test PORT DEVNUM ATTRIBUTE=VALUE... -- RULE-FILE:NAME...
# Emulates device DEVNUM on bus 1 at PORT with these sysfs attributes, puts each rule file into
# /run/udev/rules.d under its name and leaves udevadm's output in $work/udevadm.log; on failure
# prints it and returns 1.
udev_test() {
  local port=$1 devnum=$2 syspath
  shift 2
  syspath=/sys/devices/pci0000:00/0000:00:14.0/usb1/$port
  local node minor=$((devnum - 1))
  node=bus/usb/001/$(printf %03d "$devnum")
  {
    printf 'P: %s\nN: %s\nE: DEVNAME=/dev/%s\n' "${syspath#/sys}" "$node" "$node"
    printf 'E: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: MAJOR=189\nE: MINOR=%d\n' "$minor"
    while [ "$1" != -- ]; do
      printf 'A: %s\n' "$1"
      shift
    done
    printf 'A: busnum=1\nA: devnum=%d\nA: dev=189:%d\n' "$devnum" "$minor"
  } >"$work/device.umockdev"
  shift
  # /run/udev exists only where udevd has run; otherwise a tmpfs on /run holds the new one.
  # shellcheck disable=SC2016 # the script expands its own arguments
  "${namespace[@]}" sh -c '
      set -e
      if [ -d /run/udev ]; then mount -t tmpfs tmpfs /run/udev; else mount -t tmpfs tmpfs /run; mkdir /run/udev; fi
      mkdir /run/udev/rules.d
      work=$1 syspath=$2
      shift 2
      for rule; do cp "${rule%:*}" "/run/udev/rules.d/${rule##*:}"; done
      exec umockdev-run --device "$work/device.umockdev" -- udevadm test --action=add "$syspath"
  ' sh "$work" "$syspath" "$@" >"$work/udevadm.log" 2>&1 || { cat "$work/udevadm.log"; return 1; }
}
