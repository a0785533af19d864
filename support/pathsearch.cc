// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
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
// it is not asked: the search looks at the mode bits only.
bool is_executable_file(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// Call visit on each element of PATH in order, an empty element standing for
// the absolute name of the current directory (looked up at most once, and
// skipped when it cannot be found), until visit returns true.  Returns true
// when some element satisfied visit; false when none did or PATH is unset.
template <typename Visit>
bool any_path_element(Visit visit) {
  const char *path = getenv("PATH");
  if (!path) return false;

  char *copy = xstrdup(path);
  char *cwd = nullptr;
  bool cwd_looked_up = false;
  bool found = false;
  // strsep keeps the empty elements that strtok would swallow.
  char *rest = copy;
  for (char *element; !found && (element = strsep(&rest, ":"));) {
    if (*element == '\0') {
      if (!cwd_looked_up) {
        cwd = xgetcwd();
        cwd_looked_up = true;
      }
      if (!cwd) continue;
      element = cwd;
    }
    found = visit(element);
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
  return any_path_element([name](const char *element) {
    char *candidate = xasprintf("%s/%s", element, name);
    bool ok = is_executable_file(candidate);
    free(candidate);
    return ok;
  });
}

extern "C" MANUTIL_API bool directory_on_path(const char *dir) noexcept {
  return any_path_element(
      [dir](const char *element) { return strcmp(element, dir) == 0; });
}
