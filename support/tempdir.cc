#include <config.h>
#include <errno.h>
#include <manutil/tempdir.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>

#include "xvasprintf.h"

namespace {

// The first candidate parent that the real user may write to, or null with
// errno from the last access().  The environment is trusted only while the
// process runs with its own ids: a set-id program must not let its caller
// pick where it creates files.
const char *writable_parent() {
  if (getuid() == geteuid() && getgid() == getegid()) {
    for (const char *var : {"TMPDIR", "TMP"}) {
      const char *dir = getenv(var);
      if (dir && access(dir, W_OK) == 0) return dir;
    }
  }
  for (const char *dir : {MANUTIL_CONFIGURED_TMPDIR, "/tmp"}) {
    if (access(dir, W_OK) == 0) return dir;
  }
  return nullptr;
}

}  // namespace

// Create a new directory, mode 0700, named tag followed by six characters
// chosen by mkdtemp, in the first writable of $TMPDIR, $TMP (both only when
// the real and effective user and group ids agree), the configured
// temporary directory and /tmp.  Return its path, which the caller frees
// with free() (and removes when done).  Return null with errno set when no
// candidate is writable or mkdtemp fails; nothing is printed.
extern "C" MANUTIL_API char *create_tempdir(const char *tag) noexcept {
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
