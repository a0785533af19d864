#include <config.h>
#include <fcntl.h>
#include <manutil/linelength.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr int default_line_length = 80;

// -1 until the first call has decided; the answer never changes after that.
int line_length = -1;

// The value of an environment variable as atoi reads it, or 0 when it is
// unset or does not read as a positive number.
int positive_env(const char *name) {
  const char *value = getenv(name);
  if (!value) return 0;
  int n = atoi(value);
  return n > 0 ? n : 0;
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

// Return the number of columns to format for, at least 1: MANWIDTH, else
// COLUMNS (each only when it reads as a positive number), else the
// terminal's width, else 80.  The first call decides and later calls return
// the same value.  A failed terminal query is reported on standard error.
extern "C" MANUTIL_API int get_line_length(void) noexcept {
  if (line_length != -1) return line_length;
  int n = positive_env("MANWIDTH");
  if (!n) n = positive_env("COLUMNS");
  if (!n) n = terminal_width();
  line_length = n;
  return line_length;
}
