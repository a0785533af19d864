// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <errno.h>
#include <manutil/pathsearch.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "xalloc.h"
// xgetcwd.h lacks the C++ linkage guards of the other gnulib headers.
extern "C" {
#include "xgetcwd.h"
}
#include "xvasprintf.h"

namespace {

// A regular file with at least one execute bit.  Whether the caller may run
// it is not asked: the search looks at the mode bits only.  A bare name is
// looked up in the current directory, reached without its absolute name.
bool is_executable_file(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Call visit(element, current) on each element of PATH in order until visit
// returns true; current tells an empty element, which stands for the
// absolute name of the current directory (looked up at most once).  When
// that name is too long to be had, element is null for it; when the
// current directory cannot be found at all (it was removed), the element is
// skipped.  Returns true when some element satisfied visit; false when none
// did or PATH is unset.
template <typename Visit>
bool any_path_element(Visit visit) {
  const char *path = getenv("PATH");
  if (!path) return false;

  char *copy = xstrdup(path);
  char *cwd = nullptr;
  bool cwd_looked_up = false;
  bool cwd_too_long = false;
  bool found = false;
  // strsep keeps the empty elements that strtok would swallow.
  char *rest = copy;
  for (char *element; !found && (element = strsep(&rest, ":"));) {
    bool current = *element == '\0';
    if (current) {
      if (!cwd_looked_up) {
        cwd = xgetcwd();
        cwd_too_long = !cwd && (errno == ENAMETOOLONG || errno == ERANGE);
        cwd_looked_up = true;
      }
      if (!cwd && !cwd_too_long) continue;
      element = cwd;
    }
    found = visit(static_cast<const char *>(element), current);
  }
  free(cwd);
  free(copy);
  return found;
}

}  // namespace

// PATH is looked at first: an unset one finds nothing, a name with a slash
// included.
extern "C" MANUTIL_API bool pathsearch_executable(const char *name) noexcept {
  if (!getenv("PATH")) return false;
  if (strchr(name, '/')) return is_executable_file(name);
  return any_path_element([name](const char *element, bool current) {
    if (!element) return is_executable_file(name);
    char *candidate = xasprintf("%s/%s", element, name);
    bool ok = is_executable_file(candidate);
    // A current directory deeper than the system calls take by name.
    bool too_long = !ok && errno == ENAMETOOLONG;
    free(candidate);
    return ok || (current && too_long && is_executable_file(name));
  });
}

extern "C" MANUTIL_API bool directory_on_path(const char *dir) noexcept {
  return any_path_element([dir](const char *element, bool) {
    return element && strcmp(element, dir) == 0;
  });
}
