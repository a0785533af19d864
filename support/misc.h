/* Small file-system, string and locale helpers. */
#ifndef MANUTIL_MISC_H
#define MANUTIL_MISC_H

#include <manutil/api.h>

MANUTIL_BEGIN_DECLS

/* A new copy of s without leading and trailing spaces (code 32 only). */
MANUTIL_API char *trim_spaces(const char *s) MANUTIL_NOEXCEPT;

/* A new string that every POSIX shell, in every locale, reads back as
 * exactly one word equal to unesc; null for null.  Text made only of ASCII
 * letters, digits and ",-./:@_" comes back unchanged; anything else, the
 * empty string included, comes back in single quotes (a quote inside as
 * '\'' ).  Released with free(). */
MANUTIL_API char *escape_shell(const char *unesc) MANUTIL_NOEXCEPT;

/* Compare fa with fb.  Return -1, -2 or -3 when fa, fb or both cannot be
 * examined; otherwise the sum of 1 (modification times differ), 2 (fa is
 * empty) and 4 (fb is empty). */
MANUTIL_API int is_changed(const char *fa, const char *fb) MANUTIL_NOEXCEPT;

/* Return 1 when path (links followed) is a directory, 0 when it is not,
 * -1 with errno set when it cannot be examined. */
MANUTIL_API int is_directory(const char *path) MANUTIL_NOEXCEPT;

/* Remove the regular files and symbolic links in dir, its subdirectories as
 * well when recurse is non-zero, then dir itself.  Return 0 on success.
 * Return -1 with errno set by the failing call at the first failure; what
 * was removed until then stays removed.  Links are removed, never followed:
 * a dir that is a symbolic link, however spelled ("link", "link/",
 * "link/.", "./link/"), fails with ENOTDIR and nothing is removed.
 * Devices, pipes, sockets and, without recurse, subdirectories stay, so
 * that the final removal of dir fails. */
MANUTIL_API int remove_directory(const char *dir, int recurse) MANUTIL_NOEXCEPT;

/* Set the locale from the environment, warn once per process tree when that
 * fails, and set MAN_NO_LOCALE_WARNING=1. */
MANUTIL_API void init_locale(void) MANUTIL_NOEXCEPT;

/* The language element of a manual page's file name: "C" for a page directly
 * in a section directory, the directory between man/ and the section
 * directory otherwise, "" when the name is not in a manual tree.  A new
 * string, released with free(). */
MANUTIL_API char *lang_dir(const char *filename) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_MISC_H */
