#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The code's habits, which scripts/test.sh checks first: clang-format (.clang-format) on the C and
# C++ lines a change touches since it left the main branch, shellcheck on every shell script,
# pyflakes on every Python file and the includes between the runner's layers (check_includes.py).
# Prints what it finds and exits 1 if anything.
set -euo pipefail
cd "$(dirname "$0")/.."
failed=0

# Shell and Python files by name or by the interpreter of their first line; a .in file is a
# template with placeholders, checked where it is filled in.
mapfile -t files < <(git ls-files --cached --others --exclude-standard | grep -v '\.in$')
shell=() python=()
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  case $file in
    *.sh | *.bash) shell+=("$file") ;;
    *.py) python+=("$file") ;;
    *)
      case $(head -c 80 "$file" | tr -d '\0' | head -n 1) in
        '#!'*/sh | '#!'*bash) shell+=("$file") ;;
        '#!'*python3) python+=("$file") ;;
      esac
      ;;
  esac
done
# -x: the udev checks source their testbed, whose variables they use.
shellcheck -x "${shell[@]}" || failed=1
/usr/bin/python3 -m pyflakes "${python[@]}" || failed=1
/usr/bin/python3 scripts/check_includes.py cli || failed=1

# The main branch as this clone knows it; a clone of the main branch itself has no change to check.
base=
for branch in main origin/main; do
  if git rev-parse -q --verify "$branch^{commit}" >/dev/null; then
    base=$(git merge-base HEAD "$branch")
    break
  fi
done
if [ -z "$base" ]; then
  echo "lint: no main branch to compare with: the format of the change is not checked"
else
  formatting=$(git clang-format --quiet --diff --extensions c,h,cpp "$base" --)
  if [ -n "$formatting" ]; then
    echo "lint: lines changed since $(git rev-parse --short "$base") are not formatted as .clang-format says:"
    echo "$formatting"
    failed=1
  fi
fi
[ $failed -ne 0 ] || echo "lint: ${#shell[@]} shell scripts, ${#python[@]} Python files${base:+ and the changed lines}: clean"
exit $failed
