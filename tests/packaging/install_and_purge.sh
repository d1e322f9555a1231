#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs built packages with apt-get, checks their files where they are installed (every file
# of each package is there; check_files.sh accepts desktop entries, metainfo and manual pages) and
# purges them, which must leave nothing of them behind and dpkg knowing nothing of them. It
# changes the machine it runs on: check_deb.sh runs it in a throwaway root.
#
# Usage: install_and_purge.sh APT-LOG DEB...
set -euo pipefail
log=$1
shift
debs=("$@")
here=$(cd "$(dirname "$0")" && pwd)

packages=()
for deb in "${debs[@]}"; do
  packages+=("$(dpkg-deb -f "$deb" Package)")
done
package_status() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true; }
mapfile -t paths < <(for deb in "${debs[@]}"; do dpkg-deb -c "$deb"; done \
                     | awk '{ print substr($6, 2) }' | sed 's|/$||' | grep -v '^$' | sort -u)
declare -A existed
for path in "${paths[@]}"; do
  [ -e "$path" ] && existed[$path]=1
done
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=120 -y -q "$@"; }
apt_get install --no-install-recommends "${debs[@]}" >"$log" 2>&1 || { cat "$log"; exit 1; }
mapfile -t installed < <(dpkg -L "${packages[@]}" | while read -r path; do [ -f "$path" ] && echo "$path"; done)
for path in "${paths[@]}"; do
  [ -e "$path" ] || { echo "$path of the packages is not installed"; exit 1; }
done
"$here/check_files.sh" "${installed[@]}"

apt_get purge "${packages[@]}" >>"$log" 2>&1 || { cat "$log"; exit 1; }
left=0
for package in "${packages[@]}"; do
  status=$(package_status "$package")
  if [ -n "$status" ] && [[ $status != *not-installed ]]; then
    echo "$package is still known to dpkg after the purge: $status"
    left=1
  fi
done
for path in "${paths[@]}"; do
  if [ -e "$path" ] && [ -z "${existed[$path]:-}" ]; then
    echo "left behind after the purge: $path"
    left=1
  fi
done
exit $left
