#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The main job: build the libraries and the example program, then run the
# example on a real manual tree.
#
#   bash cmake/main-job.sh [--interactive] [TREE]
#
# Installs the missing Debian packages it needs (cmake/install-deps.sh main:
# no test or fuzzing packages), builds the libraries and manidx-example in
# build/ (or $MANUTIL_BUILD_DIR) without the tests, benchmarks and fuzz
# targets, and runs `manidx-example demo` on TREE (/usr/share/man by
# default): every hierarchy of the tree, the untranslated pages and each
# language, is indexed into a private temporary directory made with
# create_tempdir, a few lookups and searches are shown, and the directory is
# removed at exit, also on Ctrl-C.  With --interactive the demo then answers
# queries typed on standard input until end of file.  The test command
# (cmake/test-all.sh) builds in the same folder and reuses what is built.
set -euo pipefail
cd "$(dirname "$0")/.."

bash cmake/install-deps.sh main
build=${MANUTIL_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMANUTIL_BUILD_TESTS=OFF
cmake --build "$build" -j"$(nproc)" --target manidx-example
exec "$build/examples/manidx-example" demo "$@"
