#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian package the way the README says, twice, from two copies of the source tree at
# different paths with the same SOURCE_DATE_EPOCH, and checks it:
# - the two builds are byte-identical, the -dbgsym package and the labgrid driver's included;
# - lintian --pedantic reports no error and no warning;
# - the package holds exactly the installed files plus Debian's own, with hardened programs and
#   run-time dependencies that cover the libraries the programs link and nothing of the tests
#   (the labgrid driver's package, python3-PACKAGE-labgrid, holds the driver module);
# - apt-get installs it, its desktop entries, metainfo and manual pages check out where they are
#   installed, and a purge leaves nothing behind; all of that in a throwaway copy of the machine's
#   root (throwaway_root.sh), never on the machine itself.
# The install needs root and a mount namespace; elsewhere that part is skipped (77).
# The builds leave the tests out (nocheck): the test command runs them in a build of its own.
#
# Usage: check_deb.sh SOURCE-DIR OUTPUT-DIR EXPECTED-FILES PACKAGE VERSION REQUIRED-DEPENDS...
set -euo pipefail
source=$1 out=$2 expected=$3 package=$4 version=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)

# The files of the source tree, without build folders: what a clean checkout holds.
copy_source() {
  mkdir -p "$1"
  if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$source" && git ls-files -z --cached --others --exclude-standard | tar --null -T - --ignore-failed-read -cf -) \
      | tar -C "$1" -xf -
  else
    tar -C "$source" --exclude='./build*' --exclude=./debian/build -cf - . | tar -C "$1" -xf -
  fi
}

epoch=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Timestamp)
jobs=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
build() {
  copy_source "$1/src"
  (cd "$1/src" && SOURCE_DATE_EPOCH=$epoch DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
     dpkg-buildpackage -us -uc -b) >"$1/build.log" 2>&1 || { echo "dpkg-buildpackage failed in $1:"; tail -40 "$1/build.log"; return 1; }
}

rm -rf "$out"
mkdir -p "$out"
build "$out/first" & first=$!
build "$out/second-at-another-path" & second=$!
status=0
wait $first || status=1
wait $second || status=1
[ $status -eq 0 ] || exit 1

deb=$out/first/${package}_${version}_$(dpkg --print-architecture).deb
dbgsym=$out/first/${package}-dbgsym_${version}_$(dpkg --print-architecture).deb
driver_package=python3-$package-labgrid
driver_deb=$out/first/${driver_package}_${version}_all.deb
if [ ! -f "$deb" ] || [ ! -f "$dbgsym" ] || [ ! -f "$driver_deb" ]; then
  echo "expected $deb, $dbgsym and $driver_deb, found:"
  ls "$out/first"
  exit 1
fi

# Reproducible: the same .debs, byte for byte.
for built in "$out"/first/*.deb; do
  other=$out/second-at-another-path/$(basename "$built")
  if ! cmp "$built" "$other"; then
    echo "$(basename "$built") differs between the two builds; contents:"
    diff <(dpkg-deb -c "$built") <(dpkg-deb -c "$other") || true
    exit 1
  fi
done

# Lintian, pedantic: anything of error or warning severity fails; overrides carry their reason.
lintian --pedantic --display-info --fail-on error,warning "$out"/first/*.changes

# Exactly the installed files, in the two packages, with what Debian adds: compressed manual
# pages, the rule where dh_installudev puts it, the changelogs, the copyrights and the lintian
# overrides.
# dpkg-deb -c lists "-rwxr-xr-x root/root SIZE DATE TIME ./PATH"; turn it into "MODE PATH".
listing() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ {
      mode = 0
      for (i = 2; i <= 10; i++) mode = mode * 2 + (substr($1, i, 1) != "-")
      printf "%o %s\n", mode, substr($6, 3) }' | LC_ALL=C sort -k2
}
diff -u <({ grep -v '/udev/rules\.d/' "$expected" | sed -E 's|(/man/man[1-8]/.*)$|\1.gz|'
            printf '644 %s\n' "lib/udev/rules.d/70-$package.rules" "usr/share/doc/$package/changelog.gz" \
                   "usr/share/doc/$package/copyright" "usr/share/lintian/overrides/$package" \
                   "usr/share/doc/$driver_package/changelog.gz" "usr/share/doc/$driver_package/copyright"
          } | LC_ALL=C sort -k2) <({ listing "$deb"; listing "$driver_deb"; } | LC_ALL=C sort -k2)

[ "$(dpkg-deb -f "$deb" Package)" = "$package" ]
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ]
# The metainfo's newest release is this version, too.
release=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - --wildcards './usr/share/metainfo/*.xml' \
          | xmllint --xpath 'string(//releases/release[1]/@version)' -)
[ "$release" = "$version" ] || { echo "the metainfo's newest release is $release, not $version"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',|' '\n' <<<"$depends" | sed 's/(.*)//; s/[[:space:]]//g')
for required in "$@"; do
  grep -qxF "$required" <<<"$names" || { echo "Depends lacks $required: $depends"; exit 1; }
done
if grep -E -e '-dev$|umockdev|gtest|gmock|googletest|xvfb|xdotool|desktop-file-utils' <<<"$names"; then
  echo "Depends names test or build tooling: $depends"
  exit 1
fi

# Hardened programs (PIE, full RELRO with BIND_NOW, stack protector), each with its debug symbols
# in the -dbgsym package under its build ID.
unpacked=$out/unpacked
dpkg-deb -x "$deb" "$unpacked"
dpkg-deb -x "$dbgsym" "$unpacked"
for program in "$unpacked"/usr/libexec/"$package"/*; do
  name=${program#"$unpacked"/}
  readelf -h "$program" | grep 'Type: *DYN' >/dev/null || { echo "$name is not position-independent"; exit 1; }
  readelf -lW "$program" | grep GNU_RELRO >/dev/null || { echo "$name has no RELRO"; exit 1; }
  readelf -dW "$program" | grep -E 'BIND_NOW|FLAGS_1.* NOW' >/dev/null || { echo "$name is not linked with BIND_NOW"; exit 1; }
  readelf --dyn-syms -W "$program" | grep __stack_chk_fail >/dev/null || { echo "$name has no stack protector"; exit 1; }
  build_id=$(readelf -nW "$program" | sed -n 's/.*Build ID: *//p')
  [ -f "$unpacked/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ] \
    || { echo "no debug symbols for $name (build ID $build_id) in $(basename "$dbgsym")"; exit 1; }
done
# Fortify: every compilation of the package build ran with dpkg-buildflags' hardening.
compilations=$(grep -E ' -o [^ ]+\.o -c ' "$out/first/build.log" || true)
[ -n "$compilations" ] || { echo "no compiler command lines in the build log"; exit 1; }
unfortified=$(grep -v -e '-D_FORTIFY_SOURCE=2' <<<"$compilations" || true)
[ -z "$unfortified" ] || { echo "compilations without -D_FORTIFY_SOURCE=2:"; head -3 <<<"$unfortified"; exit 1; }

# Install with apt, check the installed files, purge: in a throwaway copy of this machine's root,
# so that neither its package database nor its files change.
# The copy shows only the output directory as it is here: the scripts run from there, since the
# source tree may lie under /tmp, which the copy has empty.
cp "$here/install_and_purge.sh" "$here/check_files.sh" "$out/"
"$here/throwaway_root.sh" "$out" "$out/install_and_purge.sh" "$out/apt-install.log" "$deb" "$driver_deb"
