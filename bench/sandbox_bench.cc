// SPDX-License-Identifier: GPL-3.0-or-later
// The cost of a sandbox load beside the kernel's own cost of loading the
// same BPF programs.
//
// Each load runs in a freshly forked child, which times the load alone
// (CLOCK_MONOTONIC around it) and hands the time back through a pipe; the
// fork, the exit and the wait are outside the measured span on both sides.
// The library side calls sandbox_load or sandbox_load_permissive.  The
// kernel side is the floor: the same two programs that the library hands
// over (the terminal filter, then the strict or permissive one: those made
// at build time, which the bench compiles in too, or where the build made
// none, exported from the record's contexts once, before any timing), put
// in force with
// the same attributes (no-new-privs, then seccomp(2) with thread
// synchronisation), nothing else.  The library also enters its Landlock
// domain, which the floor does not.  Both sides run with the same number of
// other threads in the child, one iteration each in turn.
//
//   build-bench/bench/sandbox_bench [google benchmark flags]
//
// After the Google Benchmark table it prints, per filter and thread count,
// the median and best of each side over the same iterations, their ratios,
// and whether the library's median stays within 1.5 times the kernel's.
//
// Then what a program that confines its helpers pays, each against its
// goal: sandbox_init (at most 1.5 ms); a fork, a load and an exec of
// /bin/true, timed from the fork to the end of the wait, beside the same
// without the load (at most 0.4 ms more under either filter); and, in a
// confined child, the cost of calls the filters admit (getppid, which
// no rule conditions, and fcntl F_GETFD, futex FUTEX_WAKE_PRIVATE and
// ioctl TCGETS, which rules judge by their arguments), beside the same
// calls unconfined.
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <manutil/sandbox.h>
#include <pthread.h>
#include <sched.h>
#include <seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

// The programs made at build time, as the library has them.
#include "sandbox_programs.h"

namespace {

struct sandbox* the_sandbox;

// A filter as the kernel takes it.
struct Program {
  std::vector<sock_filter> code;
  sock_fprog fprog() {
    return {static_cast<unsigned short>(code.size()), code.data()};
  }
};

#if !MANUTIL_BUILT_PROGRAMS
Program export_program(scmp_filter_ctx ctx) {
  Program p;
  int fd = memfd_create("bpf", MFD_CLOEXEC);
  struct stat st;
  if (fd < 0 || seccomp_export_bpf(ctx, fd) != 0 || fstat(fd, &st) != 0) {
    fprintf(stderr, "cannot export a filter\n");
    exit(1);
  }
  p.code.resize(static_cast<size_t>(st.st_size) / sizeof(sock_filter));
  if (pread(fd, p.code.data(), static_cast<size_t>(st.st_size), 0) !=
      st.st_size)
    exit(1);
  close(fd);
  return p;
}
#endif

Program terminal_program, strict_program, permissive_program;

int64_t now_ns() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

enum class Side { library, kernel };

// Threads that have started and wait, as in a program that runs them.
std::atomic<int> started;

void* idle(void*) {
  started.fetch_add(1);
  for (;;) pause();
}

// measure() in a forked child, so that each run is a fresh process: the
// nanoseconds it returns, or -1 when the child failed (or exited itself).
template <typename F>
int64_t in_child(F&& measure) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    int64_t took = measure();
    _exit(write(p[1], &took, sizeof took) == sizeof took ? 0 : 6);
  }
  close(p[1]);
  int64_t took = -1;
  if (read(p[0], &took, sizeof took) != sizeof took) took = -1;
  close(p[0]);
  int status;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// One load in a forked child with threads other threads: its time in
// nanoseconds, or -1 when the child failed.
int64_t one_load(Side side, bool permissive, int threads) {
  return in_child([&]() -> int64_t {
    for (int i = 0; i < threads; ++i) {
      pthread_t t;
      if (pthread_create(&t, nullptr, idle, nullptr) != 0) _exit(3);
    }
    while (started.load() < threads) sched_yield();
    usleep(1000);  // into pause()
    int64_t start = now_ns(), end;
    if (side == Side::library) {
      if (permissive)
        sandbox_load_permissive(the_sandbox);
      else
        sandbox_load(the_sandbox);
      end = now_ns();
      if (prctl(PR_GET_SECCOMP) != 2) _exit(4);
    } else {
      sock_fprog terminal = terminal_program.fprog();
      sock_fprog main =
          (permissive ? permissive_program : strict_program).fprog();
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                  SECCOMP_FILTER_FLAG_TSYNC, &terminal) != 0 ||
          syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                  SECCOMP_FILTER_FLAG_TSYNC, &main) != 0)
        _exit(5);
      end = now_ns();
    }
    return end - start;
  });
}

