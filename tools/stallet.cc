// stallet: wait until the file system holding the current directory shows
// a new modification time for a file that is written again.
//
// A temporary file is created here and written one byte at a time, after
// sleeps of 1, 2, 4, ... 2^29 nanoseconds, until its modification time
// moves.  Status 0 when it did, 1 when it did not within the schedule; every
// failed system call ends the process through abort().  The temporary file
// is closed and removed at every normal exit.
#include <config.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "progname.h"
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

void remove_temp_file() {
  if (temp_fd < 0) return;
  if (close(temp_fd) < 0) die("stallet: close failed\n");
  if (unlink(temp_name) < 0) die("stallet: unlink failed\n");
}

void sleep_nanoseconds(uint32_t interval) {
  struct timespec pause;
  pause.tv_sec = interval / 1000000000;
  pause.tv_nsec = interval % 1000000000;
  for (;;) {
    errno = 0;
    if (nanosleep(&pause, nullptr) == 0) return;
    // A signal that cut the sleep short restarts it in full.
    if (errno != EINTR && errno != 0) die("stallet: nanosleep failed\n");
  }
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
  temp_fd = mkstemp(temp_name);
  if (temp_fd < 0) die("stallet: mkstemp failed\n");
  atexit(remove_temp_file);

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
