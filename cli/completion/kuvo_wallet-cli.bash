# bash completion for kuvo_wallet-cli

_kuvo_wallet_cli() {
    local current=${COMP_WORDS[COMP_CWORD]}
    if [[ $COMP_CWORD -eq 1 ]]; then
        COMPREPLY=($(compgen -W '--add --add-all --delete --get --get-all --list
            --wallets --help --version' -- "$current"))
        return
    fi
    [[ $COMP_CWORD -eq 2 ]] || return
    # One name a line, taken as it stands: never split at spaces nor
    # expanded as a pattern (a name may hold both).
    case ${COMP_WORDS[1]} in
        --add) mapfile -t COMPREPLY < <(compgen -f -- "$current") ;;
        --add-all) mapfile -t COMPREPLY < <(compgen -d -- "$current") ;;
        # Entry names live inside the wallet, behind its password.
    esac
} &&
    complete -o filenames -F _kuvo_wallet_cli kuvo_wallet-cli
