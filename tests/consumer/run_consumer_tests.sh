#!/usr/bin/env bash
# Installs the engine, static and shared, and builds and runs C programs
# against the installs, as other programs use it: through pkg-config and
# through find_package(KuvoWallet).
#  - each kind alone in a prefix of its own: the files installed, the
#    shared library's exports (exactly the functions of <kuvo/wallet.h>,
#    each under the version node of the release that first had it), a
#    program built against an engine without symbol versions still runs,
#    a program with an encrypt_file of its own links, a program that names
#    every wallet by its path runs without a home, the moved prefix;
#  - the program's library search path: relocatable under a private
#    prefix, none under a system one (/usr, /usr/local, through DESTDIR);
#  - both kinds in one prefix, static then shared and shared then static:
#    each is found by whoever asks for it.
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

# library_search_path PROGRAM: its RPATH or RUNPATH ("RUNPATH [$ORIGIN/../lib]"),
# or nothing.
library_search_path() {
    readelf -d "$1" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*: \(\[.*\]\)$/\1 \2/p'
}

# uses_shared_engine PROGRAM: whether the program loads libkuvo_wallet.so.1.
uses_shared_engine() { readelf -d "$1" | grep -q 'NEEDED.*\[libkuvo_wallet\.so\.1\]'; }

# pkg_config_consumer PREFIX WORK KIND: builds consumer.c through pkg-config
# and runs it. KIND shared: `--libs`; static: `--static --libs`, with the
# archive named where a shared library lies beside it.
pkg_config_consumer() {
    local prefix=$1 work=$2 kind=$3
    local libdir=$prefix/lib program=$work/pkg-config-$kind flags
    if [ "$kind" = static ]; then
        flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --static --cflags --libs kuvo-wallet)
        flags=${flags/-lkuvo_wallet/-l:libkuvo_wallet.a}
    else
        flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs kuvo-wallet)
    fi
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Werror -pedantic "$consumer_dir/consumer.c" -o "$program" $flags
    if [ "$kind" = shared ]; then
        uses_shared_engine "$program" || fail "$prefix: pkg-config gave no shared engine"
    else
        ! uses_shared_engine "$program" || fail "$prefix: pkg-config --static gave the shared engine"
    fi
    rm -f "$work/plain" "$work/sealed" "$work/opened"
    (export LD_LIBRARY_PATH=$libdir; run_consumer "$program" "$work") >"$work/consumer.out" ||
        fail "$prefix: pkg-config consumer ($kind)"
}

# cmake_consumer PREFIX WORK EXPECTED [CMAKE OPTION...]: builds the C-only
# project with find_package and runs it; EXPECTED (static or shared) is the
# kind its program must have got.
cmake_consumer() {
    local prefix=$1 work=$2 expected=$3
    shift 3
    local build=$work/cmake-$expected-$#
    rm -rf "$build"
    cmake -S "$consumer_dir/cmake_project" -B "$build" -G Ninja \
        -DCMAKE_PREFIX_PATH="$prefix" "$@" >"$work/cmake.out" ||
        fail "$prefix: find_package $*: $(cat "$work/cmake.out")"
    grep -q "KuvoWallet library type: ${expected^^}" "$work/cmake.out" ||
        fail "$prefix: find_package $* did not give the $expected library"
    cmake --build "$build" >/dev/null
    if [ "$expected" = shared ]; then
        uses_shared_engine "$build/consumer" || fail "$prefix: find_package $* linked no shared engine"
    else
        ! uses_shared_engine "$build/consumer" || fail "$prefix: find_package $* linked the shared engine"
    fi
    rm -f "$work/plain" "$work/sealed" "$work/opened"
    run_consumer "$build/consumer" "$work" >/dev/null || fail "$prefix: find_package consumer $*"
}

# by_path_consumer PREFIX WORK KIND: the C program that names every wallet
# by its path, built through pkg-config and run with the real user
# database: it needs no home.
by_path_consumer() {
    local prefix=$1 work=$2 kind=$3 flags
    if [ "$kind" = static ]; then
        flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --static --cflags --libs kuvo-wallet)
        flags=${flags/-lkuvo_wallet/-l:libkuvo_wallet.a}
    else
        flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs kuvo-wallet)
    fi
    mkdir -p "$work/by-path"
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Werror -pedantic "$consumer_dir/by_path.c" -o "$work/by-path-$kind" \
        $flags || fail "$prefix: the by-path program does not build ($kind)"
    LD_LIBRARY_PATH=$prefix/lib "$work/by-path-$kind" "$work/by-path" >/dev/null ||
        fail "$prefix: by-path program ($kind)"
    [ "$(ls "$work/by-path" | grep -c kvw)" = 1 ] || fail "$prefix: by-path left other wallets"
}

