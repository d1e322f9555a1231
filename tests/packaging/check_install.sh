#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR under the prefix /usr and checks the tree: exactly the
# promised files with their modes, desktop entries that validate, and the udev rule for the device.
#
# The installed runner must start and tell its version, and its manual page must be roff.
#
# Usage: check_install.sh CMAKE BUILD-DIR DESTDIR EXPECTED-FILES UDEV-RULE VENDOR-ID PRODUCT-ID RUNNER RUNNER-MANUAL
set -euo pipefail
cmake=$1 build=$2 destdir=$3 expected=$4 rule=$5 vendor=$6 product=$7 runner=$8 manual=$9

rm -rf "$destdir"
DESTDIR=$destdir "$cmake" --install "$build" --prefix /usr >/dev/null

diff -u <(LC_ALL=C sort -k2 "$expected") <(cd "$destdir" && find . ! -type d -printf '%m %P\n' | LC_ALL=C sort -k2)

for entry in "$destdir"/usr/share/applications/*.desktop; do
  desktop-file-validate "$entry"
done

grep -qxF "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"$vendor\", ATTR{idProduct}==\"$product\", TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"" \
  "$destdir/$rule" || { echo "udev rule without the device's line:"; cat "$destdir/$rule"; exit 1; }

"$destdir/$runner" --version >/dev/null
grep -q '^\.TH "vusbprobe" "1"' "$destdir/$manual" || { echo "no roff manual page at $manual"; exit 1; }
