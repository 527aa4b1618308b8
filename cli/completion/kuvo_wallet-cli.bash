# bash completion for kuvo_wallet-cli

# Offers the lines of standard input that begin with $1, each as it stands.
_kuvo_wallet_cli_matching() {
    local line
    COMPREPLY=()
    while IFS= read -r line; do
        [[ $line == "$1"* ]] && COMPREPLY+=("$line")
    done
}

_kuvo_wallet_cli() {
    local current=${COMP_WORDS[COMP_CWORD]} previous=${COMP_WORDS[COMP_CWORD - 1]}
    # One name a line, taken as it stands: never split at spaces nor
    # expanded as a pattern (a name may hold both).
    case $previous in
        --password-file | --new-password-file)
            mapfile -t COMPREPLY < <(compgen -f -- "$current")
            return ;;
        --wallet)
            # Wallet names, not paths: no "/" after a name that is also a
            # directory here.
            compopt +o filenames 2>/dev/null
            _kuvo_wallet_cli_matching "$current" < <(kuvo_wallet-cli --wallets 2>/dev/null)
            return ;;
        --password-fd | --new-password-fd) return ;;
    esac
    # The command word comes after the options.
    local at=1
    while ((at < COMP_CWORD)); do
        case ${COMP_WORDS[at]} in
            --create | --replace | --stdout | --stdin | --null | --long) ((at += 1)) ;;
            --wallet | --password-file | --password-fd | --new-password-file | --new-password-fd)
                ((at += 2)) ;;
            *) break ;;
        esac
    done
    if ((at == COMP_CWORD)); then
        COMPREPLY=($(compgen -W '--add --add-all --delete --get --get-all --list
            --change-password --check --rename --encrypt --decrypt --wallets --help --version
            --wallet --password-file --password-fd --new-password-file --new-password-fd
            --create --replace --stdout --stdin --null --long' -- "$current"))
        return
    fi
    # --encrypt and --decrypt take two paths.
    case ${COMP_WORDS[at]} in
        --encrypt | --decrypt)
            ((COMP_CWORD <= at + 2)) && mapfile -t COMPREPLY < <(compgen -f -- "$current")
            return ;;
    esac
    ((COMP_CWORD == at + 1)) || return
    case ${COMP_WORDS[at]} in
        --add) mapfile -t COMPREPLY < <(compgen -f -- "$current") ;;
        --add-all) mapfile -t COMPREPLY < <(compgen -d -- "$current") ;;
        # Entry names live inside the wallet, behind its password.
    esac
} &&
    complete -o filenames -F _kuvo_wallet_cli kuvo_wallet-cli
