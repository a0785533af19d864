// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <manutil/cleanup.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "xalloc.h"

namespace {

struct slot {
  cleanup_fun fun;
  void *arg;
  int sigsafe;
  // The process that pushed the action: a forked child inherits the stack
  // but not what the actions release (the parent's temporary files).
  pid_t owner;
};

// The stack is read by sighandler at any moment.  Every change is made so
// that the handler sees either the old state or the finished new one: a
// slot is filled before tos covers it, and a grown array is complete before
// stack points at it.  The signal fences keep the compiler from reordering
// those stores.
slot *stack = nullptr;
uint32_t nslots = 0;
uint32_t tos = 0;

// Who is changing or running the stack: the process id in the upper half,
// the thread id in the lower, 0 for nobody.  The first thread to take a
// fatal signal claims it for good (the process dies by that signal), and a
// signal taken by any other thread meanwhile waits in the handler for that
// death instead of running the actions a second time, concurrently.  A
// claim left by another process (a fork taken while a thread of the parent
// held it) is stale and taken over.
std::atomic<uint64_t> holder{0};
// A lock inside the atomic would make the handler wait on itself.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

uint64_t self_id() {
  return (static_cast<uint64_t>(static_cast<uint32_t>(getpid())) << 32) |
         static_cast<uint32_t>(gettid());
}

// Wait until nobody else holds the stack, then hold it.  Returns false when
// the calling thread held it already (a handler interrupting its own
// thread's exit-time run): the caller must then not release it.  Only
// async-signal-safe calls: the handler waits here too.
bool hold_stack() {
  const uint64_t me = self_id();
  const uint64_t my_process = me >> 32;
  for (;;) {
    uint64_t seen = holder.load();
    if (seen == me) return false;
    if (seen == 0 || (seen >> 32) != my_process) {
      if (holder.compare_exchange_weak(seen, me)) return true;
      continue;
    }
    struct timespec pause_for = {0, 1000000};
    nanosleep(&pause_for, nullptr);
  }
}

void release_stack(bool held) {
  if (held) holder.store(0);
}

struct sigaction saved_hup_action;
struct sigaction saved_int_action;
struct sigaction saved_term_action;

struct trapped_signal {
  int signo;
  struct sigaction *saved;
};

// The order matters: a push that fails to trap one signal leaves the later
// ones alone as well.
const trapped_signal trapped[] = {
    {SIGHUP, &saved_hup_action},
    {SIGINT, &saved_int_action},
    {SIGTERM, &saved_term_action},
};

// The trapped signals as one set: held back while an action leaves the
// stack, and while the handler runs.
sigset_t trapped_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const trapped_signal &sig : trapped) sigaddset(&set, sig.signo);
  return set;
}

// Take the newest slot off the stack before it runs, so that a signal
// arriving while it runs (or after) never runs it again, and run it when
// this process pushed it and the filter lets it.
//
// At exit (hold_signals) the fatal signals wait while each action runs: an
// action taken off the stack and cut short by the handler would never be
// finished (a directory half removed).  Between two actions they are let
// through, and the handler then runs the signal-safe actions still on the
// stack.  In the handler they are blocked already.
void run_all(bool sigsafe_only, bool hold_signals) {
  const pid_t me = getpid();
  const sigset_t fatal = trapped_set();
  sigset_t before;
  while (tos > 0) {
    bool blocked =
        hold_signals && sigprocmask(SIG_BLOCK, &fatal, &before) == 0;
    slot s = stack[tos - 1];
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --tos;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (s.owner == me && (!sigsafe_only || s.sigsafe)) s.fun(s.arg);
    if (blocked) sigprocmask(SIG_SETMASK, &before, nullptr);
  }
}

void sighandler(int signo) {
  // Never released: this thread ends the process.  Another thread's
  // signal, and another thread's exit-time run, wait here.
  hold_stack();
  run_all(true, false);

  // Die by the same signal, so that the parent sees what happened.
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  dfl.sa_flags = 0;
  if (sigemptyset(&dfl.sa_mask) != 0 || sigaction(signo, &dfl, nullptr) != 0)
    _exit(2);

  sigset_t set;
  if (sigemptyset(&set) != 0 || sigaddset(&set, signo) != 0 ||
      sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0)
    _exit(2);

  kill(getpid(), signo);
  abort();
}

