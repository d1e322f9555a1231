#!/bin/sh
# SPDX-License-Identifier: MIT
# Prepares a guest for the kernel tests in DIR: the kernel of the Debian release this machine runs
# (fetched with apt-get download and unpacked, never installed) as an uncompressed vmlinux plus the
# modules the tests load, and an initramfs of busybox-static that mounts the host's root over 9p
# and runs a script there. Kept once prepared, until this script or the init changes.
# Usage: prepare_guest.sh DIR INIT
set -eu

dir=$1
init=$(realpath "$2")
preparation=$(cat "$0" "$init" | sha256sum)
mkdir -p "$dir"
cd "$dir"
if [ -f ready ] && [ "$(cat ready)" = "$preparation" ]; then
    exit 0
fi
rm -f ready

# The kernel package linux-image-amd64 names on this release, e.g. linux-image-6.1.0-59-amd64.
kernel_package()
{
    apt-cache depends linux-image-amd64 2> /dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9].*-amd64\)$/\1/p' | head -n 1
}
kernel_package=$(kernel_package)
# A machine that never ran apt-get update has no package lists to name it.
if [ -z "$kernel_package" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -q
    kernel_package=$(kernel_package)
fi
if [ -z "$kernel_package" ]; then
    echo "prepare_guest: apt-cache names no kernel package for linux-image-amd64 (run apt-get update)" >&2
    exit 1
fi
rm -rf debs root busybox kmod initramfs modules
mkdir debs
(cd debs && apt-get download "$kernel_package" busybox-static kmod)
dpkg-deb -x debs/"$kernel_package"_*.deb root
dpkg-deb -x debs/busybox-static_*.deb busybox
# kmod's package would run its boot script; unpacked, its program serves as modprobe and depmod
# here and in the guest.
dpkg-deb -x debs/kmod_*.deb kmod
ln -sf kmod kmod/bin/modprobe
ln -sf kmod kmod/bin/depmod
version=$(ls root/lib/modules)
kmod/bin/depmod -b root "$version"

# An uncompressed kernel boots without the decompressor's seconds under emulation: vmlinuz carries
# it as an xz stream after the setup code.
offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' root/boot/vmlinuz-"$version" | head -n 1 | cut -d: -f1)
tail -c +$((offset + 1)) root/boot/vmlinuz-"$version" | xz -dc --single-stream > vmlinux

# The initramfs: busybox, the modules 9p over virtio needs in the order they load, and the init.
mkdir -p initramfs/bin initramfs/modules initramfs/dev initramfs/proc initramfs/sys initramfs/host
cp busybox/bin/busybox initramfs/bin/busybox
cp "$init" initramfs/init
chmod 755 initramfs/init
kmod/bin/modprobe -d "$PWD/root" -S "$version" --show-depends -a virtio_pci 9pnet_virtio 9p |
    sed -n 's/^insmod \([^ ]*\).*/\1/p' | awk '!seen[$0]++' > modules.order
while read -r module; do
    cp "$module" initramfs/modules/
    basename "$module" >> initramfs/modules/order
done < modules.order
(cd initramfs && find . | ../busybox/bin/busybox cpio -o -H newc) > initramfs.cpio

# What the guest loads later, vhci-hcd and usbmon with the modules they need, in a tree of their
# own: the whole kernel's are some 400 MB.
tree=modules/lib/modules/$version
mkdir -p "$tree"
cp root/lib/modules/"$version"/modules.builtin* root/lib/modules/"$version"/modules.order "$tree"/
kmod/bin/modprobe -d "$PWD/root" -S "$version" --show-depends -a vhci-hcd usbmon |
    sed -n 's/^insmod \([^ ]*\).*/\1/p' | awk '!seen[$0]++' | xargs cp -t "$tree"
kmod/bin/depmod -b modules "$version"
rm -rf debs initramfs root modules.order
echo "$preparation" > ready
