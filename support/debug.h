/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Diagnostic output, switched on by MAN_DEBUG=1 or by the program.
 *
 * Thread safety: debug_level is a plain variable without a lock.  debug
 * and debug_error may be called from several threads while none changes
 * debug_level; the lines of concurrent calls may interleave.
 */
#ifndef MANUTIL_DEBUG_H
#define MANUTIL_DEBUG_H

#include <stdbool.h>

#include <manutil/conventions.h>

MANUTIL_BEGIN_DECLS

/* True while diagnostics are written.  Starts out false; programs may set
 * and clear it at any time, and each call below looks at it anew. */
MANUTIL_API extern bool debug_level;

/* Set debug_level when MAN_DEBUG is exactly "1".  Any other value, or none,
 * leaves it as it is: the call never clears it. */
MANUTIL_API void init_debug(void) MANUTIL_NOEXCEPT;

/* While debug_level is set, write the formatted message to standard error,
 * adding nothing (no prefix, no newline).  Otherwise write nothing.  Write
 * errors are not reported. */
MANUTIL_API void debug(const char *message, ...) MANUTIL_NOEXCEPT
    MANUTIL_PRINTF(1, 2) MANUTIL_NONNULL(1);

/* As debug, followed by ": ", the text of errno as it stands after the
 * message was written, and a newline.  Does nothing, and does not read
 * errno, while debug_level is false. */
MANUTIL_API void debug_error(const char *message, ...) MANUTIL_NOEXCEPT
    MANUTIL_PRINTF(1, 2) MANUTIL_NONNULL(1);

MANUTIL_END_DECLS

#endif /* MANUTIL_DEBUG_H */
