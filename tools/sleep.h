// SPDX-License-Identifier: GPL-3.0-or-later
// stallet's sleep, in a header of its own so that the tests can run it in
// a process that has a signal handler: stallet itself installs none that
// returns, so no real signal can cut its sleep short there.
#ifndef MANUTIL_TOOLS_SLEEP_H
#define MANUTIL_TOOLS_SLEEP_H

#include <errno.h>
#include <time.h>

// Sleep for pause.  A signal that cuts the sleep short does not start it
// again: the sleep goes on for the time the kernel says was left, so that a
// steady stream of signals cannot keep it from ending.  A failure that
// left no remainder (errno still 0) goes on with the time asked for last.
// Returns 0, or -1 with errno set when nanosleep fails otherwise.
inline int sleep_for_all_of(struct timespec pause) {
  for (;;) {
    struct timespec left = pause;
    errno = 0;
    if (nanosleep(&pause, &left) == 0) return 0;
    if (errno != EINTR && errno != 0) return -1;
    pause = left;
  }
}

#endif  // MANUTIL_TOOLS_SLEEP_H
