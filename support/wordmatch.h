/* Wildcard matching against the single words of a text. */
#ifndef MANUTIL_WORDMATCH_H
#define MANUTIL_WORDMATCH_H

#include <stdbool.h>

#include <manutil/api.h>

MANUTIL_BEGIN_DECLS

/* True when the wildcard pattern matches, ignoring case, a whole word of
 * string.  Words are runs of letters and underscores of two characters or
 * more; the text's last word counts too. */
MANUTIL_API bool word_fnmatch(const char *pattern,
                              const char *string) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_WORDMATCH_H */
