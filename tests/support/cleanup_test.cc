// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <manutil/cleanup.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testutil.h"

// Fault injection for the calls the cleanup stack makes.  Every call passes
// through until a test arms a failure.
namespace {

// The tests set these switches inside a run_in_child body, so an armed failure ends with that
// child and the next test starts with none armed.
bool fail_atexit = false;
// Counts refused registrations too, because the wrapper increments it before it looks at
// fail_atexit.
int atexit_calls = 0;

// Which kind of sigaction call to refuse, told apart by its arguments: read passes no new action,
// install sets something other than SIG_DFL, reset sets SIG_DFL.
enum class SigFail { none, read, install, reset };
SigFail sigaction_failure = SigFail::none;
// Zero is no signal number, so no real call matches until a test sets this.
int sigaction_failure_signo = 0;
bool fail_unblock = false;

}  // namespace

extern "C" int __real_atexit(void (*fn)(void));
// The linker's --wrap option sends calls to atexit here and keeps the C library's function
// reachable as __real_atexit. The other two pairs below work the same way.
extern "C" int __wrap_atexit(void (*fn)(void)) {
  ++atexit_calls;
  if (fail_atexit) return -1;
  return __real_atexit(fn);
}

extern "C" int __real_sigaction(int, const struct sigaction*,
                                struct sigaction*);
// A failure needs both the chosen signal and the chosen kind of call. Calls for the other signals
// go through, which lets a test break the trapping halfway.
extern "C" int __wrap_sigaction(int signo, const struct sigaction* act,
                                struct sigaction* old) {
  if (signo == sigaction_failure_signo) {
    bool fail = false;
    switch (sigaction_failure) {
      case SigFail::none:
        break;
      case SigFail::read:
        fail = act == nullptr;
        break;
      case SigFail::install:
        // The test for a null act comes first because a call that just reads the current action
        // has no handler to look at.
        fail = act && act->sa_handler != SIG_DFL;
        break;
      case SigFail::reset:
        fail = act && act->sa_handler == SIG_DFL;
        break;
    }
    if (fail) {
      errno = EINVAL;
      return -1;
    }
  }
  return __real_sigaction(signo, act, old);
}

extern "C" int __real_sigprocmask(int, const sigset_t*, sigset_t*);
extern "C" int __wrap_sigprocmask(int how, const sigset_t* set, sigset_t* old) {
  // Blocking, and restoring a mask with SIG_SETMASK, still work while this is armed; just the
  // SIG_UNBLOCK step fails.
  if (fail_unblock && how == SIG_UNBLOCK) {
    errno = EINVAL;
    return -1;
  }
  return __real_sigprocmask(how, set, old);
}

namespace {

using testutil::ChildEnd;
using testutil::run_in_child;

// traps() compares its count with the literal 3, so that number has to change together with this
// list.
const int fatal_signals[] = {SIGHUP, SIGINT, SIGTERM};

// Async-signal-safe actions that leave a trace on standard output.
void say(void* arg) {
  // write() bypasses the stdio buffers, so the text appears in the order the actions ran and
  // survives a death by signal. Exit code 99 marks a failed write.
  const char* text = static_cast<const char*>(arg);
  if (write(1, text, strlen(text)) < 0) _exit(99);
}
// A second function for the pop that names a pushed argument with the wrong function. The "!"
// would show in the output if it ever ran.
void shout(void* arg) {
  std::string text = std::string("!") + static_cast<const char*>(arg);
  if (write(1, text.data(), text.size()) < 0) _exit(99);
}

// Arrays rather than literals, so that they convert to void* without a cast. Z is popped but never
// pushed.
char A[] = "A", B[] = "B", C[] = "C", Z[] = "Z";

// Asks the C library directly, so an armed read failure can't distort what the checks see.
struct sigaction action_of(int signo) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  __real_sigaction(signo, nullptr, &sa);
  return sa;
}

// The three signals are trapped when each has the same handler of the
// module's own, none when each has the default action again.
enum class Traps { all, none, mixed };
// The SIGHUP handler is the reference for the other two. If SIGHUP has the default action, nothing
// can count as trapped; with own_handler on SIGINT alone the count is then 0, but not every action
// is the default, which gives mixed.
Traps traps() {
  int trapped = 0;
  sighandler_t handler = action_of(SIGHUP).sa_handler;
  for (int signo : fatal_signals) {
    sighandler_t h = action_of(signo).sa_handler;
    if (h != SIG_DFL && h != SIG_IGN && h == handler) ++trapped;
  }
  bool all_default = true;
  for (int signo : fatal_signals)
    if (action_of(signo).sa_handler != SIG_DFL) all_default = false;
  if (trapped == 3) return Traps::all;
  return all_default ? Traps::none : Traps::mixed;
}
// The child prints this name and the parent compares it with the expected one, so a mismatch is
// readable in the test output.
const char* traps_name(Traps t) {
  return t == Traps::all ? "all" : t == Traps::none ? "none" : "mixed";
}

