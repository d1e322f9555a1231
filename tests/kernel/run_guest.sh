#!/bin/sh
# SPDX-License-Identifier: MIT
# Boots the prepared guest once and has it run every scenario (guest.sh) against the programs of
# this build; the guest sees the host's root read-only and writes into RESULTS. Hardware
# virtualisation is used where a probe boot shows that it works, emulation (TCG) otherwise.
# SETTINGS names the programs and files the guest uses (the build writes it); with SCENARIO
# names, only those rows of the table run.
# Usage: run_guest.sh GUEST RESULTS SETTINGS [SCENARIO...]
set -eu
guest=$(realpath "$1") results=$(realpath -m "$2") settings=$(realpath "$3")
shift 3
here=$(dirname "$(realpath "$0")")
if ! command -v qemu-system-x86_64 > /dev/null; then
    echo "run_guest: qemu-system-x86_64 is missing (Debian package qemu-system-x86): the kernel tests cannot run" >&2
    exit 1
fi
rm -rf "$results"
mkdir -p "$results"
{
    cat "$settings"
    echo "MODULES='$guest/modules'"
    echo "MODPROBE='$guest/kmod/bin/modprobe'"
    echo "ONLY='$*'"
} > "$results/settings"

# Boots with ACCELERATOR for at most SECONDS and runs SCRIPT (a path in the host's root, or probe).
# QEMU stays in the caller's process group, so that ^C to the test command ends it too.
boot()
{
    accelerator=$1 seconds=$2 script=$3
    timeout --foreground "$seconds" qemu-system-x86_64 -accel "$accelerator" -M q35 -bios /usr/share/qemu/qboot.rom -m 1024 \
        -smp 1 -nographic -no-reboot -kernel "$guest/vmlinux" -initrd "$guest/initramfs.cpio" \
        -append "console=ttyS0 panic=-1 quiet guest.script=$script" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs local,path="$results",mount_tag=results,security_model=none < /dev/null
}

# /dev/kvm can be there without the processor's virtualisation behind it: a stock kernel then
# fails under it. Only a boot that reaches userspace shows that it works.
accelerator=tcg
if grep -qE '^flags.* (vmx|svm)( |$)' /proc/cpuinfo && [ -w /dev/kvm ] &&
    boot kvm 60 probe 2>&1 | grep -q "guest: userspace reached"; then
    accelerator=kvm
fi
echo "run_guest: booting with $accelerator"
boot "$accelerator" 540 "$here/guest.sh" > "$results/console.txt" 2>&1 || true
cat "$results/console.txt"
grep -q "guest: exit status" "$results/console.txt"
