/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Growing a heap string by a list of pieces.
 *
 * Thread safety: appendstr keeps no state; it may be called from several
 * threads at once on different strings.
 */
#ifndef MANUTIL_APPENDSTR_H
#define MANUTIL_APPENDSTR_H

#include <manutil/conventions.h>

MANUTIL_BEGIN_DECLS

/* Reallocate str (null: start from nothing) to hold itself followed by every
 * piece, in order, up to the terminating null pointer, in one reallocation.
 * The result is always NUL-terminated (the empty string for a null str and
 * no pieces).  A piece may point into str itself (appendstr(s, s, NULL)
 * doubles s): it is read as str was before the call.  The old pointer is invalid afterwards; the result is the
 * caller's, released with free(). */
MANUTIL_API char *appendstr(char *str, ...) MANUTIL_NOEXCEPT MANUTIL_SENTINEL
    MANUTIL_WUR;

MANUTIL_END_DECLS

#endif /* MANUTIL_APPENDSTR_H */
