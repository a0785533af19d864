/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The number of columns to format output for.
 *
 * Thread safety: the answer is remembered in a process-wide variable
 * without a lock; make the first call from one thread before others call.
 */
#ifndef MANUTIL_LINELENGTH_H
#define MANUTIL_LINELENGTH_H

#include <manutil/conventions.h>

MANUTIL_BEGIN_DECLS

/* Return the number of columns to format for, at least 1: MANWIDTH, else
 * COLUMNS, each only when it reads as a positive number that fits an int
 * (read as atoi reads it: leading blanks, a sign, digits up to the first
 * other character), else the width of the controlling terminal, else of a
 * terminal on standard output, else on standard input, else 80 (also for a
 * terminal that reports 0 columns).  The first call decides; later calls
 * return the same value.  A failed terminal query is reported on standard
 * error as "TIOCGWINSZ failed" through perror(). */
MANUTIL_API int get_line_length(void) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_LINELENGTH_H */
