#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The benchmarks, in one command:
#
#   bash cmake/bench.sh
#
# 1. Installs the missing Debian packages (cmake/install-deps.sh) and builds
#    bench/manidx_bench in build-bench/ (or $MANUTIL_BENCH_BUILD_DIR).
# 2. Timings: Google Benchmark runs each operation of the index library
#    beside the raw GDBM work of the same algorithm, on the index of the
#    machine's manual tree (/usr/share/man, or $MANUTIL_BENCH_TREE) and on
#    synthetic indexes of $MANUTIL_BENCH_SIZES entries (default
#    10000,100000,1000000), and prints CPU ns per entry for both sides and
#    their ratio.
# 3. Instruction counts: each store, lookup, pattern and sorted-walk pass
#    runs once more, alone, under `valgrind --tool=callgrind
#    --instr-atstart=no` (the driver mode `manidx_bench --callgrind=OP
#    --side=lib|raw --data=N|real` counts only the pass itself), on
#    $MANUTIL_BENCH_CALLGRIND_SIZE entries (default 100000) and on the real
#    tree, up to $MANUTIL_BENCH_JOBS (default nproc) runs at a time; the
#    counts repeat exactly on a busy machine.
# 4. Whole processes: the example's lookup and searches on the tree's index,
#    start-up included, beside mandoc's whatis and apropos on a database of
#    the same pages (when mandoc is installed), one callgrind total each.
#
# Results go to $MANUTIL_BENCH_OUT (default build-bench/results/):
# timings.txt and timings.json, callgrind.OP.DATA.SIDE (open them with
# callgrind_annotate to see where the instructions go), instructions.txt and
# whole-process.txt.
# Index files are written under $TMPDIR, /dev/shm when it is writable, so
# that the disk does not take part.  The whole run takes about ten minutes
# on 8 cores.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash cmake/install-deps.sh
build=${MANUTIL_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMANUTIL_BUILD_BENCH=ON -DMANUTIL_BUILD_EXAMPLES=ON -DMANUTIL_BUILD_TESTS=OFF
jobs=${MANUTIL_BENCH_JOBS:-$(nproc)}
cmake --build "$build" -j"$jobs" --target manidx_bench
bench="$root/$build/bench/manidx_bench"
case "$build" in /*) bench="$build/bench/manidx_bench" ;; esac

out=${MANUTIL_BENCH_OUT:-$build/results}
mkdir -p "$out"
if [ -z "${TMPDIR:-}" ] && [ -w /dev/shm ]; then
  export TMPDIR=/dev/shm
fi
tree=${MANUTIL_BENCH_TREE:-/usr/share/man}
sizes=${MANUTIL_BENCH_SIZES:-10000,100000,1000000}
cg_size=${MANUTIL_BENCH_CALLGRIND_SIZE:-100000}

echo "=== timings (tree $tree, sizes $sizes)"
"$bench" --tree="$tree" --sizes="$sizes" \
  --benchmark_out="$out/timings.json" --benchmark_out_format=json \
  | tee "$out/timings.txt"

echo "=== instruction counts (callgrind, $cg_size entries and the real tree)"
ops="store lookup_all lookup_exact pattern_wildcard pattern_regex
  pattern_descriptions search_C search_UTF8 search_regex_C search_regex_UTF8
  search_names_C search_names_UTF8 sorted_walk"
datas="$cg_size"
if [ -d "$tree" ]; then datas="$datas real"; fi
run_callgrind() {
  local op=$1 data=$2 side=$3
  local base="$out/callgrind.$op.$data.$side"
  if ! valgrind --tool=callgrind --instr-atstart=no \
      --callgrind-out-file="$base" \
      "$bench" --tree="$tree" --callgrind="$op" --side="$side" --data="$data" \
      >"$base.log" 2>&1; then
    echo "callgrind $op $data $side failed; see $base.log" >&2
    return 255
  fi
}
export -f run_callgrind
export out bench tree
runs=()
for data in $datas; do
  for op in $ops; do
    for side in lib raw; do
      runs+=("$op $data $side")
    done
  done
done
printf '%s\n' "${runs[@]}" | xargs -P "$jobs" -L 1 bash -c 'run_callgrind "$@"' _

# Instructions of one pass: the "totals:" line of a callgrind output file.
totals() { sed -n 's/^totals: //p' "$1"; }
entries() { sed -n 's/.*: \([0-9]*\) entries,.*/\1/p' "$1.log"; }
{
  printf '%-22s %-8s %14s %14s %9s %9s %7s\n' operation data lib_Ir raw_Ir \
    lib/entry raw/entry ratio
  for data in $datas; do
    for op in $ops; do
      lib=$(totals "$out/callgrind.$op.$data.lib")
      raw=$(totals "$out/callgrind.$op.$data.raw")
      n=$(entries "$out/callgrind.$op.$data.lib")
      awk -v op="$op" -v d="$data" -v l="$lib" -v r="$raw" -v n="$n" 'BEGIN {
        printf "%-22s %-8s %14d %14d %9.0f %9.0f %7.3f\n", op, d, l, r, l / n,
               r / n, l / r }'
    done
  done
} | tee "$out/instructions.txt"

# Whole processes, start-up included: the example's lookups and searches on
# the index of the tree, beside mandoc's whatis and apropos on its own
# database of the same tree where mandoc is installed.  Each count is the
# callgrind total of one run, from the first instruction of the loader.
echo "=== whole processes (callgrind, tree $tree)"
if [ -d "$tree" ]; then
  cmake --build "$build" -j"$jobs" --target manidx-example
  example="$build/examples/manidx-example"
  case "$build" in /*) ;; *) example="$root/$example" ;; esac
  work=$(mktemp -d "${TMPDIR:-/tmp}/manutil-bench-XXXXXX")
  trap 'rm -rf "$work"' EXIT
  "$example" index "$tree" "$work/index.db" >/dev/null
  peer=""
  if command -v makewhatis >/dev/null && command -v mwhatis >/dev/null &&
    command -v mapropos >/dev/null; then
    mkdir "$work/mandoc" && cp -r "$tree"/man[0-9n]* "$work/mandoc"/ &&
      makewhatis -Q "$work/mandoc" 2>/dev/null && peer=yes
  fi
  whole() {
    local f="$work/cg.$RANDOM"
    valgrind --tool=callgrind --callgrind-out-file="$f" "$@" >/dev/null 2>&1 ||
      true
    totals "$f"
  }
  {
    printf '%-40s %14s %14s
' command ours mandoc
    row() {
      local what=$1 ours=$2 theirs=$3
      local t=-
      # shellcheck disable=SC2086
      [ -n "$peer" ] && t=$(whole $theirs)
      # shellcheck disable=SC2086
      printf '%-40s %14s %14s
' "$what" "$(whole "$example" $ours)" "$t"
    }
    row "lookup ls" "lookup $work/index.db ls" \
      "mwhatis -M $work/mandoc ls"
    row "search 'ls*' (names)" "search $work/index.db ls*" \
      "mapropos -M $work/mandoc Nm~^ls"
    row "search --regex '^gz' (names)" "search --regex $work/index.db ^gz" \
      "mapropos -M $work/mandoc Nm~^gz"
    row "search --descriptions 'compress*'" \
      "search --descriptions $work/index.db compress*" \
      "mapropos -M $work/mandoc Nd~compress"
  } | tee "$out/whole-process.txt"
fi
echo "results in $out"
