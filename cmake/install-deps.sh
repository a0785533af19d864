#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Install the Debian packages this project builds and tests with, when they
# are missing.  Runs apt-get as root, or through sudo.
#
#   cmake/install-deps.sh            native build, tests, benchmarks, fuzzing
#   cmake/install-deps.sh aarch64    also the arm64 cross toolchain, the arm64
#                                    libraries and qemu-user
set -eu

native="build-essential cmake pkg-config make gnulib autoconf automake libtool m4
  libgdbm-dev libseccomp-dev libgtest-dev libgmock-dev googletest
  libbenchmark-dev libarchive-dev e2fsprogs dosfstools fusefat util-linux file
  clang libfuzzer-14-dev libclang-rt-14-dev valgrind procps locales
  mandoc groff-base binutils dpkg-dev gzip bzip2 xz-utils zstd
  gdbmtool xfsprogs btrfs-progs zlib1g-dev"
cross="gcc-aarch64-linux-gnu g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user
  libgdbm-dev:arm64 libseccomp-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libarchive-dev:arm64 libstdc++6:arm64"

want="$native"
if [ "${1:-}" = aarch64 ]; then
  want="$want $cross"
fi

missing=""
for p in $want; do
  if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed'; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
elif command -v sudo >/dev/null 2>&1; then
  SUDO="sudo"
else
  echo "install-deps: missing packages:$missing" >&2
  echo "install-deps: run this script as root or install sudo" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
case "$missing" in
  *:arm64*)
    if ! dpkg --print-foreign-architectures | grep -qx arm64; then
      $SUDO dpkg --add-architecture arm64
    fi ;;
esac
echo "install-deps: installing$missing"
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