# The program's own encrypt_file and the engine, static or shared.
own_names_consumer() {
    local prefix=$1 work=$2 kind=$3 library=-lkuvo_wallet flags
    flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --static --cflags --libs kuvo-wallet)
    [ "$kind" = static ] && library=-l:libkuvo_wallet.a
    # shellcheck disable=SC2086
    cc -std=c11 -Wall -Wextra -Werror "$consumer_dir/own_names.c" -o "$work/own-names-$kind" \
        ${flags/-lkuvo_wallet/$library} || fail "$prefix: a program's own encrypt_file clashes ($kind)"
    LD_LIBRARY_PATH=$prefix/lib "$work/own-names-$kind" >/dev/null || fail "$prefix: own_names ($kind)"
}

declare -A build_of
for kind in static shared; do
    shared=OFF; [ "$kind" = shared ] && shared=ON
    build_of[$kind]=$scratch/build-$kind
    cmake -S "$source_dir" -B "${build_of[$kind]}" -G Ninja -DBUILD_SHARED_LIBS=$shared \
        -DCMAKE_INSTALL_LIBDIR=lib -DKUVO_BUILD_TESTS=OFF -DKUVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "${build_of[$kind]}" >"$scratch/build.out" ||
        fail "$kind: the build failed: $(tail -20 "$scratch/build.out")"
done
install_into() {
    local prefix=$1 kind
    shift
    for kind in "$@"; do cmake --install "${build_of[$kind]}" --prefix "$prefix" >/dev/null; done
}

# ---- Each kind alone.
for kind in static shared; do
    prefix=$scratch/prefix-$kind work=$scratch/work-$kind libdir=$scratch/prefix-$kind/lib
    mkdir -p "$work"
    install_into "$prefix" "$kind"

    for file in bin/kuvo_wallet-cli include/kuvo/wallet.h share/man/man1/kuvo_wallet-cli.1 \
                share/bash-completion/completions/kuvo_wallet-cli \
                share/doc/kuvo_wallet/README.md share/doc/kuvo_wallet/file-format.md; do
        [ -e "$prefix/$file" ] || fail "$kind: $file not installed"
    done
    grep -qx "prefix=$prefix" "$libdir/pkgconfig/kuvo-wallet.pc" ||
        fail "$kind: the .pc file does not name its prefix: $(grep '^prefix=' "$libdir/pkgconfig/kuvo-wallet.pc")"
    ! grep -rq 'if(NOT \(ON\|OFF\))' "$libdir/cmake/KuvoWallet" ||
        fail "$kind: the CMake package holds a condition fixed at build time"

    if [ "$kind" = static ]; then
        [ -e "$libdir/libkuvo_wallet.a" ] || fail "static: libkuvo_wallet.a missing"
        ! readelf -d "$prefix/bin/kuvo_wallet-cli" | grep -qE 'RUNPATH|RPATH' ||
            fail "static: kuvo_wallet-cli carries a library search path it does not need"
        # Asked for by name, the kind that is not installed is not found.
        ! cmake -S "$consumer_dir/cmake_project" -B "$work/cmake-refused" -G Ninja \
            -DCMAKE_PREFIX_PATH="$prefix" -DKUVO_COMPONENT=shared >/dev/null 2>&1 ||
            fail "static: find_package(COMPONENTS shared) found a library that is not there"
    else
        soname=$(readelf -d "$libdir/libkuvo_wallet.so" | sed -n 's/.*SONAME.*\[\(.*\)\]/\1/p')
        [ "$soname" = libkuvo_wallet.so.1 ] || fail "shared: soname is '$soname'"
        check_shared_exports "$libdir/libkuvo_wallet.so"
        check_old_programs_run "$libdir" "$work"
        uses_shared_engine "$prefix/bin/kuvo_wallet-cli" ||
            fail "shared: kuvo_wallet-cli does not use libkuvo_wallet.so.1"
        [ "$(library_search_path "$prefix/bin/kuvo_wallet-cli")" = 'RUNPATH [$ORIGIN/../lib]' ] ||
            fail "shared: under a private prefix kuvo_wallet-cli carries" \
                 "'$(library_search_path "$prefix/bin/kuvo_wallet-cli")', not \$ORIGIN/../lib"
    fi
    own_names_consumer "$prefix" "$work" "$kind"
    by_path_consumer "$prefix" "$work" "$kind"

    pkg_config_consumer "$prefix" "$work" "$kind"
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
        moved=$scratch/moved-prefix
        mv "$prefix" "$moved"
        # Read whole before it is searched: the dynamic linker writes a line
        # at a time, and `grep -q` leaving at the first match would end it
        # with SIGPIPE, which pipefail takes for a failure.
        libraries=$(ldd "$moved/bin/kuvo_wallet-cli")
        grep -q "libkuvo_wallet.so.1 => $moved/" <<<"$libraries" ||
            fail "shared: the moved program does not find its library: $libraries"
        "$moved/bin/kuvo_wallet-cli" --help | grep -q '^version  : ' ||
            fail "shared: the moved program does not run"
        mv "$moved" "$prefix"
    fi

    # Alone in its prefix, the library is found whatever the project prefers.
    cmake_consumer "$prefix" "$work" "$kind"
    cmake_consumer "$prefix" "$work" "$kind" -DKUVO_COMPONENT="$kind"
    other=shared; [ "$kind" = shared ] && other=static
    cmake_consumer "$prefix" "$work" "$kind" -DBUILD_SHARED_LIBS="$([ "$other" = shared ] && echo ON || echo OFF)"
