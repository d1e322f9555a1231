#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a scratch DESTDIR under the prefix /usr and checks the tree: exactly the
# promised files with their modes, and desktop entries, metainfo and manual pages that check_files.sh
# accepts.
#
# The installed runner must start and tell its version.
#
# Usage: check_install.sh CMAKE BUILD-DIR DESTDIR EXPECTED-FILES RUNNER
set -euo pipefail
cmake=$1 build=$2 destdir=$3 expected=$4 runner=$5

rm -rf "$destdir"
DESTDIR=$destdir "$cmake" --install "$build" --prefix /usr >/dev/null

diff -u <(LC_ALL=C sort -k2 "$expected") <(cd "$destdir" && find . ! -type d -printf '%m %P\n' | LC_ALL=C sort -k2)

mapfile -t files < <(find "$destdir" -type f)
"$(dirname "$0")/check_files.sh" "${files[@]}"

"$destdir/$runner" --version >/dev/null
