#!/usr/bin/env bash
# Builds everything, the tests included, as a Debian package build does:
# with the flags dpkg-buildflags gives (hardening, _FORTIFY_SOURCE, RELRO)
# in a Release build, in build-package/, with warnings as errors. It only
# builds: the warnings the distribution's flags bring out are what it is for.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
kuvo_install_missing "${KUVO_BUILD_PACKAGES[@]}" "${KUVO_TEST_PACKAGES[@]}" dpkg-dev
KUVO_BUILD="$KUVO_ROOT/build-package"
cd "$KUVO_ROOT"  # dpkg-buildflags maps the working directory out of debug paths
# CMake takes no CPPFLAGS: the preprocessor's flags go with the compilers'.
# Given as options, not through the environment, so that a change of them
# configures the build afresh.
cppflags=$(dpkg-buildflags --get CPPFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)
kuvo_build -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DKUVO_WERROR=ON \
    "-DCMAKE_C_FLAGS=$(dpkg-buildflags --get CFLAGS) $cppflags" \
    "-DCMAKE_CXX_FLAGS=$(dpkg-buildflags --get CXXFLAGS) $cppflags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags"