// One step of a scenario.
struct Op {
  // The last two kinds call do_cleanups_sigsafe with 0 and with 1.
  enum Kind {
    push,
    pop,
    pop_other_fun,
    pop_all,
    run_all,
    sigsafe_all,
    sigsafe_only
  } kind;
  // Stays null for the kinds that work on the whole stack; the defaults let the table leave it
  // out.
  char* arg = nullptr;
  int sigsafe = 0;
};

struct Scenario {
  const char* name;
  std::vector<Op> ops;
  const char* output;  // everything written, the exit-time run included
  Traps traps_after;   // checked before the process exits
};

// The expected output joins what the steps print with what the exit-time run prints. With A, B and
// C pushed and just B signal-safe, do_cleanups_sigsafe(1) prints B and keeps the stack, then exit
// prints CBA: "BCBA". For the pair pushed twice, A B A less the upper A gives "BA"; removing the
// lower one would give "AB".
TEST(cleanup, stack_operations) {
  const Scenario scenarios[] = {
      {"exit runs every action newest first",
       {{Op::push, A, 1}, {Op::push, B, 0}, {Op::push, C, 1}},
       "CBA",
       Traps::all},
      {"one pop of a pair pushed twice removes the upper slot",
       {{Op::push, A, 0}, {Op::push, B, 0}, {Op::push, A, 0}, {Op::pop, A}},
       "BA",
       Traps::all},
      {"popping the lower slot keeps the upper one and the traps",
       {{Op::push, A, 1}, {Op::push, B, 1}, {Op::pop, A}},
       "B",
       Traps::all},
      {"popping a pair that is not there changes nothing",
       {{Op::push, A, 1}, {Op::pop, Z}, {Op::pop_other_fun, A}},
       "A",
       Traps::all},
      {"popping the last slot untraps the signals",
       {{Op::push, A, 1}, {Op::push, B, 1}, {Op::pop, B}, {Op::pop, A}},
       "",
       Traps::none},
      {"pop_all_cleanups forgets every action",
       {{Op::push, A, 1}, {Op::push, B, 0}, {Op::pop_all}},
       "",
       Traps::none},
      {"pushing after pop_all_cleanups reuses the stack",
       {{Op::push, A, 1}, {Op::pop_all}, {Op::push, B, 0}, {Op::push, C, 1}},
       "CB",
       Traps::all},
      {"do_cleanups runs once and keeps the traps",
       {{Op::push, A, 1}, {Op::push, B, 0}, {Op::run_all}},
       "BA",
       Traps::all},
      {"pushing after do_cleanups starts a new stack",
       {{Op::push, A, 1}, {Op::run_all}, {Op::push, B, 0}, {Op::push, C, 1}},
       "ACB",
       Traps::all},
      {"a pop on the emptied stack leaves the traps",
       {{Op::push, A, 1}, {Op::run_all}, {Op::pop, A}},
       "A",
       Traps::all},
      {"do_cleanups_sigsafe(0) runs every action and keeps them",
       {{Op::push, A, 0}, {Op::push, B, 1}, {Op::sigsafe_all}},
       "BABA",
       Traps::all},
      {"do_cleanups_sigsafe(1) runs the signal-safe actions only",
       {{Op::push, A, 0},
        {Op::push, B, 1},
        {Op::push, C, 0},
        {Op::sigsafe_only}},
       "BCBA",
       Traps::all},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // The stack, the signal actions and the exit registration belong to the process, so each
    // scenario gets a child of its own.
    auto r = run_in_child(
        [&] {
          for (const Op& op : s.ops) {
            switch (op.kind) {
              case Op::push:
                if (push_cleanup(say, op.arg, op.sigsafe) != 0) _exit(90);
                break;
              case Op::pop:
                pop_cleanup(say, op.arg);
                break;
              case Op::pop_other_fun:
                pop_cleanup(shout, op.arg);
                break;
              case Op::pop_all:
                pop_all_cleanups();
                break;
              case Op::run_all:
                do_cleanups();
                break;
              case Op::sigsafe_all:
                do_cleanups_sigsafe(0);
                break;
              case Op::sigsafe_only:
                do_cleanups_sigsafe(1);
                break;
            }
          }
          // Goes to standard error to keep standard output for the actions, and is taken here
          // because the exit-time run has not happened yet.
          fprintf(stderr, "%s", traps_name(traps()));
        },
        ChildEnd::exit);
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, s.output);
    EXPECT_EQ(r.err, traps_name(s.traps_after));
  }
}