bool has_sighandler(const struct sigaction &action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == sighandler;
}

// Install sighandler for signo if the signal has its default action, and
// keep what it replaced.  False when the action could not be read or set.
bool trap_signal(const trapped_signal &sig) {
  struct sigaction current;
  if (sigaction(sig.signo, nullptr, &current) != 0) return false;
  if ((current.sa_flags & SA_SIGINFO) || current.sa_handler != SIG_DFL)
    return true;

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = sighandler;
  action.sa_flags = 0;
  // Another trapped signal arriving while the handler runs must wait: it
  // would enter the handler again and run every action a second time.  The
  // process dies by the first signal, so the others never need handling.
  action.sa_mask = trapped_set();
  struct sigaction replaced;
  if (sigaction(sig.signo, &action, &replaced) != 0) return false;
  *sig.saved = replaced;
  return true;
}

// Give each signal that still has sighandler its saved action back.  A
// signal the program has changed since is left as the program set it.
void untrap_signals() {
  for (const trapped_signal &sig : trapped) {
    struct sigaction current;
    if (sigaction(sig.signo, nullptr, &current) == 0 && has_sighandler(current))
      sigaction(sig.signo, sig.saved, nullptr);
  }
}

}  // namespace

extern "C" MANUTIL_API int push_cleanup(cleanup_fun fun, void *arg,
                                        int sigsafe) noexcept {
  static bool handler_installed = false;
  if (!handler_installed) {
    if (atexit(do_cleanups) != 0) return -1;
    handler_installed = true;
  }
  bool held = hold_stack();

  if (tos == nslots) {
    // Grown by hand rather than with realloc, so that the handler never
    // sees an array that has already been released.
    slot *grown = static_cast<slot *>(xnmalloc(nslots + 1, sizeof *grown));
    if (nslots > 0) memcpy(grown, stack, nslots * sizeof *grown);
    slot *old = stack;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    stack = grown;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    ++nslots;
    free(old);
  }

  stack[tos].fun = fun;
  stack[tos].arg = arg;
  stack[tos].sigsafe = sigsafe;
  stack[tos].owner = getpid();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ++tos;
  release_stack(held);

  for (const trapped_signal &sig : trapped)
    if (!trap_signal(sig)) break;
  return 0;
}

extern "C" MANUTIL_API void pop_cleanup(cleanup_fun fun, void *arg) noexcept {
  bool held = hold_stack();
  for (uint32_t i = tos; i-- > 0;) {
    if (stack[i].fun != fun || stack[i].arg != arg) continue;
    // While the slots above move down, one action stands in two slots; a
    // signal handled meanwhile would run it twice.  Hold the trapped
    // signals back for the move (a failure to block only loses that
    // protection).
    const sigset_t fatal = trapped_set();
    sigset_t before;
    bool blocked = sigprocmask(SIG_BLOCK, &fatal, &before) == 0;
    memmove(&stack[i], &stack[i + 1], (tos - i - 1) * sizeof *stack);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --tos;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (blocked) sigprocmask(SIG_SETMASK, &before, nullptr);
    bool emptied = tos == 0;
    release_stack(held);
    if (emptied) untrap_signals();
    return;
  }
  release_stack(held);
}

// The array stays allocated for later pushes.
extern "C" MANUTIL_API void pop_all_cleanups(void) noexcept {
  bool held = hold_stack();
  tos = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  release_stack(held);
  untrap_signals();
}

// The signals stay trapped: a signal arriving after the exit-time run
// finds an empty stack, and the handler only passes it on.
// An action may push or pop actions of its own (the stack is held by this
// thread, so that works); what it pushes runs in this same loop.
extern "C" MANUTIL_API void do_cleanups(void) noexcept {
  bool held = hold_stack();
  run_all(false, true);
  nslots = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot *old = stack;
  stack = nullptr;
  free(old);
  release_stack(held);
}

extern "C" MANUTIL_API void do_cleanups_sigsafe(int in_sighandler) noexcept {
  const pid_t me = getpid();
  for (uint32_t i = tos; i-- > 0;)
    if (stack[i].owner == me && (!in_sighandler || stack[i].sigsafe))
      stack[i].fun(stack[i].arg);
}
