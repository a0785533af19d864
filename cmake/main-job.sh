#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The main job: build everything, then run the example program on a real
# manual tree.
#
#   bash cmake/main-job.sh [--interactive] [TREE]
#
# Installs the missing Debian packages (cmake/install-deps.sh), builds the
# libraries, the tools, the example and the tests in build/ (or
# $MANUTIL_BUILD_DIR), and runs `manidx-example demo` on TREE
# (/usr/share/man by default): every hierarchy of the tree, the untranslated
# pages and each language, is indexed into a private temporary directory
# made with create_tempdir, a few lookups and searches are shown, and the
# directory is removed at exit, also on Ctrl-C.  With --interactive the demo
# then answers queries typed on standard input until end of file.
set -euo pipefail
cd "$(dirname "$0")/.."

bash cmake/install-deps.sh
build=${MANUTIL_BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"
exec "$build/examples/manidx-example" demo "$@"