TEST(cleanup, fatal_signal_runs_only_signal_safe_actions_and_kills) {
  for (int signo : fatal_signals) {
    SCOPED_TRACE(strsignal(signo));
    auto r = run_in_child([signo] {
      push_cleanup(say, A, 1);
      push_cleanup(say, B, 0);
      push_cleanup(say, C, 1);
      // A signal a single-threaded process sends itself, if not blocked, is delivered before
      // kill() returns, so the line after it runs just when the process survived.
      kill(getpid(), signo);
      _exit(0);  // reached only when the signal did not kill
    });
    ASSERT_TRUE(r.signaled()) << r.describe();
    EXPECT_EQ(r.term_signal(), signo);
    // Newest first is C, B, A, and B is left out because it was pushed as not signal-safe.
    EXPECT_EQ(r.out, "CA");
  }
}

TEST(cleanup, signal_with_empty_stack_is_passed_on) {
  // do_cleanups leaves the handler in place with nothing to run.
  auto r = run_in_child([] {
    push_cleanup(say, A, 1);
    do_cleanups();
    kill(getpid(), SIGTERM);
    _exit(0);
  });
  ASSERT_TRUE(r.signaled()) << r.describe();
  EXPECT_EQ(r.term_signal(), SIGTERM);
  // A second A would mean the handler ran an action that do_cleanups had already run.
  EXPECT_EQ(r.out, "A");
}

int own_handler_calls = 0;
void own_handler(int) { ++own_handler_calls; }

// Each check has its own exit code, so the code reported by the parent names the step that failed.
TEST(cleanup, ignored_signal_and_own_handler_are_left_alone) {
  auto r = run_in_child(
      [] {
        signal(SIGTERM, SIG_IGN);
        signal(SIGINT, own_handler);
        push_cleanup(say, A, 1);
        if (action_of(SIGTERM).sa_handler != SIG_IGN) _exit(91);
        if (action_of(SIGINT).sa_handler != own_handler) _exit(92);
        // SIGHUP still had its default action at the push, so it has to be trapped even though the
        // other two are not.
        if (action_of(SIGHUP).sa_handler == SIG_DFL) _exit(93);
        kill(getpid(), SIGTERM);
        kill(getpid(), SIGINT);
        if (own_handler_calls != 1) _exit(94);
        // Emptying the stack gives SIGHUP back and keeps the others.
        pop_cleanup(say, A);
        if (action_of(SIGTERM).sa_handler != SIG_IGN) _exit(95);
        if (action_of(SIGINT).sa_handler != own_handler) _exit(96);
        if (action_of(SIGHUP).sa_handler != SIG_DFL) _exit(97);
        // Leaves one action for the exit-time run, which shows that it still works after the stack
        // was emptied.
        push_cleanup(say, B, 1);
      },
      ChildEnd::exit);
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out, "B");  // at exit only: neither signal ran an action
}

TEST(cleanup, program_changing_a_trapped_signal_keeps_its_change) {
  auto r = run_in_child(
      [] {
        push_cleanup(say, A, 1);
        signal(SIGINT, own_handler);
        pop_cleanup(say, A);
        if (action_of(SIGINT).sa_handler != own_handler) _exit(91);
        // SIGINT now has the program's handler and the other two their defaults, which traps()
        // reports as mixed.
        if (traps() == Traps::all) _exit(92);
        if (action_of(SIGTERM).sa_handler != SIG_DFL) _exit(93);
      },
      ChildEnd::exit);
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out, "");
}

TEST(cleanup, each_push_traps_the_signals_that_have_the_default_then) {
  auto r = run_in_child([] {
    signal(SIGTERM, SIG_IGN);
    push_cleanup(say, A, 1);
    if (action_of(SIGTERM).sa_handler != SIG_IGN) _exit(91);
    signal(SIGTERM, SIG_DFL);
    push_cleanup(say, B, 1);
    // SIGTERM was trapped by the second push, yet its handler runs A as well: trapping belongs to
    // the signal, not to the action pushed with it.
    kill(getpid(), SIGTERM);
    _exit(0);
  });
  ASSERT_TRUE(r.signaled()) << r.describe();
  EXPECT_EQ(r.term_signal(), SIGTERM);
  EXPECT_EQ(r.out, "BA");
}

