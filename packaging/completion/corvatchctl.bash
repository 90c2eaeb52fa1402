# bash completion for corvatchctl                           -*- shell-script -*-
#
# Completes the commands, the options that the command in hand takes, the
# setting values as the window's lists spell them (in any letter case, with
# blanks escaped or inside the quote begun), and ports: the COM numbers that
# `corvatchctl ports` maps to a device, sim, the adapters under
# /dev/serial/by-id, and any device path.

# The setting values, as `corvatchctl --help` lists them.
_corvatchctl_mode=("Hardware Flow" "XON/XOFF" "Timed XON/XOFF" "Ymodem")
_corvatchctl_format=("Binary" "ASCII only")
_corvatchctl_pc=("57600" "19200" "9600")
_corvatchctl_data=("19200" "9600" "4800" "2400" "1200" "600" "300")
_corvatchctl_parity=("8N" "8E" "8O" "7N" "7E" "7O")
_corvatchctl_by_id=/dev/serial/by-id

# Adds to COMPREPLY each of the words given that begins with what is typed
# in $cur, in any letter case, quoted for the command line.
_corvatchctl_offer() {
    local typed=$cur quote= word quoted
    case $typed in
        \"* | \'*) quote=${typed:0:1} typed=${typed:1} ;;
        *) typed=${typed//\\/} ;;
    esac
    for word in "$@"; do
        [[ ${word,,} == "${typed,,}"* ]] || continue
        if [[ $quote ]]; then
            COMPREPLY+=("$word")
        else
            printf -v quoted %q "$word"
            COMPREPLY+=("$quoted")
        fi
    done
}

# The ports, from the program as it was typed ($1).
_corvatchctl_ports() {
    local program=$1 port rest
    __expand_tilde_by_ref program
    local -a ports=(sim)
    while read -r port rest; do
        [[ $port == COM[0-9]* ]] || continue
        case $rest in "(no device)"* | *"(refused)" | *"(console)") continue ;; esac
        ports+=("$port")
    done < <("$program" ports 2>/dev/null)
    if [[ $cur == /* || $cur == .* ]]; then
        _filedir
    fi
    local link
    for link in "$_corvatchctl_by_id"/*; do
        [[ -e $link || -L $link ]] && ports+=("$link")
    done
    _corvatchctl_offer "${ports[@]}"
}

_corvatchctl() {
    local cur prev words cword split
    _init_completion -s -n : || return

    case $prev in
        --mode) _corvatchctl_offer "${_corvatchctl_mode[@]}"; return ;;
        --format) _corvatchctl_offer "${_corvatchctl_format[@]}"; return ;;
        --pc) _corvatchctl_offer "${_corvatchctl_pc[@]}"; return ;;
        --data) _corvatchctl_offer "${_corvatchctl_data[@]}"; return ;;
        --parity) _corvatchctl_offer "${_corvatchctl_parity[@]}"; return ;;
        --port | -p) _corvatchctl_ports "${words[0]}"; return ;;
        --trace) _filedir; return ;;
        --wait) return ;;
    esac
    $split && return

    # The command: the first word that is neither an option nor a value.
    local i command=
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            --mode | --format | --pc | --data | --parity | --port | -p | --trace | --wait) ((i++)) ;;
            -*) ;;
            *) command=${words[i]}; break ;;
        esac
    done

    local settings="--mode --format --pc --data --parity"
    local options
    case $command in
        "") options= ;;
        ports) options="--json" ;;
        query) options="--port --wait --ignore-lines --json --trace" ;;
        program) options="--port --wait --ignore-lines --json --trace $settings" ;;
        watch) options="--port --json --trace --apply $settings" ;;
        *) return ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options --help --version" -- "$cur"))
    elif [[ ! $command ]]; then
        COMPREPLY=($(compgen -W "ports query program watch" -- "$cur"))
    elif [[ $command != ports ]]; then
        _corvatchctl_ports "${words[0]}"
    fi
    __ltrim_colon_completions "$cur"
} &&
    complete -F _corvatchctl corvatchctl

# ex: filetype=sh
