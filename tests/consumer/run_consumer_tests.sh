#!/usr/bin/env bash
# Installs the engine, static and shared, into temporary prefixes and builds
# and runs a C program against each install: once through pkg-config, once
# through find_package(KuvoWallet). Checks that the shared library exports
# exactly the functions of <kuvo/wallet.h> and that the installed files are
# where they belong, and that a program with functions named like the
# engine's first names of its own links it without a clash.
#
# usage: run_consumer_tests.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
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

for kind in static shared; do
    shared=OFF; [ "$kind" = shared ] && shared=ON
    build=$scratch/build-$kind prefix=$scratch/prefix-$kind work=$scratch/work-$kind
    mkdir -p "$work"
    cmake -S "$source_dir" -B "$build" -G Ninja -DBUILD_SHARED_LIBS=$shared \
        -DKUVO_BUILD_TESTS=OFF -DKUVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$build" >/dev/null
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
        exported=$(nm -D --defined-only "$libdir/libkuvo_wallet.so" |
                   awk '$2 ~ /^[TWDBRV]$/ {print $3}' | sort)
        [ "$exported" = "$(header_functions)" ] ||
            fail "shared: exported symbols differ from the header:
$(diff <(echo "$exported") <(header_functions))"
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
