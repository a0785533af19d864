/* Diagnostic output, switched on by MAN_DEBUG=1 or by the program. */
#ifndef MANUTIL_DEBUG_H
#define MANUTIL_DEBUG_H

#include <stdbool.h>

#include <manutil/api.h>

MANUTIL_BEGIN_DECLS

/* True while diagnostics are written.  Starts out false; programs may set it.
 */
MANUTIL_API extern bool debug_level;

/* Set debug_level when MAN_DEBUG is exactly "1".  Never clears it. */
MANUTIL_API void init_debug(void) MANUTIL_NOEXCEPT;

/* While debug_level is set, write the formatted message to standard error,
 * adding nothing.  Otherwise write nothing. */
MANUTIL_API void debug(const char *message, ...) MANUTIL_NOEXCEPT
    MANUTIL_PRINTF(1, 2);

/* As debug, followed by ": ", strerror(errno) and a newline.  Does nothing,
 * and does not read errno, while debug_level is false. */
MANUTIL_API void debug_error(const char *message, ...) MANUTIL_NOEXCEPT
    MANUTIL_PRINTF(1, 2);

MANUTIL_END_DECLS

#endif /* MANUTIL_DEBUG_H */
