#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetches the packages of scripts/unpacked-packages.txt with apt-get download and unpacks them
# into DIRECTORY (by default build/tools), without installing them: their maintainer scripts
# never run and the machine's package database does not know them. A DIRECTORY that holds
# them already is left as it is; remove it to fetch them again.
#
# Usage: unpack-tools.sh [DIRECTORY]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tools=${1:-$(dirname "$here")/build/tools}

mapfile -t packages < <(grep -v '^\s*\(#\|$\)' "$here/unpacked-packages.txt")
stamp=$tools/unpacked-packages
if [ -f "$stamp" ] && [ "$(cut -d' ' -f1 "$stamp")" = "$(printf '%s\n' "${packages[@]}")" ]; then
  exit 0
fi

downloads=$(mktemp -d)
trap 'rm -rf "$downloads"' EXIT
# apt-get download writes into the working directory; it needs the package lists only, which a
# machine that never ran apt-get update lacks.
if ! (cd "$downloads" && apt-get download -q "${packages[@]}" 2>"$downloads/errors"); then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  (cd "$downloads" && apt-get download -q "${packages[@]}")
fi

echo "unpack-tools: unpacking ${packages[*]} into $tools"
rm -rf "$tools"
mkdir -p "$tools"
: >"$downloads/unpacked"
for package in "${packages[@]}"; do
  deb=("$downloads/${package}_"*.deb)
  dpkg-deb -x "${deb[0]}" "$tools"
  echo "$package $(dpkg-deb -f "${deb[0]}" Version)" >>"$downloads/unpacked"
done
mv "$downloads/unpacked" "$stamp"
