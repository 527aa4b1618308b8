# Shared set-up for ./test and ./run: installs what is missing from Debian's
# packages, then configures and builds build/. Sourced, not run.

KUVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
KUVO_BUILD="${KUVO_BUILD:-$KUVO_ROOT/build}"

# Everything the build, the tests and the benchmarks use.
KUVO_PACKAGES=(cmake ninja-build g++ pkg-config libgcrypt20-dev libgtest-dev
               libnss-wrapper openssl python3 time
               clang libclang-rt-14-dev)

kuvo_missing_packages() {
    local package
    for package in "${KUVO_PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'ok installed' ||
            printf '%s\n' "$package"
    done
}

kuvo_install_missing() {
    local missing
    mapfile -t missing < <(kuvo_missing_packages)
    [ "${#missing[@]}" -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages; install them with:" >&2
        echo "sudo apt-get install -y ${missing[*]}"
        exit 1
    fi
    echo "installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y "${missing[@]}" >&2 ||
        { apt-get update >&2 && apt-get install -y "${missing[@]}" >&2; } ||
        { echo "could not install: ${missing[*]}" >&2; exit 1; }
}

kuvo_build() {
    if [ ! -f "$KUVO_BUILD/build.ninja" ]; then
        cmake -S "$KUVO_ROOT" -B "$KUVO_BUILD" -G Ninja "$@" || exit 1
    fi
    cmake --build "$KUVO_BUILD" || exit 1
}
