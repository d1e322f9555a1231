#!/bin/sh
# SPDX-License-Identifier: MIT
# lsusb -v of an emulated device: the descriptors and texts it shows, and those of the node's
# sysfs `descriptors` attribute, must be the firmware model's own, as on the kernel (the kernel
# tests' lsusb_descriptors rows compare the same).
# Usage: lsusb_shows_model.sh USB_EMULATOR USBIP_DEVICE LSUSB_MATCHES SCRATCH
set -eu
emulator=$1 model=$2 matches=$3 scratch=$4
mkdir -p "$scratch"
"$model" --descriptors > "$scratch/model.txt"
# lsusb cannot read the device's status through the emulator (libusb-1.0 submits URBs, which it
# does not take): that part of its output is not compared, nor its exit status.
# shellcheck disable=SC2016
"$emulator" -- sh -c 'lsusb -v -d 16c0:05dc > "$1/lsusb.txt" 2>&1
    od -An -v -tx1 /sys/bus/usb/devices/1-1/descriptors | tr -d " \n" > "$1/sysfs.hex"' sh "$scratch"
cat "$scratch/lsusb.txt"
python3 "$matches" "$scratch/model.txt" "$scratch/lsusb.txt" "$scratch/sysfs.hex"
