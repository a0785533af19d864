// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "examples/rmtree.h"

namespace rmtree {
namespace {

// The kernel's directory record, as getdents64 fills the buffer.
struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Deeper trees than this are left alone: a temporary directory of this
// program holds index files, and the bound keeps the stack small inside a
// signal handler.
constexpr int kMaxDepth = 16;

bool dot_or_dotdot(const char* name) {
  return name[0] == '.' &&
         (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Empty the open directory fd; return the first errno met, or 0.
int empty_dir(int fd, int depth) {
  int first = 0;
  alignas(linux_dirent64) char buf[2048];
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n < 0) return first ? first : errno;
    if (n == 0) return first;
    for (ssize_t off = 0; off < n;) {
      auto* d = reinterpret_cast<linux_dirent64*>(buf + off);
      off += d->d_reclen;
      if (dot_or_dotdot(d->d_name)) continue;
      if (unlinkat(fd, d->d_name, 0) == 0) continue;
      int err = errno;
      if ((err == EISDIR || err == EPERM) && depth < kMaxDepth) {
        int sub = openat(fd, d->d_name,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          err = empty_dir(sub, depth + 1);
          close(sub);
          if (unlinkat(fd, d->d_name, AT_REMOVEDIR) == 0 && err == 0) {
            continue;
          }
          if (err == 0) err = errno;
        } else {
          err = errno;
        }
      }
      if (first == 0) first = err;
    }
  }
}

}  // namespace

int remove_tree(const char* dir) {
  int saved = errno;
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  int err = empty_dir(fd, 0);
  close(fd);
  if (rmdir(dir) != 0 && err == 0) err = errno;
  if (err != 0) {
    errno = err;
    return -1;
  }
  errno = saved;
  return 0;
}

void remove_tree_action(void* arg) {
  // A signal handler must leave errno as it found it.
  int saved = errno;
  remove_tree(static_cast<const char*>(arg));
  errno = saved;
}

}  // namespace rmtree
