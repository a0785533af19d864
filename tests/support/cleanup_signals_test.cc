// SPDX-License-Identifier: GPL-3.0-or-later
// Fatal signals while the cleanup stack changes.  A child keeps pushing and
// popping actions that remove its temporary directories (and, now and then,
// actions that are not signal-safe) and receives SIGINT, SIGTERM or SIGHUP
// at a random moment.  It must die by that signal, each signal-safe action
// on the stack at that moment must have run exactly once, newest first, no
// other action may have run, and no directory may be left behind.
#include <config.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <manutil/cleanup.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <filesystem>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

constexpr int kSlots = 20000;
constexpr int kRunsPerSignal = 25;

// What the parent learns from the child, in memory they share.  The
// actions write to it from the signal handler, so everything they touch is
// fixed storage and lock-free atomics.
enum State : int { unused, pushing, pushed, popping, popped };

struct Slot {
  std::atomic<int> state;
  std::atomic<int> runs;
  std::atomic<long> run_order;  // when it ran, among all actions
  long push_order;              // when it was pushed
  bool sigsafe;
  char dir[200];
  char file[220];
};

struct Shared {
  std::atomic<int> ready;
  std::atomic<long> clock;
  std::atomic<int> used;
  Slot slots[kSlots];
};

Shared* shared;

// The signal-safe action: remove the directory and the file in it.
void remove_tempdir(void* arg) {
  Slot* s = static_cast<Slot*>(arg);
  unlink(s->file);
  rmdir(s->dir);
  s->run_order = shared->clock.fetch_add(1);
  s->runs.fetch_add(1);
}

// An action that is not signal-safe: must never run from the handler.
void note_run(void* arg) {
  Slot* s = static_cast<Slot*>(arg);
  s->run_order = shared->clock.fetch_add(1);
  s->runs.fetch_add(1);
}

// The child: random pushes and pops, forever, until a signal ends it.  The
// directory is made only after its removal is on the stack, and removed
// before its action is popped, so that no moment leaves it unaccounted for.
[[noreturn]] void churn(const std::string& parent, unsigned seed) {
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  std::mt19937 rng(seed);
  std::vector<int> live;
  shared->ready = 1;
  for (int next = 0;;) {
    bool push = live.empty() || (live.size() < 12 && rng() % 2 == 0);
    if (push && next < kSlots) {
      Slot& s = shared->slots[next];
      s.sigsafe = rng() % 5 != 0;
      std::string dir = parent + "/d" + std::to_string(next);
      snprintf(s.dir, sizeof s.dir, "%s", dir.c_str());
      snprintf(s.file, sizeof s.file, "%s/file", dir.c_str());
      s.push_order = shared->clock.fetch_add(1);
      shared->used = next + 1;
      s.state = pushing;
      push_cleanup(s.sigsafe ? remove_tempdir : note_run, &s, s.sigsafe);
      s.state = pushed;
      if (s.sigsafe && mkdir(s.dir, 0700) == 0) {
        int fd = open(s.file, O_CREAT | O_WRONLY, 0600);
        if (fd >= 0) close(fd);
      }
      live.push_back(next++);
    } else if (!live.empty()) {
      size_t at = rng() % live.size();
      Slot& s = shared->slots[live[at]];
      live.erase(live.begin() + static_cast<long>(at));
      if (s.sigsafe) {
        unlink(s.file);
        rmdir(s.dir);
      }
      s.state = popping;
      pop_cleanup(s.sigsafe ? remove_tempdir : note_run, &s);
      s.state = popped;
    } else {
      pause();  // out of slots: wait for the signal with nothing on the stack
    }
  }
}

void spin_us(long us) {
  struct timespec t0, t;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  do {
    clock_gettime(CLOCK_MONOTONIC, &t);
  } while ((t.tv_sec - t0.tv_sec) * 1000000 + (t.tv_nsec - t0.tv_nsec) / 1000 <
           us);
}

struct Outcome {
  int runs = 0, actions_on_stack = 0, actions_run = 0, in_flight = 0;
};

class cleanup : public testing::Test {
 protected:
  void SetUp() override {
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    shared = static_cast<Shared*>(p);
  }
  void TearDown() override { munmap(shared, sizeof(Shared)); }

