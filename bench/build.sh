#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The build of the manual tree beside its floor and mandoc's makewhatis:
#
#   bash bench/build.sh
#
# Builds bench/build_bench in build-bench/ (or $MANUTIL_BENCH_BUILD_DIR),
# copies the untranslated section directories of $MANUTIL_BENCH_TREE
# (default /usr/share/man) under $TMPDIR (/dev/shm when writable) for
# `makewhatis -Q` to write its database into, makes a tree of
# $MANUTIL_BENCH_COPIES (default 10) renamed copies of them in the build
# folder (not committed; kept for later runs), and as many copies that
# keep the names under other extensions ("ls.1c1.gz", so that every name
# has an entry of each copy), and runs, in paired rounds: on the tree the
# floor, the build with the default jobs and with --jobs 1, 2, 4, 8 and 15,
# GDBM's share (the index's records stored alone, shuffled) and its floor
# (the same records in GDBM's own bucket order) and makewhatis -Q; on each
# tree of copies the floor, the build with the default jobs and with
# --jobs 1 and GDBM's share and floor.  Then, on both, the settings of
# GDBM that a writer could choose (build_bench gdbm).  Medians of
# $MANUTIL_BENCH_ROUNDS rounds (default 5, 2 on the copies) go to
# build-bench/results/build.TREE.txt.  Index files go to $TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."

bash cmake/install-deps.sh
build=${MANUTIL_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMANUTIL_BUILD_BENCH=ON -DMANUTIL_BUILD_EXAMPLES=ON -DMANUTIL_BUILD_TESTS=OFF
cmake --build "$build" -j"${MANUTIL_BENCH_JOBS:-8}" --target build_bench
bench="$build/bench/build_bench"
out=${MANUTIL_BENCH_OUT:-$build/results}
mkdir -p "$out"
if [ -z "${TMPDIR:-}" ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
tree=${MANUTIL_BENCH_TREE:-/usr/share/man}
copies=${MANUTIL_BENCH_COPIES:-10}
rounds=${MANUTIL_BENCH_ROUNDS:-5}

peer_tree=$(mktemp -d "${TMPDIR:-/tmp}/build-bench-peer.XXXXXX")
trap 'rm -rf "$peer_tree"' EXIT
cp -a "$tree"/man[0-9a-z]* "$peer_tree"/
echo "=== $tree: floor, build at 0 1 2 4 8 15 jobs, makewhatis -Q"
"$bench" run "$tree" --jobs=0,1,2,4,8,15 --rounds="$rounds" \
  --peer="makewhatis -Q $peer_tree" | tee "$out/build.real.txt"
echo "=== $tree: GDBM's settings"
"$bench" gdbm "$tree" --rounds="$rounds" | tee "$out/gdbm.real.txt"
"$bench" gdbm "$tree" --rounds="$rounds" --beside=readers |
  tee "$out/gdbm-beside.real.txt"

for names in renamed shared; do
  big="$build/tree$copies"
  [ "$names" = shared ] && big="$build/shared$copies"
  if [ ! -d "$big" ]; then
    echo "=== making $copies copies of $tree in $big ($names names)"
    "$bench" make-tree "$tree" "$big" "$copies" --names="$names"
  fi
  echo "=== $big: floor, build at 0 and 1 jobs"
  "$bench" run "$big" --jobs=0,1 --rounds="${MANUTIL_BENCH_BIG_ROUNDS:-2}" |
    tee "$out/build.$names$copies.txt"
  echo "=== $big: GDBM's settings"
  "$bench" gdbm "$big" --rounds="${MANUTIL_BENCH_BIG_ROUNDS:-2}" |
    tee "$out/gdbm.$names$copies.txt"
done
