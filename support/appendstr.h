/* Growing a heap string by a list of pieces. */
#ifndef MANUTIL_APPENDSTR_H
#define MANUTIL_APPENDSTR_H

#include <manutil/api.h>

MANUTIL_BEGIN_DECLS

/* Reallocate str (null: start from nothing) to hold itself followed by every
 * piece, in order, up to the terminating null pointer.  The old pointer is
 * invalid afterwards; the result is the caller's, released with free(). */
MANUTIL_API char *appendstr(char *str, ...) MANUTIL_NOEXCEPT MANUTIL_SENTINEL;

MANUTIL_END_DECLS

#endif /* MANUTIL_APPENDSTR_H */
