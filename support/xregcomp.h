/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Regular-expression compilation that ends the process on a bad pattern.
 *
 * Thread safety: xregcomp keeps no state and may be called from several
 * threads at once on different buffers.
 */
#ifndef MANUTIL_XREGCOMP_H
#define MANUTIL_XREGCOMP_H

#include <regex.h>

#include <manutil/conventions.h>

MANUTIL_BEGIN_DECLS

/* Compile regex into preg with regcomp, cflags passed through unchanged.
 * Return only on success; preg is then released with regfree as usual.  An
 * invalid expression is reported as "fatal: regex `%s': %s" (the expression
 * and regerror's text) through error(), and the process exits with status
 * 2. */
MANUTIL_API void xregcomp(regex_t *preg, const char *regex,
                          int cflags) MANUTIL_NOEXCEPT MANUTIL_NONNULL(1, 2);

MANUTIL_END_DECLS

#endif /* MANUTIL_XREGCOMP_H */
