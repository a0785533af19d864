// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <manutil/linelength.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int default_line_length = 80;

// -1 until the first call has decided; the answer never changes after that.
int line_length = -1;

// The value of an environment variable read as atoi reads it (leading
// blanks, a sign, digits up to the first other character), or 0 when it is
// unset or is no positive number.  atoi itself wraps a number beyond int
// into an arbitrary one; such a value counts as unset.
int positive_env(const char *name) {
  const char *value = getenv(name);
  if (!value) return 0;
  errno = 0;
  long n = strtol(value, nullptr, 10);
  if (errno == ERANGE || n <= 0 || n > INT_MAX) return 0;
  return static_cast<int>(n);
}

// The width of the controlling terminal, else of a terminal on standard
// output or standard input; 80 when there is none or it reports 0 columns.
int terminal_width() {
  struct winsize ws;
  int rc;
  int tty = open("/dev/tty", O_RDONLY | O_CLOEXEC);
  if (tty >= 0) {
    rc = ioctl(tty, TIOCGWINSZ, &ws);
    close(tty);
  } else if (isatty(STDOUT_FILENO)) {
    rc = ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws);
  } else if (isatty(STDIN_FILENO)) {
    rc = ioctl(STDIN_FILENO, TIOCGWINSZ, &ws);
  } else {
    return default_line_length;
  }
  if (rc != 0) {
    perror("TIOCGWINSZ failed");
    return default_line_length;
  }
  return ws.ws_col ? ws.ws_col : default_line_length;
}

}  // namespace

extern "C" MANUTIL_API int get_line_length(void) noexcept {
  if (line_length != -1) return line_length;
  int n = positive_env("MANWIDTH");
  if (!n) n = positive_env("COLUMNS");
  if (!n) n = terminal_width();
  line_length = n;
  return line_length;
}
