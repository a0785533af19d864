#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-build the project for Linux on 64-bit ARM and test it under
# user-mode emulation:
#   1. install the cross toolchain, the arm64 libraries and qemu-user
#      (cmake/install-deps.sh aarch64);
#   2. configure BUILD_DIR with cmake/aarch64-linux-gnu.cmake and build the
#      libraries, stallet and the test suite;
#   3. check that stallet is a static arm64 executable and that it ends with
#      status 0 under qemu-aarch64 in a fresh temporary directory, leaving
#      nothing behind;
#   4. run the test suite through CTest, each test binary under
#      qemu-aarch64 (CMAKE_CROSSCOMPILING_EMULATOR), and list the reason
#      of every skipped test.
#
#   bash cmake/test-aarch64.sh [BUILD_DIR]     (default: build-aarch64)
#
# A second run reuses BUILD_DIR and its gnulib build.  Extra arguments for
# CTest go in MANUTIL_CTEST_ARGS (e.g. MANUTIL_CTEST_ARGS="-R sandbox").
# Exits non-zero when a step or any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build-aarch64}
case $build in /*) ;; *) build="$root/$build" ;; esac
triplet=aarch64-linux-gnu
jobs=$(nproc)

bash cmake/install-deps.sh aarch64

qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static || true)
if [ -z "$qemu" ]; then
  echo "test-aarch64: qemu-aarch64 not found (Debian package qemu-user)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triplet.cmake" \
  -DCMAKE_BUILD_TYPE="${MANUTIL_BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$qemu"
cmake --build "$build" -j"$jobs"

# stallet must carry its C library with it: no interpreter, no libraries.
desc=$(file -b "$build/stallet")
echo "stallet: $desc"
case $desc in
  *"ARM aarch64"*"statically linked"* | *"ARM aarch64"*"static-pie linked"*) ;;
  *)
    echo "test-aarch64: stallet is not a static arm64 executable" >&2
    exit 1
    ;;
esac

# Run stallet where nothing else lives, so that a left-over temporary file
# is seen.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/stallet-aarch64-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
st=0
(cd "$scratch" && "$qemu" "$build/stallet") || st=$?
left=$(ls -A "$scratch")
if [ "$st" -ne 0 ] || [ -n "$left" ]; then
  echo "test-aarch64: stallet under qemu-aarch64 ended with status $st" \
    "and left: ${left:-nothing}" >&2
  exit 1
fi
echo "stallet under qemu-aarch64: status 0, nothing left behind"

# The consumer test links programs against the staged install through
# pkg-config: it must read the arm64 .pc files, never the host's.
export PKG_CONFIG_LIBDIR="/usr/lib/$triplet/pkgconfig:/usr/share/pkgconfig"
unset PKG_CONFIG_PATH

rc=0
# shellcheck disable=SC2086
ctest --test-dir "$build" --output-on-failure -j"$jobs" \
  ${MANUTIL_CTEST_ARGS:-} || rc=$?

# GoogleTest writes "FILE:LINE: Skipped" and then the reason given to
# GTEST_SKIP(); show it for every skipped test, since a skip under the
# emulator must say which facility is missing.
log="$build/Testing/Temporary/LastTest.log"
if [ -f "$log" ] && grep -q ': Skipped$' "$log"; then
  echo "Skipped tests and their reasons:"
  awk '
    function flush() {
      if (want && !(test in shown)) {
        printf "  %s: %s\n", test, reason == "" ? "(no reason given)" : reason
        shown[test] = 1
      }
      want = 0
    }
    /^[0-9]+\/[0-9]+ Test: / { flush(); test = $3; next }
    /: Skipped$/ { flush(); want = 1; reason = ""; next }
    want && (/^$/ || /^\[  SKIPPED \]/ || /^<end of output>/) { flush(); next }
    want { reason = reason == "" ? $0 : reason " " $0 }
  ' "$log"
fi
exit $rc
