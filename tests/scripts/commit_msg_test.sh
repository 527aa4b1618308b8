#!/usr/bin/env bash
# The commit-msg hook accepts the messages the tree's rule allows and
# refuses the others, each for its reason.
# usage: commit_msg_test.sh SOURCE_DIR
set -euo pipefail
hook=$1/scripts/commit-msg
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
long=$(printf 'x%.0s' {1..73})
fits=$(printf 'x%.0s' {1..72})
failed=0

# check EXPECTED MESSAGE: EXPECTED is "ok" or the reason the hook gives.
check() {
    local expected=$1 message=$2 got
    printf '%b' "$message" >"$scratch/message"
    if got=$("$hook" "$scratch/message" 2>&1); then got=ok; else got=$(head -1 <<<"$got"); fi
    if [ "$expected" = ok ] && [ "$got" = ok ]; then return; fi
    if [ "$expected" != ok ] && [[ $got == *"$expected"* ]]; then return; fi
    echo "FAIL: $(head -c 60 <<<"$message"): expected '$expected', got '$got'" >&2
    failed=1
}

check ok "Subject\n\nWhy it is made.\n"
check ok "$fits\n\nWhy.\n"
check ok "Subject\n\nWhy.\n# a comment git drops\n"
check ok "# Please enter the commit message\nSubject\n\nWhy.\n"
check ok "fixup! Subject\n"
check "no body" "Subject\n# ------------------------ >8 ------------------------\ndiff --git a/x b/x\n"
check "73 characters" "$long\n\nWhy.\n"
check "second line" "Subject\nWhy, without a blank line.\n"
check "no body" "Subject\n"
check "no body" "Subject\n\n   \n"
check "subject is empty" "\n\nWhy.\n"
exit $failed