struct Key {
  bool permissive;
  int threads;
  bool operator<(const Key& o) const {
    return permissive != o.permissive ? permissive < o.permissive
                                      : threads < o.threads;
  }
};
std::map<Key, std::vector<int64_t>> samples[2];

// Each iteration loads once on each side, in alternating order, so that
// both see the same machine; the reported time is the library's.
void BM_load(benchmark::State& state) {
  bool permissive = state.range(0) != 0;
  int threads = static_cast<int>(state.range(1));
  Key key{permissive, threads};
  bool library_first = true;
  for (auto _ : state) {
    int64_t lib = -1, kernel = -1;
    for (int i = 0; i < 2; ++i) {
      if ((i == 0) == library_first)
        lib = one_load(Side::library, permissive, threads);
      else
        kernel = one_load(Side::kernel, permissive, threads);
    }
    library_first = !library_first;
    if (lib < 0 || kernel < 0) {
      state.SkipWithError("a load failed");
      return;
    }
    samples[0][key].push_back(lib);
    samples[1][key].push_back(kernel);
    state.SetIterationTime(static_cast<double>(lib) / 1e9);
  }
}

BENCHMARK(BM_load)
    ->ArgNames({"permissive", "threads"})
    ->ArgsProduct({{0, 1}, {0, 16}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

double median(std::vector<int64_t> v) {
  if (v.empty()) return 0;  // a row filtered out of the run
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]);
}

// sandbox_init and sandbox_free in a forked child, each run a fresh
// process as in a program that confines its helpers: the time of
// sandbox_init alone.
int64_t one_init() {
  return in_child([] {
    int64_t start = now_ns();
    struct sandbox* s = sandbox_init();
    int64_t took = now_ns() - start;
    sandbox_free(s);
    return took;
  });
}

// How a forked child is confined before it execs or measures.
enum class Confine { none, strict, permissive };

void confine(Confine how) {
  if (how == Confine::strict) sandbox_load(the_sandbox);
  if (how == Confine::permissive) sandbox_load_permissive(the_sandbox);
}

