/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Small file-system, string and locale helpers.
 *
 * Thread safety: init_locale changes the locale and the environment and
 * must run while the process has one thread.  The others keep no state and
 * may be called from several threads at once (lang_dir and is_changed
 * write debug output, see debug.h).
 */
#ifndef MANUTIL_MISC_H
#define MANUTIL_MISC_H

#include <manutil/conventions.h>

MANUTIL_BEGIN_DECLS

/* A new copy of s without its leading and trailing spaces.  Only the space
 * character (code 32) counts; tabs and newlines are kept.  Released with
 * free(). */
MANUTIL_API char *trim_spaces(const char *s) MANUTIL_NOEXCEPT MANUTIL_WUR
    MANUTIL_MALLOC MANUTIL_NONNULL(1);

/* A new string that every POSIX shell, in every locale, reads back as
 * exactly one word equal to unesc; null for null.  Text made only of ASCII
 * letters, digits and ",-./:@_" comes back unchanged.  Anything else, the
 * empty string included, comes back in single quotes, with a quote inside
 * written as '"'"' (no backslash, which is a yen sign in Shift-JIS), and
 * with the quoting closed and opened again by '' between a byte of 128 or
 * more and a digit that do not begin a whole four-byte GB18030 character
 * (bash would otherwise take the closing quote into it).  No character of
 * unesc is split.  A shell that refuses a script with bytes that are no
 * character of its locale (yash) reads back exactly the text that is
 * valid there.  Released with free(). */
MANUTIL_API char *escape_shell(const char *unesc) MANUTIL_NOEXCEPT MANUTIL_WUR
    MANUTIL_MALLOC;

/* Compare fa with fb, following symbolic links.  Return -1 when fa cannot be
 * examined, -2 when fb cannot, -3 when neither can (errno from the last
 * failing stat, also when writing the debug output failed).  Otherwise return the sum of 1 when the modification times
 * differ (in seconds or nanoseconds), 2 when fa is empty and 4 when fb is
 * empty.  Writes "is_changed: a=FA, b=FB (RESULT)" as debug output. */
MANUTIL_API int is_changed(const char *fa, const char *fb) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1, 2);

/* Return 1 when path, links followed, is a directory and 0 when it is
 * anything else (a device or a socket included); -1 with errno set by stat
 * when it cannot be examined. */
MANUTIL_API int is_directory(const char *path) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1);

/* Remove the regular files and symbolic links in dir, its subdirectories as
 * well when recurse is non-zero, then dir itself.  Return 0 on success,
 * with errno as it was.  Return -1 with errno set by the failing call at
 * the first failure to open, examine or remove an entry (an entry that
 * another process removes meanwhile counts as removed); what was removed
 * until then stays removed.  Links are removed, never followed: a dir that
 * is a symbolic link, however spelled ("link", "link/", "link/.",
 * "./link/"), fails with ENOTDIR and nothing is removed.  "/" (or the
 * root directory by any name), "." and ".." as dir fail with EINVAL and
 * nothing is removed.
 *
 * A mount point inside the tree (another file system, or a bind mount of
 * the same one, told apart by its mount id) is never entered: it stays
 * with everything in it.  Devices, pipes, sockets and, without recurse,
 * subdirectories stay as well.  The walk goes on past what stays, and the
 * directories holding it stay too; the result is then -1 with EBUSY when a
 * mount point stayed, ENOTEMPTY (or EEXIST) otherwise.  A directory moved
 * out of the tree while the walk is inside it stops the walk (ESTALE)
 * rather than letting it continue where the directory went; one that
 * another process removes while the walk is inside it counts as removed,
 * and the walk goes on with the rest (a directory made in its place
 * included).  Each entry is read about once, however many directories
 * stay.
 *
 * Trees of any depth are removed with at most three descriptors open (the
 * memory used grows with the depth).  Only async-signal-safe calls are
 * made, and nothing is allocated with malloc: the removal may run as a
 * signal-safe cleanup action.  Nothing is printed. */
MANUTIL_API int remove_directory(const char *dir, int recurse) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1);

/* Set every locale category from the environment.  When that fails, warn
 * "can't set the locale; make sure $LC_* and $LANG are correct" unless
 * MAN_NO_LOCALE_WARNING or DPKG_RUNNING_VERSION is set (with any value);
 * then set MAN_NO_LOCALE_WARNING=1 in every case, so that the processes
 * started from here do not warn again. */
MANUTIL_API void init_locale(void) MANUTIL_NOEXCEPT;

/* The language element of a manual page's file name: "C" for a page in a
 * section directory right below the tree's man/ (man/man1/ls.1), the first
 * directory below man/ for a page in a section directory deeper down
 * (man/de/man1/ls.1 gives "de"), and "" for a null name or any other form.
 * The tree starts at a leading "man/" or the first "/man/"; only the first
 * "/man" behind it is examined.  A found element is written as debug output
 * ("found lang dir element %s\n").  A new string, released with free(). */
MANUTIL_API char *lang_dir(const char *filename) MANUTIL_NOEXCEPT MANUTIL_WUR
    MANUTIL_MALLOC;

MANUTIL_END_DECLS

#endif /* MANUTIL_MISC_H */
