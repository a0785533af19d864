// SPDX-License-Identifier: GPL-3.0-or-later
// remove_directory on a tree of N directories that must stay, each holding
// a FIFO (what a cleanup meets when a program left pipes behind): every
// directory is gone past once, so the time grows with N, not with N * N.
// Rows: remove/dirs:N; the tree is made again, untimed, for each iteration
// under $TMPDIR.
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <benchmark/benchmark.h>
#include <errno.h>
#include <manutil/misc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

void remove_kept_dirs(benchmark::State& state) {
  const long dirs = state.range(0);
  const char* tmp = getenv("TMPDIR");
  const std::string top = std::string(tmp && *tmp ? tmp : "/tmp") +
                          "/remove-bench-" + std::to_string(getpid());
  for (auto _ : state) {
    state.PauseTiming();
    if (mkdir(top.c_str(), 0755) != 0 && errno != EEXIST) {
      state.SkipWithError("cannot make the tree");
      break;
    }
    for (long i = 0; i < dirs; ++i) {
      std::string sub = top + "/d" + std::to_string(i);
      mkdir(sub.c_str(), 0755);
      mkfifo((sub + "/fifo").c_str(), 0600);
    }
    state.ResumeTiming();
    // Everything stays: the FIFOs, so their directories, so the top.
    if (remove_directory(top.c_str(), 1) != -1 || errno != ENOTEMPTY) {
      state.SkipWithError("the tree did not stay");
      break;
    }
    state.PauseTiming();
    for (long i = 0; i < dirs; ++i) {
      std::string sub = top + "/d" + std::to_string(i);
      unlink((sub + "/fifo").c_str());
      rmdir(sub.c_str());
    }
    rmdir(top.c_str());
    state.ResumeTiming();
  }
  // Seconds per directory, shown in microseconds: flat across the rows
  // when the removal is linear.
  state.counters["per_dir_us"] =
      benchmark::Counter(static_cast<double>(dirs) / 1e6,
                         benchmark::Counter::kIsIterationInvariantRate |
                             benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(remove_kept_dirs)
    ->Name("remove/dirs")
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
