// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <errno.h>
#include <manutil/tempdir.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "xvasprintf.h"

namespace {

// The ids tell of set-user-id and set-group-id programs; a program that
// gained capabilities from its file keeps its caller's ids, and only the
// kernel's AT_SECURE flag tells of it.  The C library drops TMPDIR in such
// a program, but not TMP.
bool runs_privileged() {
  return getuid() != geteuid() || getgid() != getegid() ||
         getauxval(AT_SECURE) != 0;
}

// access() alone passes a writable regular file, and mkdtemp would then
// fail instead of the next candidate being tried.
bool usable_parent(const char *dir) {
  struct stat st;
  if (stat(dir, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return access(dir, W_OK) == 0;
}

// The environment is trusted only in an unprivileged process: a privileged
// one must not let its caller pick where it creates files.
const char *writable_parent() {
  if (!runs_privileged()) {
    for (const char *var : {"TMPDIR", "TMP"}) {
      const char *dir = getenv(var);
      if (dir && usable_parent(dir)) return dir;
    }
  }
  for (const char *dir : {MANUTIL_CONFIGURED_TMPDIR, "/tmp"}) {
    if (usable_parent(dir)) return dir;
  }
  return nullptr;
}

}  // namespace

extern "C" MANUTIL_API char *create_tempdir(const char *tag) noexcept {
  if (strchr(tag, '/')) {
    errno = EINVAL;
    return nullptr;
  }
  const char *parent = writable_parent();
  if (!parent) return nullptr;
  char *name = xasprintf("%s/%sXXXXXX", parent, tag);
  if (!mkdtemp(name)) {
    int saved = errno;
    free(name);
    errno = saved;
    return nullptr;
  }
  return name;
}
