#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing of the project's Debian packages: the build dependencies of
# debian/control (the tests' included), with apt-get build-dep, and the further tools of
# scripts/debian-packages.txt. None of them starts a service, adds a udev rule, changes kernel
# module settings or exports a directory; the tools of the tests whose packages would are
# unpacked into build/tools instead, by scripts/unpack-tools.sh, which scripts/test.sh runs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")

mapfile -t packages < <(grep -v '^\s*\(#\|$\)' "$here/debian-packages.txt")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# dpkg-checkbuilddeps (of dpkg-dev, one of the tools) tells whether debian/control's are there.
build_deps=missing
if command -v dpkg-checkbuilddeps >/dev/null && (cd "$root" && dpkg-checkbuilddeps) 2>/dev/null; then
  build_deps=installed
fi
if [ ${#missing[@]} -ne 0 ] || [ $build_deps != installed ]; then
  echo "setup: installing ${missing[*]}${missing[*]:+ and }the build dependencies of debian/control"
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  apt_get() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }
  apt_get update
  [ ${#missing[@]} -eq 0 ] || apt_get install -y --no-install-recommends "${missing[@]}"
  apt_get build-dep -y --no-install-recommends "$root"
fi
