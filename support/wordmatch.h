/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Wildcard matching against the single words of a text.
 *
 * Thread safety: word_fnmatch keeps no state and may be called from several
 * threads at once while none of them changes the locale.
 */
#ifndef MANUTIL_WORDMATCH_H
#define MANUTIL_WORDMATCH_H

#include <stdbool.h>

#include <manutil/conventions.h>

MANUTIL_BEGIN_DECLS

/* True when the wildcard pattern matches, ignoring case (FNM_CASEFOLD
 * alone), a whole word of string.  A word is a run of two or more letters
 * or underscores, counted in characters of the current locale: in a
 * single-byte locale a letter is a byte for which isalpha is true, in a
 * multibyte one (UTF-8, EUC-JP, ...) a character that mbrtowc decodes and
 * iswalpha accepts, so "für" or "файл" is one word there.  Everything
 * else, digits and bytes that begin no character too, separates words.  The
 * text's last word counts too, and a word right behind a one-letter word is
 * found like any other.  A pattern that fnmatch rejects matches nothing.
 * string is not changed. */
MANUTIL_API bool word_fnmatch(const char *pattern,
                              const char *string) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1, 2);

MANUTIL_END_DECLS

#endif /* MANUTIL_WORDMATCH_H */
