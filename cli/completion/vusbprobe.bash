# SPDX-License-Identifier: MIT
# bash completion for vusbprobe, loaded by bash-completion.
#
# The commands, their options and the values an option takes come from the help of the vusbprobe
# being completed, so they are always that program's own; --port and --device complete to the
# boards present (vusbprobe list --json), and FILE options to file names.

# The options in the help of vusbprobe ($1) or of its command $2, one "OPTION VALUE" a line, where
# VALUE is the name of the option's value or "-" for a flag. CLI11 puts one space between an option
# and its value's name, and may follow either with "Needs:" or "Excludes:" and other options.
_vusbprobe_options()
{
    LC_ALL=C "$1" ${2:+"$2"} --help 2>/dev/null |
        sed -n -E 's/^  (-h,)?(--[a-z-]+)( ([^ ]+))?.*/\2 \4/p' | sed -E 's/ ([A-Z][a-z]+:)?$/ -/'
}

_vusbprobe()
{
    local cur prev words cword split
    _init_completion -s || return

    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$(_vusbprobe_options "$1" | cut -d' ' -f1)" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W "$(LC_ALL=C "$1" --help 2>/dev/null |
                sed -n '/^Subcommands:/,$ s/^  \([a-z][a-z-]*\) .*/\1/p')" -- "$cur")
        fi
        return
    fi

    local command=${words[1]} value choices
    value=$(_vusbprobe_options "$1" "$command" | awk -v option="$prev" '$1 == option { print $2 }')
    case $value in
        "" | -)
            ;;
        *':{'*'}')
            # a choice, which CLI11 shows as NAME:{one,two}
            choices=${value#*:\{}
            choices=${choices%\}}
            mapfile -t COMPREPLY < <(compgen -W "${choices//,/ }" -- "$cur")
            return
            ;;
        PATH)
            mapfile -t COMPREPLY < <(compgen -W "$("$1" list --json 2>/dev/null |
                sed -n 's/^ *"port": "\(.*\)",$/\1/p')" -- "$cur")
            return
            ;;
        NODE*)
            mapfile -t COMPREPLY < <(compgen -W "$("$1" list --json 2>/dev/null |
                sed -n 's/^ *"node": "\(.*\)",$/\1/p')" -- "$cur")
            return
            ;;
        FILE)
            _filedir
            return
            ;;
        *)
            # a number, a time or an instance: nothing to offer
            return
            ;;
    esac
    $split && return
    mapfile -t COMPREPLY < <(compgen -W "$(_vusbprobe_options "$1" "$command" | cut -d' ' -f1)" -- "$cur")
} &&
    complete -F _vusbprobe vusbprobe
