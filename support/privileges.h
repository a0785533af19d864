/* Privilege handling.  Programs built with these libraries never run with
 * another identity, so these calls change nothing. */
#ifndef MANUTIL_PRIVILEGES_H
#define MANUTIL_PRIVILEGES_H

#include <stdbool.h>

#include <manutil/api.h>

MANUTIL_BEGIN_DECLS

MANUTIL_API void init_security(void) MANUTIL_NOEXCEPT;
/* Always false. */
MANUTIL_API bool running_setuid(void) MANUTIL_NOEXCEPT;
MANUTIL_API void drop_effective_privs(void) MANUTIL_NOEXCEPT;
MANUTIL_API void regain_effective_privs(void) MANUTIL_NOEXCEPT;
MANUTIL_API void drop_privs(void) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_PRIVILEGES_H */
