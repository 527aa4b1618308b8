#!/usr/bin/env bash
# Installs the engine, static and shared, into temporary prefixes and builds
# and runs a C program against each install: once through pkg-config, once
# through find_package(KuvoWallet). Checks that the shared library exports
# exactly the functions of <kuvo/wallet.h>, each under the version node of
# the release that first had it, that a program built against an engine
# without symbol versions still runs, that the installed files are where
# they belong, and that a program with functions named like the
# engine's first names of its own links it without a clash.
#
# usage: run_consumer_tests.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
consumer_dir=$source_dir/tests/consumer
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# The consumer creates a wallet: give it a home of its own, while the
# builds run with the real user database.
source "$source_dir/tests/support/fake_home.sh"
run_consumer() (
    kuvo_fake_home "$scratch"
    "$@"
)

header_functions() {
    sed -n 's/^KUVO_WALLET_EXPORT .*[ *]\([a-z_][a-z_0-9]*\)(.*/\1/p' \
        "$source_dir/engine/include/kuvo/wallet.h" | sort
}

header_number() {
    sed -n "s/^#define KUVO_WALLET_VERSION_$1 \([0-9]*\)$/\1/p" \
        "$source_dir/engine/include/kuvo/wallet.h"
}
release_node=KUVO_WALLET_$(header_number MAJOR).$(header_number MINOR)

# What 1.0.0 and 1.1.0 exported: released, so never to change. Every other
# function is new in this release.
version_1_0="decrypt_file encrypt_file wallet_add_entry wallet_add_entry_from_fd
    wallet_add_entry_from_stream wallet_change_password wallet_close wallet_create
    wallet_data_size wallet_directory_path wallet_entry_at wallet_entry_count wallet_exists
    wallet_find_by_value wallet_find_entry wallet_format_version wallet_has_entry
    wallet_header_version wallet_library_version wallet_list wallet_next_entry wallet_open
    wallet_raw_data wallet_remove wallet_remove_entry wallet_set_wait_notice
    wallet_status_string"
version_1_1="wallet_extract_entry"
expected_node() {
    case " $(echo $version_1_0) " in *" $1 "*) echo KUVO_WALLET_1.0; return ;; esac
    case " $version_1_1 " in *" $1 "*) echo KUVO_WALLET_1.1; return ;; esac
    echo "$release_node"
}

# The library's defined dynamic symbols as NAME@VERSION (the version
# nodes' own entries left out).
versioned_exports() {
    readelf --dyn-syms -W "$1" |
        awk '$5 == "GLOBAL" || $5 == "WEAK" { if ($7 != "UND" && $7 != "ABS") print $8 }' |
        sed 's/@@*/@/' | sort
}

check_shared_exports() {
    local library=$1 name node
    local exports
    # Every declaration of the header is read, or a function could go
    # unchecked.
    [ "$(header_functions | wc -l)" = "$(grep -c '^KUVO_WALLET_EXPORT' \
        "$source_dir/engine/include/kuvo/wallet.h")" ] ||
        fail "a declaration of <kuvo/wallet.h> is not on one line with KUVO_WALLET_EXPORT"
    exports=$(versioned_exports "$library")
    [ "$(echo "$exports" | sed 's/@.*//')" = "$(header_functions)" ] ||
        fail "shared: exported symbols differ from the header:
$(diff <(echo "$exports" | sed 's/@.*//') <(header_functions))"
    while IFS=@ read -r name node; do
        [ "$node" = "$(expected_node "$name")" ] ||
            fail "shared: $name is under '$node', not $(expected_node "$name")"
    done <<<"$exports"
    # Each node inherits from the one before, back to 1.0.
    local chain
    chain=$(readelf -V "$library" | sed -n '/\.gnu\.version_d/,/\.gnu\.version_r/p' |
            awk '/Flags: none/ { node = $NF; print node } /Parent 1:/ { print node "<" $NF }' |
            grep '<' | tr '\n' ' ')
    local expected="KUVO_WALLET_1.1<KUVO_WALLET_1.0 "
    [ "$release_node" = KUVO_WALLET_1.1 ] ||
        expected+="$release_node<KUVO_WALLET_1.1 "
    [ "$chain" = "$expected" ] || fail "shared: the version nodes are chained as '$chain'"
}

# A program linked to an engine without symbol versions runs on this one.
check_old_programs_run() {
    local libdir=$1 work=$2
    mkdir -p "$work/unversioned"
    cc -shared -fPIC -Wl,-soname,libkuvo_wallet.so.1 "$consumer_dir/unversioned_engine.c" \
        -o "$work/unversioned/libkuvo_wallet.so.1"
    ln -sf libkuvo_wallet.so.1 "$work/unversioned/libkuvo_wallet.so"
    cc -std=c11 -Wall -Werror -I"$libdir/../include" "$consumer_dir/old_program.c" \
        -o "$work/old_program" -L"$work/unversioned" -lkuvo_wallet
    ! readelf -V "$work/old_program" | grep -q KUVO_WALLET ||
        fail "the old program's references carry versions: the check proves nothing"
    LD_LIBRARY_PATH=$libdir "$work/old_program" >/dev/null ||
        fail "a program built before symbol versions does not run on this engine"
}

