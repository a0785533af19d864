#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Build the libFuzzer targets of fuzz/ and run each for SECONDS (default 30)
# from a copy of its seed corpus fuzz/corpus/<target>/:
#
#   bash cmake/fuzz.sh [SECONDS]
#
# The build (clang, AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer's
# coverage) lives in build-fuzz/.  The targets run side by side, each in one
# process.  Exits non-zero when any target reports a finding; the input that
# caused it is kept as build-fuzz/findings/<target>-crash-... (or leak-,
# timeout-, oom-), and the target's log is printed.  Turn a finding into a
# regular test case before fixing it.
#
# To reproduce a finding:  build-fuzz/fuzz/<target> <file>
set -uo pipefail
secs=${1:-30}
# libFuzzer reads a duration that is no number as 0, which means no limit:
# a typo would run the targets for ever.
case $secs in
  '' | *[!0-9]* | 0)
    echo "fuzz: '$secs' is not a number of seconds (1 or more)" >&2
    exit 2
    ;;
esac
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
jobs=$(nproc)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMANUTIL_BUILD_FUZZ=ON -DMANUTIL_BUILD_TESTS=OFF \
  -DMANUTIL_BUILD_EXAMPLES=OFF -DMANUTIL_SANITIZE=address,undefined ||
  exit 1
cmake --build "$build" -j"$jobs" --target fuzz_targets || exit 1

targets=$(cd "$root/fuzz" && ls ./*_fuzzer.cc | sed 's|^\./||; s|\.cc$||')
findings="$build/findings"
runs="$build/runs"
mkdir -p "$findings"
rm -rf "$runs"
mkdir -p "$runs"

# Per target: the longest input worth trying (the harness logs every
# allocation of one call in fixed storage; bigger inputs only slow the run).
max_len() {
  case $1 in
    index_fuzzer) echo 2048 ;;
    namesection_fuzzer) echo 4096 ;;  # room for a pod2man preamble
    *) echo 1024 ;;
  esac
}

declare -A pids
for t in $targets; do
  corpus="$runs/$t-corpus"
  mkdir -p "$corpus"
  if [ -d "$root/fuzz/corpus/$t" ]; then
    cp "$root/fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null
  fi
  # The harness does its own leak checking (it must tell the memory of a
  # call ended by a fatal report from a leak), so libFuzzer's is off.
  ( cd "$runs" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/$t" -max_total_time="$secs" -timeout=20 -rss_limit_mb=2048 \
      -max_len="$(max_len "$t")" -detect_leaks=0 -print_final_stats=1 \
      -artifact_prefix="$findings/$t-" "$corpus" ) >"$runs/$t.log" 2>&1 &
  pids[$t]=$!
done

status=0
for t in $targets; do
  if wait "${pids[$t]}"; then
    echo "fuzz: $t: clean ($(grep -E '^stat::number_of_executed_units' \
      "$runs/$t.log" | awk '{print $2}') runs in ${secs} s)"
  else
    echo "fuzz: $t: FINDING"
    tail -n 80 "$runs/$t.log"
    status=1
  fi
done
exit $status
