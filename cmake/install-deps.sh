#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Install the Debian packages this project builds and tests with, when they
# are missing.  Runs apt-get as root, or through sudo.
#
#   cmake/install-deps.sh libs       the libraries and stallet only
#   cmake/install-deps.sh main       also the example (the main job)
#   cmake/install-deps.sh [tests]    also the tests, benchmarks and fuzzing
#   cmake/install-deps.sh aarch64    also the arm64 cross toolchain, the arm64
#                                    libraries and qemu-user
#   cmake/install-deps.sh kernels    also the system emulators and the tools
#                                    that cmake/test-kernels.sh makes its
#                                    machines' disks with
#
# While another package manager run holds apt's or dpkg's lock, it waits up
# to MANUTIL_APT_LOCK_WAIT seconds (default 600) in all, then gives up.
set -eu

# The libraries: compilers, CMake, gnulib-tool and the autotools it runs,
# GDBM, libattr, libseccomp, binutils (objcopy and nm rename the private gnulib) and
# gzip (the Debian package's pages).
libs="build-essential cmake pkg-config make gnulib autoconf automake m4
  libgdbm-dev libattr1-dev libseccomp-dev binutils gzip"
example="libarchive-dev zlib1g-dev"
# What the tests, benchmarks and fuzzing add to those (devscripts for
# hardening-check, lintian for the Debian packages; groff-base,
# bsdextrautils, gzip, xz-utils and plzip are the real programs the sandbox
# is tried with).
native="libtool libgtest-dev libgmock-dev googletest
  libbenchmark-dev e2fsprogs dosfstools fusefat util-linux file
  clang libfuzzer-14-dev libclang-rt-14-dev valgrind procps locales
  mandoc groff-base bsdextrautils plzip dpkg-dev bzip2 xz-utils zstd gdbmtool lintian
  dash bash zsh mksh posh busybox yash xfsprogs btrfs-progs zlib1g-dev
  devscripts"
cross="gcc-aarch64-linux-gnu g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user
  libgdbm-dev:arm64 libattr1-dev:arm64 libseccomp-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libarchive-dev:arm64 zlib1g-dev:arm64 libstdc++6:arm64"
# The kernel stage boots Debian's kernels under full system emulation; the
# kernels and the machines' userland are downloaded, not installed.
kernels="qemu-system-x86 qemu-system-arm cpio gzip e2fsprogs coreutils kmod"

case ${1:-tests} in
  libs) want="$libs" ;;
  main) want="$libs $example" ;;
  tests) want="$libs $example $native" ;;
  aarch64) want="$libs $example $native $cross" ;;
  kernels) want="$libs $example $native $cross $kernels" ;;
  *)
    echo "install-deps: unknown profile '$1' (libs, main, tests, aarch64, kernels)" >&2
    exit 2
    ;;
esac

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

# Another package manager run (a fresh cloud machine's automatic upgrades,
# apt in a second shell) holds its locks for a while: wait for it, up to
# MANUTIL_APT_LOCK_WAIT seconds (default 10 minutes), instead of failing at
# once.  apt-get install waits for dpkg's locks itself when given
# DPkg::Lock::Timeout; apt-get update ignores that setting for the lock of
# the package lists, so a failure on a lock is retried here.  A lock failure
# happens before apt changes anything, so retrying is safe.
lock_wait=${MANUTIL_APT_LOCK_WAIT:-600}
case $lock_wait in
  '' | *[!0-9]*) echo "install-deps: MANUTIL_APT_LOCK_WAIT is not a number of seconds" >&2; exit 2 ;;
esac
err=$(mktemp "${TMPDIR:-/tmp}/install-deps-XXXXXX")
trap 'rm -f "$err"' EXIT
# One wait for the whole run, not one per apt step: the update and the
# install share the bound, so that the user never waits longer than stated.
start=$(date +%s)
said=""
apt_waiting() {
  timeout=0
  while :; do
    # The messages are matched in English.
    if $SUDO env LC_ALL=C LANGUAGE= apt-get -o DPkg::Lock::Timeout="$timeout" "$@" 2>"$err"; then
      cat "$err" >&2
      return 0
    fi
    if ! grep -q -e 'Could not get lock' -e 'Unable to acquire the dpkg frontend lock' \
      -e 'Unable to lock' "$err"; then
      cat "$err" >&2
      return 1
    fi
    left=$((start + lock_wait - $(date +%s)))
    if [ "$left" -le 0 ]; then
      cat "$err" >&2
      echo "install-deps: gave up after $lock_wait s: another package manager run still holds its lock (above)" >&2
      return 1
    fi
    if [ -z "$said" ]; then
      echo "install-deps: waiting up to $lock_wait s for another package manager run to end ($(head -1 "$err"))" >&2
      said=1
    fi
    timeout=$left
    sleep 1
  done
}

apt_waiting update -qq
# shellcheck disable=SC2086
apt_waiting install -y -qq --no-install-recommends $missing
