#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan, UBSan, libFuzzer) in build-fuzz/,
# makes the starting corpus with the engine, replays it, then fuzzes each target
# for the given number of seconds (default 60). Runs under a temporary home.
# The fuzz build derives keys with a cheap stand-in of the fuzz targets' own
# (one SHA-256), so that every target runs thousands of inputs a second.
#   tests/fuzz/run_fuzzers.sh [SECONDS]
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$root/scripts/setup.sh"
kuvo_install_missing "${KUVO_BUILD_PACKAGES[@]}" "${KUVO_TEST_PACKAGES[@]}" \
    "${KUVO_FUZZ_PACKAGES[@]}"
build=$root/build-fuzz
mapfile -t ci_options < <(kuvo_ci_options)
if [ ! -f "$build/build.ninja" ]; then
    CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DKUVO_FUZZ=ON \
        -DKUVO_BUILD_TESTS=OFF -DKUVO_BUILD_EXAMPLES=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "${ci_options[@]}" >/dev/null
fi
cmake --build "$build" >/dev/null

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
source "$root/tests/support/fake_home.sh"
kuvo_fake_home "$scratch"
export ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

corpus=$root/build-fuzz/corpus
mkdir -p "$corpus/entries" "$corpus/open" "$corpus/decrypt_file"
"$build/tests/fuzz/make_corpus" "$corpus"
for target in entries open decrypt_file; do
    fuzzer=$build/tests/fuzz/fuzz_$target
    log=$scratch/$target.log
    echo "== fuzz_$target: replaying $(ls "$corpus/$target" | wc -l) inputs, then ${seconds}s"
    if ! "$fuzzer" -runs=0 "$corpus/$target" >"$log" 2>&1 ||
       ! "$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 \
            -artifact_prefix="$scratch/$target-" "$corpus/$target" >>"$log" 2>&1; then
        tail -60 "$log"
        echo "fuzz_$target failed; its input is kept in build-fuzz/crash-$target-*"
        cp "$scratch/$target-"* "$build/" 2>/dev/null || true
        exit 1
    fi
    grep -E 'stat::number_of_executed_units|stat::new_units_added' "$log"
done
