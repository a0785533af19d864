// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <manutil/tempdir.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "xalloc.h"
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

// A candidate parent, opened once: everything after (the checks, the
// creation, the name returned) is about the directory this descriptor
// holds, so that a parent given as a link that somebody else changes
// meanwhile cannot have the checks made on one directory and the new one
// made in another.  access() alone would pass a writable regular file, and
// the creation would then fail instead of the next candidate being tried.
// A parent from the environment is checked further: a relative one would
// make the result name another directory once the caller changes its
// working directory.  Returns the descriptor, or -1 with errno set.
int usable_parent(const char *dir, bool from_environment) {
  if (from_environment && dir[0] != '/') {
    errno = EINVAL;
    return -1;
  }
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0)
    err = errno;
  else if (from_environment && !safe_from_others(st))
    err = EPERM;
  else if (faccessat(fd, ".", W_OK, 0) != 0)
    err = errno;
  if (err == 0) return fd;
  close(fd);
  errno = err;
  return -1;
}

// The environment is trusted only in an unprivileged process: a privileged
// one must not let its caller pick where it creates files.  *name is the
// name the descriptor was opened by.
int writable_parent(const char **name) {
  if (!runs_privileged()) {
    for (const char *var : {"TMPDIR", "TMP"}) {
      const char *dir = getenv(var);
      int fd = dir ? usable_parent(dir, true) : -1;
      if (fd >= 0) {
        *name = dir;
        return fd;
      }
    }
  }
  for (const char *dir : {MANUTIL_CONFIGURED_TMPDIR, "/tmp"}) {
    int fd = usable_parent(dir, false);
    if (fd >= 0) {
      *name = dir;
      return fd;
    }
  }
  return -1;
}

// The absolute name of the directory fd holds, as the kernel resolved it;
// the name it was opened by where /proc cannot tell.
char *resolved_name(int fd, const char *opened_as) {
  char proc[40], buf[PATH_MAX];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(proc, buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return xstrdup(opened_as);
  buf[n] = '\0';
  return xstrdup(buf);
}

// A new directory tag and six random characters in parent, made with mode
// 0700 less the umask (mkdtemp's rule, but relative to a descriptor).
// Its name goes into *made.
int make_directory(int parent, const char *tag, char **made) {
  static const char alphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char bits[6];
    size_t got = 0;
    while (got < sizeof bits) {
      ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
      if (n > 0) got += static_cast<size_t>(n);
    }
    char suffix[7];
    for (size_t i = 0; i < 6; ++i) suffix[i] = alphabet[bits[i] % 62];
    suffix[6] = '\0';
    char *name = xasprintf("%s%s", tag, suffix);
    if (mkdirat(parent, name, S_IRWXU) == 0) {
      *made = name;
      return 0;
    }
    int err = errno;
    free(name);
    if (err != EEXIST) {
      errno = err;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

extern "C" MANUTIL_API char *create_tempdir(const char *tag) noexcept {
  if (strchr(tag, '/')) {
    errno = EINVAL;
    return nullptr;
  }
  const char *opened_as = nullptr;
  int parent = writable_parent(&opened_as);
  if (parent < 0) return nullptr;
  char *name = nullptr;
  if (make_directory(parent, tag, &name) != 0) {
    int saved = errno;
    close(parent);
    errno = saved;
    return nullptr;
  }
  // The umask may have taken bits off 0700 (0500 under 0277, nothing at
  // all under 0700): the mode is set on the new directory itself, opened
  // without following a link, and checked there.  The parent is one that
  // nobody else may change entries of (or sticky), so the name still leads
  // to the directory just made; a check that fails removes that one.
  // errno is cleared first: a check that fails without a call failing
  // leaves it as it was, and that may be any earlier call's.
  struct stat st;
  errno = 0;
  int fd =
      openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool ok = fd >= 0 && fchmod(fd, S_IRWXU) == 0 && fstat(fd, &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
            (st.st_mode & 07777) == S_IRWXU;
  int saved = errno == 0 ? EPERM : errno;
  if (fd >= 0) close(fd);
  char *result = nullptr;
  if (ok) {
    char *dir = resolved_name(parent, opened_as);
    result = xasprintf("%s/%s", dir, name);
    free(dir);
  } else {
    unlinkat(parent, name, AT_REMOVEDIR);
  }
  free(name);
  close(parent);
  if (!ok) errno = saved;
  return result;
}
