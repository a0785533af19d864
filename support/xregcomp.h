/* Regular-expression compilation that ends the process on a bad pattern. */
#ifndef MANUTIL_XREGCOMP_H
#define MANUTIL_XREGCOMP_H

#include <regex.h>

#include <manutil/api.h>

MANUTIL_BEGIN_DECLS

/* Compile regex into preg with regcomp(cflags).  Return only on success; an
 * invalid expression is reported as "fatal: regex `%s': %s" and the process
 * exits with status 2. */
MANUTIL_API void xregcomp(regex_t *preg, const char *regex,
                          int cflags) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_XREGCOMP_H */
