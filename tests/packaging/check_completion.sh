#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The installed shell completion of vusbprobe, on the emulated boards at ports 1-1 and 1-2 that
# the test runs among: bash-completion loads the bash one by the program's name from the install
# tree, as it does from /usr/share, and zsh's is called as compinit would call it, with the
# completion system's commands that add candidates recording them instead. Each line of the
# case table is completed in both shells and must give exactly the candidates after the bar.
#
# Exits 77 (skipped) where bash-completion or zsh was not unpacked.
#
# Usage: check_completion.sh DESTDIR BASH-COMPLETION-SCRIPT
set -euo pipefail
destdir=$1 bash_completion=$2
if [ ! -f "$bash_completion" ] || ! command -v zsh >/dev/null; then
  echo "check_completion: bash-completion or zsh was not unpacked (scripts/unpack-tools.sh)"
  exit 77
fi
export PATH=$destdir/usr/bin:$PATH
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
touch report.xml

cases=(
  "vusbprobe re|reset"
  "vusbprobe |check echo list power-cycle reset status test"
  "vusbprobe --v|--version"
  "vusbprobe reset --|--device --help --json --port --version --wait"
  "vusbprobe echo --rec|--recover"
  "vusbprobe echo --recover |power-cycle reset"
  "vusbprobe test --port |1-1 1-2"
  "vusbprobe status --device |/dev/bus/usb/001/002 /dev/bus/usb/001/003"
  "vusbprobe test --junit rep|report.xml"
  "vusbprobe test --count |"
  "vusbprobe reset --co|"
)

# The candidates bash offers for the line $1, sorted, on one line.
bash_candidates() {
  # shellcheck disable=SC2016 # expanded by the bash below
  XDG_DATA_DIRS=$destdir/usr/share bash --norc --noprofile -c '
    source "$1"
    _completion_loader vusbprobe
    COMP_LINE=$2 COMP_POINT=${#2}
    read -ra COMP_WORDS <<<"$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    function=$(complete -p vusbprobe | sed -n "s/.*-F \([^ ]*\) .*/\1/p")
    "$function" vusbprobe "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$bash_completion" "$1" | sort | paste -sd' '
}

# The candidates zsh's completion adds for the line $1, sorted, on one line.
zsh_candidates() {
  # shellcheck disable=SC2016 # expanded by the zsh below
  zsh -f -c '
    words=(${=2}); [[ $2 == *" " ]] && words+=("")
    CURRENT=$#words PREFIX=$words[-1]
    compadd() { while [[ $1 == -* && $1 != -- ]]; do shift; done; [[ $1 == -- ]] && shift
                print -l -- ${(M)@:#${PREFIX}*}; }
    _files() { print -l -- ${PREFIX}*(N); }
    source "$1"' zsh "$destdir/usr/share/zsh/vendor-completions/_vusbprobe" "$1" | sort | paste -sd' '
}

failed=0
for row in "${cases[@]}"; do
  line=${row%|*} expected=${row#*|}
  for shell in bash zsh; do
    case $shell in
      bash) got=$(bash_candidates "$line") ;;
      zsh) got=$(zsh_candidates "$line") ;;
    esac
    if [ "$got" != "$expected" ]; then
      echo "$shell: '$line' completes to '$got', not '$expected'"
      failed=1
    fi
  done
done
exit $failed
