// SPDX-License-Identifier: GPL-3.0-or-later
// stallet: wait until the file system holding the current directory shows
// a new modification time for a file that is written again.
//
// A temporary file is created here and written one byte at a time, after
// sleeps of 1, 2, 4, ... 2^29 nanoseconds, until its modification time
// moves.  Status 0 when it did, 1 when it did not within the schedule; every
// failed system call ends the process through abort().  The temporary file
// is closed and removed at every normal exit, and removed when SIGINT,
// SIGTERM or SIGHUP ends the process, which then dies by that signal.
#include <config.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "progname.h"
#include "sleep.h"
#include "xalloc.h"

namespace {

// Set once by main, read by the exit handler.
char *temp_name;
int temp_fd = -1;

// The sleep that follows the last attempt; reaching it ends the schedule.
constexpr uint32_t last_interval = UINT32_C(1) << 30;

// Messages are fixed texts, written whole with one call, so that nothing
// from the C library's buffering or the environment gets in the way.
template <size_t N>
void say(const char (&message)[N]) {
  ssize_t ignored = write(STDERR_FILENO, message, N - 1);
  (void)ignored;
}

template <size_t N>
[[noreturn]] void die(const char (&message)[N]) {
  say(message);
  abort();
}

// The signals that end a waiting user's run: the file must not outlive it.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t ending_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

// Async-signal-safe: unlink, then the signal again under its default
// action (SA_RESETHAND restored it), delivered once the handler returns.
void remove_and_die(int sig) {
  if (temp_fd >= 0) unlink(temp_name);
  raise(sig);
}

// A signal that the caller ignores (nohup's SIGHUP) stays ignored: it ends
// nothing, so it leaves no file behind.
void remove_temp_file_on_signals() {
  struct sigaction action = {};
  action.sa_handler = remove_and_die;
  action.sa_mask = ending_signals();
  action.sa_flags = SA_RESETHAND;
  for (int sig : kEndingSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
      continue;
    sigaction(sig, &action, nullptr);
  }
}

void remove_temp_file() {
  if (temp_fd < 0) return;
  // A signal handler that ran between the two calls would remove the
  // file first and make the unlink here fail.
  sigset_t set = ending_signals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  if (close(temp_fd) < 0) die("stallet: close failed\n");
  if (unlink(temp_name) < 0) die("stallet: unlink failed\n");
  temp_fd = -1;
}

void sleep_nanoseconds(uint32_t interval) {
  struct timespec pause;
  pause.tv_sec = interval / 1000000000;
  pause.tv_nsec = interval % 1000000000;
  if (sleep_for_all_of(pause) != 0) die("stallet: nanosleep failed\n");
}

struct timespec mtime_of_temp_file() {
  struct stat st;
  if (fstat(temp_fd, &st) < 0) die("stallet: fstat failed\n");
  return st.st_mtim;
}

}  // namespace

int main(int, char **argv) {
  set_program_name(argv[0]);
  temp_name = xstrdup("stallet.tmp-XXXXXX");
  // Held back until temp_fd says that the file exists, so that no signal
  // comes between its creation and the handler knowing of it.
  sigset_t ending = ending_signals(), before;
  sigprocmask(SIG_BLOCK, &ending, &before);
  remove_temp_file_on_signals();
  temp_fd = mkstemp(temp_name);
  if (temp_fd < 0) die("stallet: mkstemp failed\n");
  atexit(remove_temp_file);
  sigprocmask(SIG_SETMASK, &before, nullptr);

  const struct timespec reference = mtime_of_temp_file();
  for (uint32_t interval = 1; interval < last_interval; interval *= 2) {
    sleep_nanoseconds(interval);
    if (write(temp_fd, "\n", 1) != 1) die("stallet: write failed\n");
    const struct timespec now = mtime_of_temp_file();
    if (now.tv_sec != reference.tv_sec || now.tv_nsec != reference.tv_nsec)
      return 0;
  }
  say("stallet: temporary file timestamp refuses to change!\n");
  return 1;
}
