#!/bin/sh
# Stage an install of the build, then build and run a C and a C++ program
# against it with nothing but the compiler and pkg-config.
#   run.sh BUILD_DIR SOURCE_DIR CC CXX EXTRA_FLAGS [EMULATOR...]
# EXTRA_FLAGS (may be empty) go to both compilers, e.g. sanitizer flags.
set -eu
build=$1 src=$2 cc=$3 cxx=$4 extra=$5
shift 5
stage=$(mktemp -d "${TMPDIR:-/tmp}/manutil-stage-XXXXXX")
trap 'rm -rf "$stage"' EXIT INT TERM

cmake --install "$build" --prefix "$stage" >/dev/null
pcdir=$(dirname "$(find "$stage" -name manidx.pc | head -1)")
PKG_CONFIG_PATH="$pcdir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
export PKG_CONFIG_PATH
flags="$extra $(pkg-config --cflags --libs manidx manutil)"

# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -o "$stage/consumer-c" \
  "$src/consumer.c" $flags
# shellcheck disable=SC2086
"$cxx" -std=c++17 -Wall -Wextra -Werror -o "$stage/consumer-cc" \
  "$src/consumer.cc" $flags

# The programs make their temporary directories under TMPDIR.
"$@" "$stage/consumer-c"
"$@" "$stage/consumer-cc"
