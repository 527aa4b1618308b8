# Shared set-up for ./test, ./run, the fuzzers and the benchmarks: installs
# what is missing from Debian's packages, then configures and builds.
# Sourced, not run; its functions return a status, they never exit.

KUVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KUVO_BUILD="${KUVO_BUILD:-$KUVO_ROOT/build}"

# What building and running the program need (./run).
KUVO_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libgcrypt20-dev liburing-dev)
# What the tests add (./test): GoogleTest, a fake user database for a home
# of their own, the independent implementations of the formats, the
# manual page's checks (groff's warnings, man's rendering), a real exFAT
# stick (made and mounted when the tests run as root), and the formatter
# whose output the format check compares. libargon2 is the independent
# Argon2id.
KUVO_TEST_PACKAGES=(libgtest-dev libnss-wrapper openssl python3 libargon2-dev groff-base man-db
                    exfatprogs exfat-fuse clang-format)
# What the fuzzers add (tests/fuzz/run_fuzzers.sh).
KUVO_FUZZ_PACKAGES=(clang libclang-rt-14-dev)
# What the benchmarks add (bench/run).
KUVO_BENCH_PACKAGES=(openssl python3 time age gnupg p7zip-full)

kuvo_missing_packages() {
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'ok installed' ||
            printf '%s\n' "$package"
    done
}

# kuvo_install_missing PACKAGE...: as root installs those not installed yet;
# otherwise prints the one line that would, and fails.
kuvo_install_missing() {
    local missing
    mapfile -t missing < <(kuvo_missing_packages "$@")
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages; install them with:" >&2
        echo "sudo apt-get install -y ${missing[*]}"
        return 1
    fi
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y "${missing[@]}" >&2 ||
        { apt-get update >&2 && apt-get install -y "${missing[@]}" >&2; } ||
        { echo "could not install: ${missing[*]}" >&2; return 1; }
}

# The options every build takes from its surroundings: in CI (CI=true, as
# .ci/run sets) warnings are errors; a user's build only warns.
kuvo_ci_options() {
    [ "${CI:-}" = true ] && printf '%s\n' -DKUVO_WERROR=ON
    return 0
}

# kuvo_build [CMAKE OPTION...]: configures $KUVO_BUILD the first time, and
# afresh whenever the options differ from those it was configured with (an
# option left out must not linger in the cache), then builds it.
kuvo_build() {
    local recorded="$KUVO_BUILD/.kuvo-options" options ci_options
    mapfile -t ci_options < <(kuvo_ci_options)
    set -- "$@" "${ci_options[@]}"
    options=$(printf '%s\n' "$@")
    if [ ! -f "$KUVO_BUILD/build.ninja" ] || [ "$(cat "$recorded" 2>/dev/null)" != "$options" ]; then
        rm -f "$KUVO_BUILD/CMakeCache.txt"
        cmake -S "$KUVO_ROOT" -B "$KUVO_BUILD" -G Ninja "$@" || return 1
        printf '%s' "$options" >"$recorded"
    fi
    cmake --build "$KUVO_BUILD"
}
