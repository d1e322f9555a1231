#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs the LAVA worker's label rule for real: `udevadm test --action=add` on emulated devices
# under umockdev-run, in a mount namespace of its own with a tmpfs on /run/udev, as the package's
# rule is tested. Exits 77 (skipped) where udev cannot run.
#
# Usage: check_label_rule.sh RULE
set -euo pipefail
rule=$1

# shellcheck source=tests/packaging/udev_testbed.sh
source "$(dirname "$0")/../../packaging/udev_testbed.sh"

# The label udev gives the device at PORT with these IDs and texts, or "-".
label() {
  local port=$1 vendor=$2 product=$3 product_text=$4 serial=$5
  udev_test "$port" 5 "idVendor=$vendor" "idProduct=$product" "product=$product_text" "serial=$serial" \
    -- "$rule:71-vusbprobe-lava.rules" || return 1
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