  // One child, ended by the signals sent after delay_us, one after another
  // gap_us apart when there are several.
  void run(const std::vector<int>& signals, long delay_us, unsigned seed,
           Outcome& out, long gap_us = 0) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    new (shared) Shared{};
    testutil::TempDir parent("cleanup-signals");
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) churn(parent.path(), seed);
    // A child that died before it was ready would leave the flag unset for
    // ever: it is reaped here and ends the run.
    int early = 0;
    bool died = false;
    testutil::wait_until(
        [&] {
          if (shared->ready) return true;
          died = died || waitpid(pid, &early, WNOHANG) == pid;
          return died;
        },
        30, "the child to fill its cleanup stack");
    if (!shared->ready) {
      if (!died) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      FAIL() << "the child never got ready"
             << (died ? ", wait status " + std::to_string(early) : "");
    }
    struct timespec d = {delay_us / 1000000, (delay_us % 1000000) * 1000};
    nanosleep(&d, nullptr);
    for (size_t i = 0; i < signals.size(); ++i) {
      if (i > 0) spin_us(gap_us);
      kill(pid, signals[i]);
    }
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; ++waited) {
      if (waited == 10000) {  // 10 s
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the child did not die by its signal";
      }
      usleep(1000);
    }
    ++out.runs;
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    if (signals.size() == 1) {
      EXPECT_EQ(WTERMSIG(status), signals[0]);
    } else {
      EXPECT_NE(std::find(signals.begin(), signals.end(), WTERMSIG(status)),
                signals.end())
          << "killed by " << WTERMSIG(status);
    }

    // The actions: every signal-safe one on the stack ran once, newest
    // first; one being pushed or popped ran at most once; none other ran.
    std::map<long, long> ran;  // run order -> push order
    for (int i = 0; i < shared->used; ++i) {
      const Slot& s = shared->slots[i];
      SCOPED_TRACE("action " + std::to_string(i));
      int runs = s.runs;
      if (runs) {
        ran[s.run_order] = s.push_order;
        ++out.actions_run;
      }
      if (!s.sigsafe) {
        EXPECT_EQ(runs, 0) << "an action that is not signal-safe ran";
      } else if (s.state == pushed) {
        ++out.actions_on_stack;
        EXPECT_EQ(runs, 1);
      } else if (s.state == pushing || s.state == popping) {
        ++out.in_flight;
        EXPECT_LE(runs, 1);
      } else {
        EXPECT_EQ(runs, 0) << "a popped action ran";
      }
    }
    long last_push = -1;
    bool first = true;
    for (const auto& [run_order, push_order] : ran) {
      if (!first) {
        EXPECT_LT(push_order, last_push) << "not newest first";
      }
      first = false;
      last_push = push_order;
    }
    // Nothing is left in the parent directory.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(parent.path()))
      left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
  }
};

TEST_F(cleanup, each_signal_at_random_moments) {
  std::mt19937 rng(42);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Outcome out;
    for (int i = 0; i < kRunsPerSignal; ++i)
      run({sig}, static_cast<long>(rng() % 20000), rng(), out);
    printf(
        "%s: %d runs, %d actions on the stack ran once, %d pushed or "
        "popped as the signal came\n",
        strsignal(sig), out.runs, out.actions_on_stack, out.in_flight);
    EXPECT_GT(out.actions_on_stack, 0);
  }
}

// All three signals in quick succession: the handler of the first may be
// interrupted by the next, which must not run the actions a second time
// (with the other two signals left unblocked in the handler, it did).
TEST_F(cleanup, second_signal_during_the_handler_reruns_no_action) {
  std::mt19937 rng(43);
  Outcome out;
  for (int i = 0; i < kRunsPerSignal; ++i)
    run({SIGTERM, SIGINT, SIGHUP}, static_cast<long>(rng() % 20000), rng(), out,
        static_cast<long>(rng() % 200));
  printf("%d runs, %d actions on the stack\n", out.runs, out.actions_on_stack);
}

// Fatal signals while the exit-time cleanup runs, at chosen points: an
// action that is not signal-safe sends the signal itself.  Only what has
// not run yet may run in the handler.  The example's shape is among the
// cases: free(buf) pushed before an action that reads buf, so that the
// reading action runs first at exit and must never run again after the
// free (ASan reported a use after free in the handler).
char* shared_text;
void print_text(void* arg) {
  const char* text = *static_cast<char**>(arg);
  if (write(1, text, strlen(text)) < 0) _exit(99);
}
void print_label(void* arg) {
  const char* text = static_cast<const char*>(arg);
  if (write(1, text, strlen(text)) < 0) _exit(99);
}
void free_text(void* arg) {
  char** p = static_cast<char**>(arg);
  free(*p);
}
void raise_term(void*) { kill(getpid(), SIGTERM); }
// The signal arrives in the middle of this action, which must still finish
// (cut short, a removal would leave half a directory).
void raise_term_then_finish(void*) {
  kill(getpid(), SIGTERM);
  if (write(1, "finished ", 9) < 0) _exit(99);
}

