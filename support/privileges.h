/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Privilege handling.  Programs built with these libraries never run with
 * a second identity to switch to, so none of these calls changes the
 * process's user or group ids.
 *
 * Thread safety: the functions keep no state and may be called from any
 * thread.
 */
#ifndef MANUTIL_PRIVILEGES_H
#define MANUTIL_PRIVILEGES_H

#include <stdbool.h>

#include <manutil/conventions.h>

MANUTIL_BEGIN_DECLS

/* Note the process's identities, for the calls below.  Does nothing. */
MANUTIL_API void init_security(void) MANUTIL_NOEXCEPT;

/* Whether the process runs with an identity it can switch away from.
 * Always false. */
MANUTIL_API bool running_setuid(void) MANUTIL_NOEXCEPT;

/* Give up the effective privileges for a while.  Does nothing. */
MANUTIL_API void drop_effective_privs(void) MANUTIL_NOEXCEPT;

/* Take back what drop_effective_privs gave up.  Does nothing. */
MANUTIL_API void regain_effective_privs(void) MANUTIL_NOEXCEPT;

/* Give up the privileges for good.  Does nothing. */
MANUTIL_API void drop_privs(void) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_PRIVILEGES_H */
