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

// Another user who may rename or remove entries of the parent could put a
// link of his own in place of the new directory between its creation and
// its use.  Only the parent's owner (and root) may do that in a directory
// that others may not write to, or that has the sticky bit.
bool safe_from_others(const struct stat &st) {
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return !(st.st_mode & S_IWOTH) || (st.st_mode & S_ISVTX);
}

// access() alone passes a writable regular file, and mkdtemp would then
// fail instead of the next candidate being tried.  A parent from the
// environment is checked further: a relative one would make the result
// name another directory once the caller changes its working directory.
bool usable_parent(const char *dir, bool from_environment) {
  if (from_environment && dir[0] != '/') {
    errno = EINVAL;
    return false;
  }
  struct stat st;
  if (stat(dir, &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (from_environment && !safe_from_others(st)) {
    errno = EPERM;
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
      if (dir && usable_parent(dir, true)) return dir;
    }
  }
  for (const char *dir : {MANUTIL_CONFIGURED_TMPDIR, "/tmp"}) {
    if (usable_parent(dir, false)) return dir;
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
  // mkdtemp's 0700 is reduced by the umask (0500 under 0277, nothing at all
  // under 0700).  The parent is one that nobody else may change entries of
  // (or sticky), so the name still leads to the directory just made; the
  // check afterwards makes sure of it.
  // errno is cleared first: a check that fails without a call failing
  // leaves it as it was, and that may be any earlier call's.
  struct stat st;
  errno = 0;
  if (chmod(name, S_IRWXU) != 0 || lstat(name, &st) != 0 ||
      !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 07777) != S_IRWXU) {
    int saved = errno == 0 ? EPERM : errno;
    rmdir(name);
    free(name);
    errno = saved;
    return nullptr;
  }
  return name;
}
