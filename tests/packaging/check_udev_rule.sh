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

# shellcheck source=tests/packaging/udev_testbed.sh
source "$(dirname "$0")/udev_testbed.sh"
getent group plugdev >/dev/null || skip "there is no group plugdev"
getent group dialout >/dev/null || skip "there is no group dialout for the local rule"

# sysfs shows a device's texts in UTF-8; a manufacturer text configured as Latin-1 bytes is
# converted here, independently of the build's own conversion.
if ! iconv -f UTF-8 -t UTF-8 <<<"$manufacturer" >/dev/null 2>&1; then
  manufacturer=$(iconv -f LATIN1 -t UTF-8 <<<"$manufacturer")
fi

cat >"$work/60-local.rules" <<'RULES'
# A user's own rule for another device on the shared IDs.
SUBSYSTEM=="usb", ATTR{manufacturer}=="Other maker", ATTR{product}=="Gadget", GROUP="dialout", MODE="0660"
RULES

# udevadm's verdict on one emulated device: "GROUP MODE uaccess|-", from the rule lines it applied
# (the last assignment wins) and the tags it set. RULE is the rule under test, or none.
verdict() {
  local device_manufacturer=$1 device_product=$2 rule_under_test=$3
  local rules=("$work/60-local.rules:60-local.rules")
  [ "$rule_under_test" = none ] || rules+=("$rule_under_test:70-vusbprobe.rules")
  udev_test 1-1 2 "idVendor=$vendor" "idProduct=$product" "manufacturer=$device_manufacturer" \
    "product=$device_product" -- "${rules[@]}" || return 1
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