done

# ---- Under a system prefix, as a package installs it (DESTDIR), the
# program carries no library search path: the dynamic linker finds the
# engine there by itself.
for system_prefix in /usr /usr/local; do
    DESTDIR=$scratch/destdir cmake --install "${build_of[shared]}" --prefix "$system_prefix" >/dev/null
    program=$scratch/destdir$system_prefix/bin/kuvo_wallet-cli
    [ -e "$program" ] || fail "shared: DESTDIR install under $system_prefix made no program"
    [ -z "$(library_search_path "$program")" ] ||
        fail "shared: under $system_prefix kuvo_wallet-cli carries $(library_search_path "$program")"
done

# ---- Both kinds in one prefix, in either order.
for order in "static shared" "shared static"; do
    # shellcheck disable=SC2086
    set -- $order
    prefix=$scratch/prefix-$1-then-$2 work=$scratch/work-$1-then-$2
    mkdir -p "$work"
    install_into "$prefix" "$1" "$2"
    for file in lib/libkuvo_wallet.a lib/libkuvo_wallet.so.1 lib/pkgconfig/kuvo-wallet.pc \
                lib/cmake/KuvoWallet/KuvoWalletStaticTargets.cmake \
                lib/cmake/KuvoWallet/KuvoWalletSharedTargets.cmake; do
        [ -e "$prefix/$file" ] || fail "$order: $file not installed"
    done
    # The second install changed neither of what both install.
    for file in lib/pkgconfig/kuvo-wallet.pc lib/cmake/KuvoWallet/KuvoWalletConfig.cmake; do
        cmp -s <(sed "s|$prefix|PREFIX|g" "$prefix/$file") \
               <(sed "s|$scratch/prefix-$1|PREFIX|g" "$scratch/prefix-$1/$file") ||
            fail "$order: the second install changed $file"
    done

    pkg_config_consumer "$prefix" "$work" shared
    pkg_config_consumer "$prefix" "$work" static
    cmake_consumer "$prefix" "$work" shared
    cmake_consumer "$prefix" "$work" shared -DKUVO_COMPONENT=shared
    cmake_consumer "$prefix" "$work" static -DKUVO_COMPONENT=static
    cmake_consumer "$prefix" "$work" static -DBUILD_SHARED_LIBS=OFF
    cmake_consumer "$prefix" "$work" static -DKuvoWallet_SHARED_LIBS=OFF -DBUILD_SHARED_LIBS=ON
    echo "both kinds installed $1 first: each found as asked"
done

echo "consumer tests passed"
