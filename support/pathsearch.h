/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Looking for programs and directories on PATH.
 *
 * Thread safety: both functions keep no state and may be called from
 * several threads at once while none of them changes the environment or
 * the current directory.
 */
#ifndef MANUTIL_PATHSEARCH_H
#define MANUTIL_PATHSEARCH_H

#include <stdbool.h>

#include <manutil/conventions.h>

MANUTIL_BEGIN_DECLS

/* True when name is a regular file with at least one execute bit set: name
 * itself when it holds a slash, else the first element of PATH that holds
 * one of that name (an empty element standing for the current directory's
 * absolute name; one too long for the system calls is searched relative to
 * the current directory instead, so a working directory of any length is
 * searched).  Whether the caller may run it is not asked.  False whenever
 * PATH is unset, whatever name is.  Nothing is reported. */
MANUTIL_API bool pathsearch_executable(const char *name) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1);

/* True when dir equals, as a string, one of the elements of PATH (an empty
 * element standing for the current directory's absolute name, and for no
 * name when that is too long to be had).  The file system is not
 * consulted, so "/bin" and "/bin/" differ. */
MANUTIL_API bool directory_on_path(const char *dir) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1);

MANUTIL_END_DECLS

#endif /* MANUTIL_PATHSEARCH_H */