// fork, load (unless none), exec /bin/true, wait: the whole span.
int64_t one_fork_exec(Confine how) {
  int64_t start = now_ns();
  pid_t pid = fork();
  if (pid == 0) {
    confine(how);
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  int64_t took = now_ns() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

std::vector<int64_t> init_samples;
std::map<Confine, std::vector<int64_t>> exec_samples;

void BM_init(benchmark::State& state) {
  for (auto _ : state) {
    int64_t took = one_init();
    if (took < 0) {
      state.SkipWithError("sandbox_init failed");
      return;
    }
    init_samples.push_back(took);
    state.SetIterationTime(static_cast<double>(took) / 1e9);
  }
}
BENCHMARK(BM_init)->UseManualTime()->Unit(benchmark::kMicrosecond)
    ->Iterations(200);

// The three ways in turn within each iteration, so that all see the same
// machine.
void BM_fork_exec(benchmark::State& state) {
  constexpr Confine kWays[] = {Confine::none, Confine::strict,
                               Confine::permissive};
  for (auto _ : state) {
    int64_t total = 0;
    for (Confine how : kWays) {
      int64_t took = one_fork_exec(how);
      if (took < 0) {
        state.SkipWithError("a confined /bin/true failed");
        return;
      }
      exec_samples[how].push_back(took);
      total += took;
    }
    state.SetIterationTime(static_cast<double>(total) / 1e9);
  }
}
BENCHMARK(BM_fork_exec)->UseManualTime()->Unit(benchmark::kMicrosecond)
    ->Iterations(400);

// Admitted calls, each timed over many repetitions in one child: the
// median over rounds of ns per call, for each call in kCalls.
constexpr const char* kCalls[] = {"getppid", "fcntl F_GETFD",
                                  "futex FUTEX_WAKE_PRIVATE", "ioctl TCGETS"};
constexpr int kCallCount = 4;
constexpr int kRounds = 21, kPerRound = 20000;

struct CallCosts {
  double ns[kCallCount];
};

void call_once(int which, int fd, int* word) {
  struct termios t;
  switch (which) {
    case 0:
      syscall(SYS_getppid);
      break;
    case 1:
      syscall(SYS_fcntl, fd, F_GETFD);
      break;
    case 2:
      syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
      break;
    case 3:
      syscall(SYS_ioctl, fd, TCGETS, &t);
      break;
  }
}

bool call_costs(Confine how, CallCosts* out) {
  int p[2];
  if (pipe(p) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    confine(how);
    // Any descriptor: TCGETS fails with ENOTTY on a pipe after the
    // filter has judged it, which is the part measured.
    int fd = p[1];
    int word = 0;
    CallCosts costs;
    for (int which = 0; which < kCallCount; ++which) {
      std::vector<int64_t> rounds;
      for (int r = 0; r < kRounds; ++r) {
        int64_t start = now_ns();
        for (int i = 0; i < kPerRound; ++i) call_once(which, fd, &word);
        rounds.push_back(now_ns() - start);
      }
      costs.ns[which] = median(rounds) / kPerRound;
    }
    _exit(write(p[1], &costs, sizeof costs) == sizeof costs ? 0 : 6);
  }
  close(p[1]);
  bool ok = read(p[0], out, sizeof *out) == sizeof *out;
  close(p[0]);
  int status;
  waitpid(pid, &status, 0);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The sandbox and the programs are made once, before any timing.
  setenv("MAN_DISABLE_SECCOMP", "", 1);
  the_sandbox = sandbox_init();
#if MANUTIL_BUILT_PROGRAMS
  terminal_program.code.assign(std::begin(kBuiltTerminal),
                               std::end(kBuiltTerminal));
  strict_program.code.assign(std::begin(kBuiltStrict), std::end(kBuiltStrict));
  permissive_program.code.assign(std::begin(kBuiltPermissive),
                                 std::end(kBuiltPermissive));
#else
  terminal_program = export_program(the_sandbox->terminal_ctx);
  strict_program = export_program(the_sandbox->ctx);
  permissive_program = export_program(the_sandbox->permissive_ctx);
#endif
  printf("programs: terminal %zu, strict %zu, permissive %zu instructions\n",
         terminal_program.code.size(), strict_program.code.size(),
         permissive_program.code.size());

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("\n%-10s %7s %12s %12s %12s %12s %7s %7s  %s\n", "filter",
         "threads", "lib med us", "kernel med", "lib best", "kernel best",
         "ratio", "best", "at most 1.5x");
  for (const auto& [key, lib] : samples[0]) {
    const std::vector<int64_t>& kernel = samples[1][key];
    double lm = median(lib) / 1e3, km = median(kernel) / 1e3;
    double lb = *std::min_element(lib.begin(), lib.end()) / 1e3;
    double kb = *std::min_element(kernel.begin(), kernel.end()) / 1e3;
    printf("%-10s %7d %12.1f %12.1f %12.1f %12.1f %7.2f %7.2f  %s\n",
           key.permissive ? "permissive" : "strict", key.threads, lm, km, lb,
           kb, lm / km, lb / kb, lm / km <= 1.5 ? "held" : "missed");
  }

  double init_us = median(init_samples) / 1e3;
  if (!init_samples.empty())
    printf("\nsandbox_init: median %.0f us, best %.0f us (goal at most "
           "1500: %s)\n",
           init_us,
           *std::min_element(init_samples.begin(), init_samples.end()) / 1e3,
           init_us <= 1500 ? "held" : "missed");

  double bare = median(exec_samples[Confine::none]) / 1e3;
  printf("\nfork+exec of /bin/true, median us: unconfined %.0f\n", bare);
  for (Confine how : {Confine::strict, Confine::permissive}) {
    double us = median(exec_samples[how]) / 1e3;
    printf("  %-10s %6.0f, %+5.0f (goal at most +400: %s)\n",
           how == Confine::strict ? "strict" : "permissive", us, us - bare,
           us - bare <= 400 ? "held" : "missed");
  }

  printf("\nadmitted calls, ns per call (median of %d rounds of %d):\n",
         kRounds, kPerRound);
  CallCosts costs[3];
  const char* names[3] = {"unconfined", "strict", "permissive"};
  for (int how = 0; how < 3; ++how)
    if (!call_costs(static_cast<Confine>(how), &costs[how])) {
      fprintf(stderr, "a confined child failed to measure\n");
      return 1;
    }
  printf("  %-26s %12s %12s %12s\n", "call", names[0], names[1], names[2]);
  for (int which = 0; which < kCallCount; ++which)
    printf("  %-26s %12.1f %12.1f %12.1f\n", kCalls[which],
           costs[0].ns[which], costs[1].ns[which], costs[2].ns[which]);
  sandbox_free(the_sandbox);
  return 0;
}
