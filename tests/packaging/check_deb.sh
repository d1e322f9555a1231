#!/usr/bin/env bash
# Builds the Debian package with CPack and checks it: exactly the installed files, the package's
# name and version, and run-time dependencies that cover the libraries the programs link and
# nothing of the test tooling. Then asks apt whether it would install here.
#
# Usage: check_deb.sh CPACK BUILD-DIR OUTPUT-DIR EXPECTED-FILES PACKAGE VERSION REQUIRED-DEPENDS...
set -euo pipefail
cpack=$1 build=$2 out=$3 expected=$4 package=$5 version=$6
shift 6

rm -rf "$out"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$out" >/dev/null
debs=("$out"/*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "expected one package, found: ${debs[*]}"; exit 1; }
deb=${debs[0]}

# dpkg-deb -c lists "-rwxr-xr-x root/root SIZE DATE TIME ./PATH"; turn it into "755 PATH".
diff -u <(LC_ALL=C sort -k2 "$expected") <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {
    mode = 0
    for (i = 2; i <= 10; i++) mode = mode * 2 + (substr($1, i, 1) != "-")
    printf "%o %s\n", mode, substr($6, 3) }' | LC_ALL=C sort -k2)

[ "$(dpkg-deb -f "$deb" Package)" = "$package" ]
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ]

depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/[[:space:]]//g')
for required in "$@"; do
  grep -qxF "$required" <<<"$names" || { echo "Depends lacks $required: $depends"; exit 1; }
done
if grep -E -e '-dev$|umockdev|gtest|gmock|googletest|xvfb|xdotool|desktop-file-utils' <<<"$names"; then
  echo "Depends names test or build tooling: $depends"
  exit 1
fi

apt-get --simulate --quiet install "$deb" >/dev/null
