#!/bin/bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Build and run the whole test suite, from a fresh Debian machine on:
#   1. install the missing Debian packages (cmake/install-deps.sh);
#   2. the native build and its tests (build/, or $MANUTIL_BUILD_DIR as
#      for cmake/main-job.sh);
#   3. the same suite built with AddressSanitizer, LeakSanitizer and
#      UndefinedBehaviorSanitizer (build-asan/);
#   4. each fuzz target for a while from its corpus (build-fuzz/);
#   5. the arm64 cross build, its tests run under qemu-aarch64;
#   6. Debian 12's own kernels, amd64 (as Debian boots it, without Landlock,
#      with the x32 ABI) and arm64, booted under qemu-system with the
#      kernel-facing tests run inside (cmake/test-kernels.sh).
# The native stage and each kernel of the last one print the kernel, its
# Landlock ABI and the path the sandbox's load took (kernel_probe).
# Stages can be left out for a quick local run:
#   MANUTIL_STAGES="native asan" bash cmake/test-all.sh
# Exits non-zero when any stage fails; ends with a line
# "total: N passed, N failed"; after a failure, the line before it names
# the folder where each stage's log is kept.  A word of MANUTIL_STAGES
# that names no stage is a usage error (status 2), found before anything
# runs.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
known="native asan fuzz aarch64 kernels"
stages=${MANUTIL_STAGES:-$known}
for s in $stages; do
  case " $known " in
    *" $s "*) ;;
    *)
      echo "test-all: unknown stage '$s' (stages: $known)" >&2
      exit 2
      ;;
  esac
done
jobs=$(nproc)
# gnulib's make, run by CMake at configure time, takes its job count from
# the same setting as the build.
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}"

case " $stages " in
  *" kernels "*) bash cmake/install-deps.sh kernels || exit 1 ;;
  *" aarch64 "*) bash cmake/install-deps.sh aarch64 || exit 1 ;;
  *) bash cmake/install-deps.sh || exit 1 ;;
esac

passed=0
failed=0
status=0
logdir=$(mktemp -d "${TMPDIR:-/tmp}/manutil-ci-XXXXXX") || exit 1
# Kept after a failure, for the user to read; removed when all went well.
trap '[ "$status" -eq 0 ] && rm -rf "$logdir"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Add the counts of a ctest log to the totals.
count_ctest() {
  local line p t
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -1)
  if [ -z "$line" ]; then
    failed=$((failed + 1))
    return
  fi
  t=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  p=$(sed -E 's/.*, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + t - p))
  failed=$((failed + p))
}

run_stage() {
  local name=$1 began
  shift
  echo "=== $name"
  began=$(date +%s)
  if "$@" 2>&1 | tee "$logdir/$name.log"; then
    echo "=== $name: ok ($(($(date +%s) - began)) s)"
    return 0
  fi
  echo "=== $name: FAILED ($(($(date +%s) - began)) s)"
  status=1
  return 1
}

# The benchmarks are built (not run) so that a change of the interfaces
# they call cannot leave them broken unnoticed.  The folder is the main
# job's, whose libraries and example are reused; the tests are switched
# back on, since the main job leaves them out.
# The host's kernel, its Landlock ABI and the sandbox's load path are
# printed after the tests, whatever their outcome.
native() {
  local build=${MANUTIL_BUILD_DIR:-build}
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMANUTIL_BUILD_BENCH=ON \
    -DMANUTIL_BUILD_TESTS=ON &&
    cmake --build "$build" -j"$jobs" || return 1
  local rc=0
  ctest --test-dir "$build" --output-on-failure -j"$jobs" || rc=1
  echo "--- the host's kernel"
  "$build"/tests/kernels/kernel_probe || rc=1
  return "$rc"
}

asan() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug \
    -DMANUTIL_SANITIZE=address,undefined &&
    cmake --build build-asan -j"$jobs" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --test-dir build-asan --output-on-failure -j"$jobs"
}

fuzz() {
  bash cmake/fuzz.sh "${MANUTIL_FUZZ_SECONDS:-30}"
}

aarch64() {
  bash cmake/test-aarch64.sh
}

kernels() {
  bash cmake/test-kernels.sh
}

for s in $stages; do
  run_stage "$s" "$s"
  ok=$?
  before=$failed
  if grep -qE 'tests? failed out of' "$logdir/$s.log"; then
    count_ctest "$logdir/$s.log"
  fi
  # A stage that failed outside its tests (a build, a fuzzer) counts too.
  if [ $ok -ne 0 ] && [ "$failed" -eq "$before" ]; then
    failed=$((failed + 1))
  fi
done

[ "$failed" -eq 0 ] || status=1
[ "$status" -eq 0 ] || echo "test-all: the stages' logs are kept in $logdir"
echo "total: $passed passed, $failed failed"
exit $status
