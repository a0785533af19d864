/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A program with a debug function of its own, of another signature than
 * the libraries' (it includes no <manutil/debug.h>).  Built with
 * -DOWN_DEBUG_STATIC it keeps it to itself with internal linkage; without,
 * it is an external name like the libraries' own.  Either way the program's
 * calls must reach its function and the libraries' calls theirs: is_changed
 * writes its debug line through the libraries' debug while debug_level is
 * on. */
#include <stdbool.h>
#include <stdio.h>

#include <manutil/misc.h>

MANUTIL_API extern bool debug_level;

static int own_calls;

#ifdef OWN_DEBUG_STATIC
static
#endif
void debug(int level, const char *what);

void debug(int level, const char *what) {
  ++own_calls;
  printf("program's debug %d: %s\n", level, what);
}

int main(void) {
  debug(1, "own");
  debug_level = true;
  int changed = is_changed("/nonexistent/a", "/nonexistent/b");
  debug_level = false;
  if (own_calls != 1) {
    fprintf(stderr, "the program's debug was called %d times, once by the program\n", own_calls);
    return 1;
  }
  if (changed >= 0) {
    fprintf(stderr, "is_changed of two missing files returned %d\n", changed);
    return 1;
  }
  return 0;
}