TEST_F(cleanup, signal_during_exit_time_cleanup_runs_each_action_once) {
  char one[] = "1", two[] = "2", three[] = "3", four[] = "4";
  struct Case {
    const char* name;
    std::function<void()> push;
    const char* out;  // what the actions print, in order
  };
  const Case cases[] = {
      {"signal after two of four actions",
       [&] {
         push_cleanup(print_label, one, 1);
         push_cleanup(print_label, two, 1);
         push_cleanup(raise_term, nullptr, 0);
         push_cleanup(print_label, three, 1);
         push_cleanup(print_label, four, 1);
       },
       "4321"},
      {"signal after the last action",
       [&] {
         push_cleanup(raise_term, nullptr, 0);
         push_cleanup(print_label, one, 1);
         push_cleanup(print_label, two, 1);
       },
       "21"},
      {"the action the signal interrupts is finished first",
       [&] {
         push_cleanup(print_label, one, 1);
         push_cleanup(raise_term_then_finish, nullptr, 0);
         push_cleanup(print_label, two, 1);
       },
       "2finished 1"},
      {"a freed argument is never read again",
       [&] {
         push_cleanup(raise_term, nullptr, 0);
         push_cleanup(free_text, &shared_text, 0);
         push_cleanup(print_text, &shared_text, 1);
       },
       "text read once\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testutil::run_in_child([&] {
      shared_text = strdup("text read once\n");
      c.push();
    });
    EXPECT_TRUE(r.signaled() && r.term_signal() == SIGTERM) << r.describe();
    EXPECT_EQ(r.out, c.out) << r.describe();
  }
}

// A process with several threads gets SIGTERM after SIGTERM.  The first
// runs the signal-safe action; every later one, whichever thread takes it,
// must wait for the process to die instead of starting the action again
// (it started once per thread, concurrently, before).  The action holds
// until the parent has sent its storm, so that the signals arrive while it
// runs.
struct StormShared {
  std::atomic<int> ready;
  std::atomic<int> started;  // times the action was entered
  std::atomic<int> storm_sent;
};
StormShared* storm;

void slow_action(void*) {
  storm->started.fetch_add(1);
  while (!storm->storm_sent.load()) {
    struct timespec d = {0, 1000000};
    nanosleep(&d, nullptr);
  }
}

TEST_F(cleanup, signal_storm_against_a_threaded_process_runs_the_action_once) {
  void* p = mmap(nullptr, sizeof(StormShared), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  storm = new (p) StormShared{};
  constexpr int kThreads = 4;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    push_cleanup(slow_action, nullptr, 1);
    for (int i = 0; i < kThreads; ++i)
      std::thread([] {
        for (;;) pause();
      }).detach();
    storm->ready = 1;
    for (;;) pause();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool late = false;
  while (!storm->ready && !(late = std::chrono::steady_clock::now() > deadline))
    sched_yield();
  kill(pid, SIGTERM);
  while (!storm->started && !(late = std::chrono::steady_clock::now() > deadline))
    sched_yield();
  // Every signal sent while the action runs lands in some thread that has
  // not blocked it.
  for (int i = 0; i < 200 && !late; ++i) {
    kill(pid, SIGTERM);
    struct timespec d = {0, 100000};
    nanosleep(&d, nullptr);
  }
  storm->storm_sent = 1;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      late = true;
      break;
    }
    usleep(1000);
  }
  EXPECT_FALSE(late) << "the child did not get going or did not die";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
      << "status " << status;
  EXPECT_EQ(storm->started.load(), 1);
  munmap(p, sizeof(StormShared));
}

// A forked child inherits the stack but not the resources: its exit() or
// its death by a signal must leave its parent's actions alone, while the
// actions it pushes itself run in it.
TEST_F(cleanup, actions_run_only_in_the_process_that_pushed_them) {
  testutil::TempDir dir("cleanup-fork");
  const std::string parent_dir = dir.file("parent");
  struct Case {
    const char* name;
    bool by_signal;
  };
  for (const Case& c : {Case{"child exits", false}, Case{"child killed", true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir(parent_dir.c_str(), 0700), 0);
    auto r = testutil::run_in_child([&] {
      static std::string path;
      path = parent_dir;
      push_cleanup([](void* a) { rmdir(static_cast<const char*>(a)); },
                   const_cast<char*>(path.c_str()), 1);
      push_cleanup(print_label, const_cast<char*>("parent action\n"), 1);
      fflush(stdout);
      pid_t child = fork();
      if (child == 0) {
        push_cleanup(print_label, const_cast<char*>("child action\n"), 1);
        if (c.by_signal) raise(SIGTERM);
        exit(0);
      }
      int status = 0;
      waitpid(child, &status, 0);
      struct stat st;
      printf("child %s, directory %s\n",
             WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exited",
             stat(path.c_str(), &st) == 0 ? "kept" : "removed");
      fflush(stdout);
    });
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, std::string("child action\nchild ") +
                         (c.by_signal ? strsignal(SIGTERM) : "exited") +
                         ", directory kept\nparent action\n");
    struct stat st;
    EXPECT_NE(stat(parent_dir.c_str(), &st), 0) << "the parent's exit removes it";
    rmdir(parent_dir.c_str());
  }
}

}  // namespace
