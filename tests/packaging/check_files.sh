#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks installed files the way the desktop and the manual read them: desktop entries validate,
# AppStream metainfo validates (pedantic, no network) without errors or warnings, and manual pages
# render without a warning, and the labgrid driver imports where labgrid is installed. Other
# files are passed over.
#
# Usage: check_files.sh FILE...
set -euo pipefail
failed=0
for file in "$@"; do
  case "$file" in
    *.desktop)
      desktop-file-validate "$file" || failed=1 ;;
    */metainfo/*.xml)
      if ! report=$(appstreamcli validate --pedantic --no-net --no-color "$file" 2>&1) \
         || grep -qE '^[EW]:' <<<"$report"; then
        echo "$file does not validate:"; echo "$report"; failed=1
      fi ;;
    */man/man[1-8]/*)
      if ! page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$file" 2>"$file.warnings.$$") \
         || [ -s "$file.warnings.$$" ] || ! grep -q '^NAME' <<<"$page"; then
        echo "$file does not render cleanly:"; cat "$file.warnings.$$"; failed=1
      fi
      rm -f "$file.warnings.$$" ;;
    */dist-packages/*.py)
      # from its own directory, also where that is not on the path; -B: no bytecode left behind
      if /usr/bin/python3 -c 'import labgrid' 2>/dev/null; then
        (cd "$(dirname "$file")" && /usr/bin/python3 -B -c "import $(basename "$file" .py)") \
          || { echo "$file does not import"; failed=1; }
      else
        echo "$file: not imported, python3-labgrid is not installed"
      fi ;;
  esac
done
exit $failed
