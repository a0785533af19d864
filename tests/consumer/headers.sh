#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Compile every installed manutil and manidx header on its own, first and
# twice in a translation unit, as C11 and as C++17: a header that leans on
# another one included before it, or lacks its guard, fails here.  gnulib's
# own headers are installed too but want one of these first (glcompat.h
# says why), so they are not tried alone.
#   headers.sh BUILD_DIR CC CXX
set -eu
build=$1 cc=$2 cxx=$3
prefix=$(mktemp -d "${TMPDIR:-/tmp}/manutil-headers-XXXXXX")
trap 'rm -rf "$prefix"' EXIT INT TERM
cmake --install "$build" --prefix "$prefix" >/dev/null
include=$prefix/include

tried=0
failed=0
for header in "$include"/manutil/*.h "$include"/manidx/*.h; do
  name=${header#"$include"/}
  printf '#include <%s>\n#include <%s>\ntypedef int header_compiled;\n' \
    "$name" "$name" >"$prefix/tu"
  for lang in c c++; do
    if [ "$lang" = c ]; then
      compiler=$cc std=c11
    else
      compiler=$cxx std=c++17
    fi
    tried=$((tried + 1))
    if ! "$compiler" -std=$std -Wall -Wextra -Wpedantic -Werror -fsyntax-only \
      -I"$include" -x "$lang" "$prefix/tu" \
      2>"$prefix/err"; then
      echo "$name as $std:" >&2
      cat "$prefix/err" >&2
      failed=$((failed + 1))
    fi
  done
done
echo "headers: $tried compilations, $failed failed"
[ "$tried" -gt 0 ] && [ "$failed" -eq 0 ]
