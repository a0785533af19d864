/* Looking for programs and directories on PATH. */
#ifndef MANUTIL_PATHSEARCH_H
#define MANUTIL_PATHSEARCH_H

#include <stdbool.h>

#include <manutil/api.h>

MANUTIL_BEGIN_DECLS

/* True when name (searched on PATH unless it holds a slash) is a regular
 * file with an execute bit set.  False whenever PATH is unset. */
MANUTIL_API bool pathsearch_executable(const char *name) MANUTIL_NOEXCEPT;

/* True when dir is, as a string, one of the elements of PATH (an empty
 * element standing for the current directory). */
MANUTIL_API bool directory_on_path(const char *dir) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_PATHSEARCH_H */
