#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command as root in a throwaway copy of this machine's root directory: an overlay over /
# whose changes go to a tmpfs, in mount and process namespaces of its own. Whatever the command
# installs, changes or removes, the package database included, is gone when it ends; the
# machine's / is only read. The copy has its own /proc, a /dev with only the usual character
# devices, empty /run and /tmp and no /sys, so that neither the machine's services nor its udev
# can be reached, and no service starts from a package's maintainer scripts.
#
# Usage: throwaway_root.sh DIRECTORY COMMAND [ARGUMENT...]
# DIRECTORY appears at its own path in the copy and is the one place the command writes to that
# outlives it. Exits 77 where there is no root or no namespace, overlay or tmpfs to be had.
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  [ "$#" -ge 2 ] || { echo "usage: $0 DIRECTORY COMMAND [ARGUMENT...]" >&2; exit 2; }
  if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: a throwaway root needs root"
    exit 77
  fi
  if ! unshare --mount --pid --fork --propagation private true 2>/dev/null; then
    echo "skipped: no mount and process namespace can be made here"
    exit 77
  fi
  # The mount points are made in a directory of the machine's /tmp, which is all this leaves
  # there, and only until it ends.
  base=$(mktemp -d "${TMPDIR:-/tmp}/throwaway-root.XXXXXX")
  trap 'rmdir "$base"' EXIT
  # The copy reads the machine's / as it is while the command runs, so the machine's own package
  # manager must not change it meanwhile: its lock is held, as apt holds it, until the command
  # ends (a package manager at work elsewhere is waited for).
  status=0
  /usr/bin/python3 -c '
import fcntl, subprocess, sys
with open("/var/lib/dpkg/lock-frontend", "a") as lock:
    fcntl.lockf(lock, fcntl.LOCK_EX)
    sys.exit(subprocess.call(sys.argv[1:]))
' unshare --mount --pid --fork --propagation private "$0" --inside "$base" "$@" || status=$?
  exit $status
fi

base=$2 shared=$(cd "$3" && pwd)
shift 3
unavailable() {
  echo "skipped: $1"
  exit 77
}
mount -t tmpfs -o mode=755 throwaway "$base" 2>/dev/null || unavailable "no tmpfs can be mounted here"
mkdir "$base/upper" "$base/work" "$base/root"
root=$base/root
mount -t overlay throwaway -o "lowerdir=/,upperdir=$base/upper,workdir=$base/work" "$root" 2>/dev/null \
  || unavailable "no overlay over / can be mounted here"

mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=755 dev "$root/dev"
for node in null zero full random urandom tty; do
  touch "$root/dev/$node"
  mount --bind "/dev/$node" "$root/dev/$node"
done
mkdir "$root/dev/pts" "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
# The name servers as they are now, in case the machine's file points into /run.
cp --remove-destination -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
mount -t tmpfs -o mode=755 run "$root/run"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"
mkdir -p "$root$shared"
mount --bind "$shared" "$root$shared"
# invoke-rc.d asks this before starting or restarting a service: never.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"

exec chroot "$root" "$@"
