# bash completion for kuvo_wallet-cli

# The command words and the options, as the program's table has them (a
# test holds these lists to it): options may come before or after the
# command word, and "--" ends them.
_kuvo_wallet_cli_commands=(--add --add-all --delete --get --get-all --list --change-password
    --check --rename --encrypt --decrypt --wallets --help --version)
_kuvo_wallet_cli_switches=(--create --replace --stdout --stdin --null --long --trust-legacy
    --recursive --mirror)
_kuvo_wallet_cli_valued=(--wallet --wallet-file --password-file --password-fd --new-password-file
    --new-password-fd --key-derivation)

# Offers the lines of standard input that begin with $1, each as it stands.
_kuvo_wallet_cli_matching() {
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        [[ $line == "$1"* ]] && COMPREPLY+=("$line")
    done
}

# Whether $1 is one of the further arguments.
_kuvo_wallet_cli_is_one_of() {
    local word=$1
    shift
    local each
    for each; do [[ $word == "$each" ]] && return 0; done
    return 1
}

_kuvo_wallet_cli() {
    local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD - 1]}
    # One name a line, taken as it stands: never split at spaces nor
    # expanded as a pattern (a name may hold both).
    case $previous in
        --password-file | --new-password-file | --wallet-file)
            mapfile -t COMPREPLY < <(compgen -f -- "$current")
            return ;;
        --wallet)
            # Wallet names, not paths: no "/" after a name that is also a
            # directory here.
            compopt +o filenames 2>/dev/null
            _kuvo_wallet_cli_matching "$current" < <(kuvo_wallet-cli --wallets 2>/dev/null)
            return ;;
        --password-fd | --new-password-fd) return ;;
        --key-derivation)
            COMPREPLY=($(compgen -W "argon2id pbkdf2" -- "$current"))
            return ;;
    esac
    # The command word and how many of its arguments precede this word.
    local at command='' arguments=0 ended=0 word
    for ((at = 1; at < COMP_CWORD; at++)); do
        word=${COMP_WORDS[at]}
        if ((!ended)); then
            if [[ $word == -- ]]; then ended=1; continue; fi
            if _kuvo_wallet_cli_is_one_of "$word" "${_kuvo_wallet_cli_valued[@]}"; then
                ((at += 1))
                continue
            fi
            _kuvo_wallet_cli_is_one_of "$word" "${_kuvo_wallet_cli_switches[@]}" && continue
            if [[ -z $command ]] &&
                _kuvo_wallet_cli_is_one_of "$word" "${_kuvo_wallet_cli_commands[@]}"; then
                command=$word
                continue
            fi
        fi
        ((arguments += 1))
    done
    if ((!ended)) && [[ -z $command || $current == -* ]]; then
        local words=("${_kuvo_wallet_cli_switches[@]}" "${_kuvo_wallet_cli_valued[@]}")
        [[ -z $command ]] && words+=("${_kuvo_wallet_cli_commands[@]}")
        COMPREPLY=($(compgen -W "${words[*]}" -- "$current"))
        return
    fi
    # --encrypt and --decrypt take two paths.
    case $command in
        --encrypt | --decrypt)
            ((arguments < 2)) && mapfile -t COMPREPLY < <(compgen -f -- "$current")
            return ;;
    esac
    ((arguments == 0)) || return
    case $command in
        --add) mapfile -t COMPREPLY < <(compgen -f -- "$current") ;;
        --add-all) mapfile -t COMPREPLY < <(compgen -d -- "$current") ;;
        # Entry names live inside the wallet, behind its password.
    esac
} &&
    complete -o filenames -F _kuvo_wallet_cli kuvo_wallet-cli
