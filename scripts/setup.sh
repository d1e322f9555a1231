#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing of the project's Debian packages: the build dependencies of
# debian/control (the tests' included), with apt-get build-dep, and the further tools of
# scripts/debian-packages.txt.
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
[ ${#missing[@]} -eq 0 ] && [ $build_deps = installed ] && exit 0

echo "setup: installing ${missing[*]}${missing[*]:+ and }the build dependencies of debian/control"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
apt_get() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"; }
# The tests run promtool and lava-run themselves; the servers their packages start on install
# (Prometheus on port 9090, a LAVA worker and host service as root) are masked before the first
# install on a machine run by systemd, so that the setup starts no service. A package that is
# already installed keeps its services as its owner set them.
declare -A units_of=(
  [prometheus]="prometheus.service"
  [lava-dispatcher]="lava-worker.service"
  [lava-dispatcher-host]="lava-dispatcher-host.socket lava-dispatcher-host.service lava-docker-worker.service"
)
if [ -d /run/systemd/system ]; then
  for package in "${!units_of[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' && continue
    # shellcheck disable=SC2086 # a list of unit names
    "${sudo[@]}" systemctl mask ${units_of[$package]}
  done
fi
apt_get update
[ ${#missing[@]} -eq 0 ] || apt_get install -y --no-install-recommends "${missing[@]}"
apt_get build-dep -y --no-install-recommends "$root"