TEST(cleanup, emptying_the_stack_restores_the_saved_actions_exactly) {
  auto r = run_in_child(
      [] {
        // A default action with a mask and flags of the program's own.
        struct sigaction before;
        memset(&before, 0, sizeof before);
        // The handler must be SIG_DFL for the push to trap the signal; the mask and the flag are
        // what tell this action from a plain default one.
        before.sa_handler = SIG_DFL;
        sigemptyset(&before.sa_mask);
        sigaddset(&before.sa_mask, SIGUSR1);
        before.sa_flags = SA_RESTART;
        __real_sigaction(SIGTERM, &before, nullptr);

        // The first round empties the stack pop by pop, the second with pop_all_cleanups. The
        // second also shows that trapping and restoring work again after a full cycle.
        for (int round = 0; round < 2; ++round) {
          push_cleanup(say, A, 1);
          push_cleanup(say, B, 1);
          if (traps() != Traps::all) _exit(91);
          if (round == 0) {
            pop_cleanup(say, B);
            pop_cleanup(say, A);
          } else {
            pop_all_cleanups();
          }
          if (traps() != Traps::none) _exit(92);
          struct sigaction after = action_of(SIGTERM);
          if (!sigismember(&after.sa_mask, SIGUSR1)) _exit(93);
          if (!(after.sa_flags & SA_RESTART)) _exit(94);
        }
        // With the default action back and the stack empty, the signal kills at once and nothing
        // is printed.
        kill(getpid(), SIGTERM);
        _exit(0);
      },
      ChildEnd::exit);
  ASSERT_TRUE(r.signaled()) << r.describe();
  EXPECT_EQ(r.term_signal(), SIGTERM);
  EXPECT_EQ(r.out, "");
}

TEST(cleanup, refused_exit_registration_pushes_nothing) {
  auto r = run_in_child(
      [] {
        fail_atexit = true;
        if (push_cleanup(say, A, 1) != -1) _exit(91);
        // A refused push must leave the signals as they were, not just the stack.
        if (traps() != Traps::none) _exit(92);
        fail_atexit = false;
        if (push_cleanup(say, B, 1) != 0) _exit(93);
        push_cleanup(say, C, 0);
        do_cleanups();
        push_cleanup(say, A, 0);
        // One refused and one accepted registration, none after.
        if (atexit_calls != 2) _exit(94);
        // Separates what do_cleanups printed from the exit-time run. The A after the bar shows
        // that the one accepted registration still serves a stack started later.
        if (write(1, "|", 1) != 1) _exit(95);
      },
      ChildEnd::exit);
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out, "CB|A");
}

// The expected flags follow the order SIGHUP, SIGINT, SIGTERM: signals before the failing one stay
// trapped, and those after it are not tried. A failure at SIGINT leaves SIGHUP trapped and SIGTERM
// at its default, though its own calls would have worked.
TEST(cleanup, failing_signal_call_during_push_stops_trapping_but_pushes) {
  struct Case {
    SigFail failure;
    int signo;
    bool hup, intr, term;  // trapped afterwards
  };
  const Case cases[] = {
      {SigFail::read, SIGHUP, false, false, false},
      {SigFail::install, SIGHUP, false, false, false},
      {SigFail::read, SIGINT, true, false, false},
      {SigFail::install, SIGINT, true, false, false},
      {SigFail::read, SIGTERM, true, true, false},
      {SigFail::install, SIGTERM, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.signo)) +
                 (c.failure == SigFail::read ? " read" : " install"));
    auto r = run_in_child(
        [&] {
          sigaction_failure = c.failure;
          sigaction_failure_signo = c.signo;
          if (push_cleanup(say, A, 1) != 0) _exit(91);
          // Disarmed before the second push, which has to succeed for all three signals.
          sigaction_failure = SigFail::none;
          auto trapped = [](int signo) {
            return action_of(signo).sa_handler != SIG_DFL;
          };
          if (trapped(SIGHUP) != c.hup || trapped(SIGINT) != c.intr ||
              trapped(SIGTERM) != c.term)
            _exit(92);
          // The next push tries again and traps them all.
          push_cleanup(say, B, 1);
          if (traps() != Traps::all) _exit(93);
        },
        ChildEnd::exit);
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, "BA");
  }
}

TEST(cleanup, handler_that_cannot_pass_the_signal_on_exits_with_two) {
  for (bool unblock : {false, true}) {
    SCOPED_TRACE(unblock ? "unblocking fails" : "resetting fails");
    auto r = run_in_child([unblock] {
      push_cleanup(say, A, 1);
      push_cleanup(say, B, 0);
      // Buffered, and lost: _exit flushes nothing.
      printf("buffered");
      // Armed after the pushes, so that trapping works normally and the failure hits the handler
      // itself.
      if (unblock) {
        fail_unblock = true;
      } else {
        sigaction_failure = SigFail::reset;
        sigaction_failure_signo = SIGTERM;
      }
      kill(getpid(), SIGTERM);
      _exit(0);
    });
    // Exit code 2 comes from the handler; 0 would mean that it returned and the _exit(0) above was
    // reached.
    EXPECT_EQ(r.exit_code(), 2) << r.describe();
    // The signal-safe action runs before the attempt to pass the signal on, so its output is there
    // even when that attempt fails.
    EXPECT_EQ(r.out, "A");
  }
}

}  // namespace