for kind in static shared; do
    shared=OFF; [ "$kind" = shared ] && shared=ON
    build=$scratch/build-$kind prefix=$scratch/prefix-$kind work=$scratch/work-$kind
    mkdir -p "$work"
    cmake -S "$source_dir" -B "$build" -G Ninja -DBUILD_SHARED_LIBS=$shared \
        -DKUVO_BUILD_TESTS=OFF -DKUVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" >"$scratch/build.out" || fail "$kind: the build failed: $(tail -20 "$scratch/build.out")"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    libdir=$prefix/lib
    [ -d "$libdir" ] || libdir=$(dirname "$(find "$prefix" -name kuvo-wallet.pc)")/..

    for file in bin/kuvo_wallet-cli include/kuvo/wallet.h share/man/man1/kuvo_wallet-cli.1 \
                share/bash-completion/completions/kuvo_wallet-cli \
                share/doc/kuvo_wallet/README.md share/doc/kuvo_wallet/file-format.md; do
        [ -e "$prefix/$file" ] || fail "$kind: $file not installed"
    done

    grep -qx "prefix=$prefix" "$libdir/pkgconfig/kuvo-wallet.pc" ||
        fail "$kind: the .pc file does not name its prefix: $(grep '^prefix=' "$libdir/pkgconfig/kuvo-wallet.pc")"
    pkg="pkg-config --cflags --libs"
    if [ "$kind" = static ]; then
        [ -e "$libdir/libkuvo_wallet.a" ] || fail "static: libkuvo_wallet.a missing"
        ! readelf -d "$prefix/bin/kuvo_wallet-cli" | grep -qE 'RUNPATH|RPATH' ||
            fail "static: kuvo_wallet-cli carries a library search path it does not need"
        pkg="$pkg --static"
    else
        soname=$(readelf -d "$libdir/libkuvo_wallet.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
        [ "$soname" = libkuvo_wallet.so.1 ] || fail "shared: soname is '$soname'"
        check_shared_exports "$libdir/libkuvo_wallet.so"
        check_old_programs_run "$libdir" "$work"
    fi

    # A program with an encrypt_file of its own links the engine without a
    # clash, and keeps its own functions.
    flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --static --cflags --libs kuvo-wallet)
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Werror "$source_dir/tests/consumer/own_names.c" \
        -o "$work/own-names" $flags || fail "$kind: a program's own encrypt_file clashes"
    LD_LIBRARY_PATH=$libdir "$work/own-names" >/dev/null || fail "$kind: own_names"

    # (a) C through pkg-config
    flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig $pkg kuvo-wallet)
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Werror -pedantic "$source_dir/tests/consumer/consumer.c" \
        -o "$work/pkg-config-consumer" $flags
    (export LD_LIBRARY_PATH=$libdir; run_consumer "$work/pkg-config-consumer" "$work") \
        >"$work/consumer.out" || fail "$kind: pkg-config consumer"
    cat "$work/consumer.out"
    # One version: the header's, the library's, pkg-config's and CMake's.
    version=$(sed -n 's/^version //p' "$work/consumer.out")
    [ "$version" = "$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --modversion kuvo-wallet)" ] ||
        fail "$kind: pkg-config says another version than the library ($version)"
    grep -q "PACKAGE_VERSION \"$version\"" "$libdir/cmake/KuvoWallet/KuvoWalletConfigVersion.cmake" ||
        fail "$kind: the CMake package has another version than the library ($version)"

    # The shared build's program runs on the installed library, found from
    # where the program lies: under any prefix, with no LD_LIBRARY_PATH.
    if [ "$kind" = shared ]; then
        readelf -d "$prefix/bin/kuvo_wallet-cli" | grep -q 'NEEDED.*\[libkuvo_wallet\.so\.1\]' ||
            fail "shared: kuvo_wallet-cli does not use libkuvo_wallet.so.1"
        moved=$scratch/moved-prefix
        mv "$prefix" "$moved"
        ldd "$moved/bin/kuvo_wallet-cli" | grep -q "libkuvo_wallet.so.1 => $moved/" ||
            fail "shared: the moved program does not find its library: $(ldd "$moved/bin/kuvo_wallet-cli")"
        "$moved/bin/kuvo_wallet-cli" --help | grep -q '^version  : ' ||
            fail "shared: the moved program does not run"
        mv "$moved" "$prefix"
    fi

    # (b) CMake find_package
    cmake -S "$source_dir/tests/consumer/cmake_project" -B "$work/cmake" -G Ninja \
        -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$work/cmake" >/dev/null
    rm -f "$work/plain" "$work/sealed" "$work/opened"
    run_consumer "$work/cmake/consumer" "$work" || fail "$kind: find_package consumer"
done

# The manual page renders without a warning.
warnings=$(groff -ww -man -Tutf8 "$source_dir/docs/kuvo_wallet-cli.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "manual page: $warnings"
echo "consumer tests passed"
