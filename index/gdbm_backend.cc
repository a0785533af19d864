// SPDX-License-Identifier: GPL-3.0-or-later
// The GDBM binding: opening, timing and closing an index, and the raw key
// iteration under the sorted traversal of keyorder.cc.
// Contracts of the exported functions: <manidx/indexdb.h>.
#include <config.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <gdbm.h>
#include <linux/fs.h>
#include <manidx/indexdb.h>
#include <manutil/debug.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "internal.h"
#include "xalloc.h"

namespace {

// 1 while man_gdbm_open_wrapper runs, or a write handle is synced and
// closed for its publication: trap_error then jumps to open_env.
unsigned char opening;
jmp_buf open_env;

// How long a writer waits for the writer lock, in milliseconds.
long lock_wait_ms = 0;

// A handle opened for writing: the private file it works on, in the
// directory of the published file, and the writer lock it holds.  Kept
// beside the handle, whose public record has room for nothing more.
struct Update {
  man_gdbm_wrapper wrap;
  int dir_fd;          // the published file's directory
  int lock_fd;         // holds the writer lock
  char *base;          // the published file's name in dir_fd
  char *private_base;  // the private file's name in dir_fd
  Update *next;
};
// Every write handle open in the process; rarely more than one.
Update *updates;

Update *find_update(man_gdbm_wrapper wrap) {
  for (Update *u = updates; u; u = u->next)
    if (u->wrap == wrap) return u;
  return nullptr;
}

// Unlink u from the table; null when wrap has none (a read handle).
Update *take_update(man_gdbm_wrapper wrap) {
  for (Update **at = &updates; *at; at = &(*at)->next) {
    if ((*at)->wrap != wrap) continue;
    Update *u = *at;
    *at = u->next;
    return u;
  }
  return nullptr;
}

// Remove the private file, drop the lock, release u.  errno is kept, for
// the failures this ends.
void discard(Update *u, bool remove_private) {
  int err = errno;
  if (remove_private) unlinkat(u->dir_fd, u->private_base, 0);
  close(u->lock_fd);
  close(u->dir_fd);
  free(u->base);
  free(u->private_base);
  free(u);
  errno = err;
}

long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The writer lock of the index base in dir_fd: an exclusive flock on the
// file "BASE.lock" beside it, which stays there.  A lock of its own and not
// GDBM's on the index, since readers open the published file without any
// lock, and the published file is replaced at every update.  flock, not a
// record lock: it needs no descriptor open for writing, and a process that
// ends for any reason, killed included, drops it.  Returns the descriptor,
// -1 with errno set on failure, -2 when another writer holds the lock for
// longer than lock_wait_ms.
int take_lock(int dir_fd, const char *base) {
  char *lock_base = manidx::join({base, ".lock"});
  int fd = openat(dir_fd, lock_base, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  0644);
  // A lock file that another user made can still be locked when it can be
  // read; one that is not there and cannot be made leaves the first error.
  if (fd < 0 && errno == EACCES) {
    fd = openat(dir_fd, lock_base, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) errno = EACCES;
  }
  free(lock_base);
  if (fd < 0) return -1;
  const long deadline = now_ms() + lock_wait_ms;
  long pause_ms = 1;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;
    long left = deadline - now_ms();
    if (left <= 0) {
      close(fd);
      return -2;
    }
    long nap = pause_ms < left ? pause_ms : left;
    struct timespec t = {nap / 1000, (nap % 1000) * 1000000};
    nanosleep(&t, nullptr);
    if (pause_ms < 50) pause_ms *= 2;
  }
  int err = errno;
  close(fd);
  errno = err;
  return -1;
}

// Copy the whole of from into to: a reflink clone where the file system
// offers one (the two files then share their blocks until one is written),
// else the kernel's copy, else reads and writes.
int copy_contents(int from, int to, off_t size) {
  if (ioctl(to, FICLONE, from) == 0) return 0;
  off_t done = 0;
  while (done < size) {
    ssize_t n = copy_file_range(from, nullptr, to, nullptr,
                                static_cast<size_t>(size - done), 0);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n == 0) return 0;  // the file was shorter than its size said
    if (errno == EINTR) continue;
    if (done == 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
                      errno == EOPNOTSUPP || errno == EPERM))
      break;
    return -1;
  }
  if (done >= size) return 0;
  static char buf[65536];
  for (;;) {
    ssize_t n = read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    for (ssize_t put = 0; put < n;) {
      ssize_t m = write(to, buf + put, static_cast<size_t>(n - put));
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return -1;
      put += m;
    }
  }
}

// The failure of a write open before GDBM is reached, as gdbm_errno and
// errno say it.
Update *fail_update(int gdbm_code, int err) {
  gdbm_errno = gdbm_code;
  errno = err;
  return nullptr;
}

// Get the private file of a write open of name ready, beside the published
// file: a copy of it (for GDBM_WRITER and GDBM_WRCREAT when it exists), or
// an empty file, under the writer lock.  *path is the private file's name
// for gdbm_open.  A symbolic link is followed, so that the file it names is
// the one replaced.  A private file that a writer cut short left is
// removed: whoever holds the lock is the only writer, so its owner is gone.
Update *prepare_update(const char *name, int flags, char **path) {
  const int mode = flags & GDBM_OPENMASK;
  char *target = nullptr;
  struct stat st;
  if (lstat(name, &st) == 0 && S_ISLNK(st.st_mode)) {
    target = realpath(name, nullptr);
    if (!target) return fail_update(GDBM_FILE_OPEN_ERROR, errno);
  } else {
    target = xstrdup(name);
  }
  char *slash = strrchr(target, '/');
  const char *base = slash ? slash + 1 : target;
  char *dir =
      slash ? manidx::join({std::string_view(
                  target,
                  slash == target ? 1 : static_cast<size_t>(slash - target))})
            : xstrdup(".");
  int dir_fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = errno;
  free(dir);
  if (dir_fd < 0) {
    free(target);
    return fail_update(GDBM_FILE_OPEN_ERROR, err);
  }
  Update *u = XZALLOC(Update);
  u->dir_fd = dir_fd;
  u->lock_fd = -1;
  u->base = xstrdup(base);
  u->private_base = manidx::join({base, ".new"});
  // gdbm_open takes a name: the private file's, through the same directory.
  *path = manidx::join(
      {std::string_view(target,
                        slash ? static_cast<size_t>(slash + 1 - target) : 0),
       u->private_base});
  free(target);
  auto fail = [&](int gdbm_code, int e, bool remove_private) {
    if (u->lock_fd < 0) remove_private = false;  // not ours to touch
    discard(u, remove_private);
    free(*path);
    *path = nullptr;
    return fail_update(gdbm_code, e);
  };
  // A writer of an index that is not there fails before it leaves a lock
  // file behind.
  bool exists = fstatat(dir_fd, u->base, &st, 0) == 0;
  if (!exists && (errno != ENOENT || mode == GDBM_WRITER))
    return fail(GDBM_FILE_OPEN_ERROR, errno, false);
  if (exists && S_ISDIR(st.st_mode))
    return fail(GDBM_FILE_OPEN_ERROR, EISDIR, false);

  u->lock_fd = take_lock(dir_fd, u->base);
  if (u->lock_fd == -2) {
    debug("index %s is being updated by another writer\n", name);
    u->lock_fd = -1;
    return fail(GDBM_CANT_BE_WRITER, EAGAIN, false);
  }
  if (u->lock_fd < 0) return fail(GDBM_FILE_OPEN_ERROR, errno, false);
  if (unlinkat(dir_fd, u->private_base, 0) == 0)
    debug("removed %s, left by a writer that did not finish\n",
          u->private_base);

  // What the lock protected may have changed meanwhile: another writer
  // published.  The source is opened for writing, as an update in place
  // needed it: permissions mean what they meant.
  int src = -1;
  exists = false;
  if (mode != GDBM_NEWDB || fstatat(dir_fd, u->base, &st, 0) == 0) {
    src = openat(dir_fd, u->base, O_RDWR | O_CLOEXEC);
    if (src < 0 && (errno != ENOENT || mode == GDBM_WRITER))
      return fail(GDBM_FILE_OPEN_ERROR, errno, false);
    exists = src >= 0 && fstat(src, &st) == 0;
    // Another program writing the file in place holds GDBM's exclusive
    // lock: a copy now could catch it half-way.  GDBM's shared lock, as a
    // reader takes it, keeps it out while the copy is made.
    if (src >= 0 && mode != GDBM_NEWDB && flock(src, LOCK_SH | LOCK_NB) != 0) {
      err = errno;
      close(src);
      return err == EWOULDBLOCK ? fail(GDBM_CANT_BE_WRITER, EAGAIN, false)
                                : fail(GDBM_FILE_OPEN_ERROR, err, false);
    }
  }
  int fd = openat(dir_fd, u->private_base,
                  O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  exists ? 0600 : 0644);
  if (fd < 0) {
    err = errno;
    if (src >= 0) close(src);
    return fail(GDBM_FILE_OPEN_ERROR, err, false);
  }
  bool copied = true;
  if (exists) {
    // The new index keeps the old one's permissions and, where the caller
    // may give them, owner and group; until the first write, its times.
    fchmod(fd, st.st_mode & 07777);
    if (st.st_uid != geteuid() || st.st_gid != getegid())
      if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not the caller's to give: the new index is the caller's own.
      }
    if (mode != GDBM_NEWDB) {
      copied = copy_contents(src, fd, st.st_size) == 0;
      struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (copied) futimens(fd, times);
    }
  }
  err = errno;
  if (src >= 0) close(src);
  close(fd);
  if (!copied) return fail(GDBM_FILE_WRITE_ERROR, err, true);
  return u;
}

bool needs_probe(int flags) {
  return flags != GDBM_NEWDB && flags != (GDBM_NEWDB | GDBM_FAST);
}

// After a failed fetch or key step, GDBM's error code tells "not there"
// from damage.
bool failed_by_damage() { return gdbm_errno != GDBM_ITEM_NOT_FOUND; }

// The cause of a failed open, as the header promises it to callers: GDBM's
// code, and the system's error number only where GDBM's code stands for a
// system call that failed (else 0, so that nothing stale is printed).  A
// file GDBM wants recovered says so, whichever error it met first.
struct OpenFailure {
  int gdbm;
  int sys;
};

OpenFailure failure_of(GDBM_FILE file) {
  OpenFailure f = {gdbm_errno, errno};
  if (f.gdbm == GDBM_MALLOC_ERROR) xalloc_die();
  if (file && gdbm_needs_recovery(file)) f.gdbm = GDBM_NEED_RECOVERY;
  if (f.gdbm == GDBM_NO_ERROR) f.gdbm = GDBM_UNKNOWN_ERROR;
  // A lock held elsewhere is a failed system call too, though GDBM does
  // not count it among them: its EAGAIN tells it from a refused lock.
  bool lock = f.gdbm == GDBM_CANT_BE_READER || f.gdbm == GDBM_CANT_BE_WRITER;
  if (!gdbm_check_syserr(f.gdbm) && !lock) f.sys = 0;
  return f;
}

// Close what a failed open left open without losing the cause: gdbm_close
// resets gdbm_errno, and may change errno.  A write open's private file
// goes, and its lock.
man_gdbm_wrapper fail_open(GDBM_FILE file, OpenFailure f, Update *u,
                           char *path) {
  if (file) gdbm_close(file);
  if (u) discard(u, true);
  free(path);
  gdbm_errno = f.gdbm;
  errno = f.sys;
  return nullptr;
}

// GDBM's fatal errors that mean a write did not reach the file (a full
// file system, an I/O error), not that the file is damaged.
bool write_failed(int code) {
  return code == GDBM_FILE_WRITE_ERROR || code == GDBM_FILE_SYNC_ERROR ||
         code == GDBM_FILE_TRUNCATE_ERROR;
}

// Close the GDBM file of a write handle under the trap: a fatal error
// there is a failed publication, not the end of the process.  To publish,
// the file is first reorganised where its session calls for it, and synced;
// else its free-space account is dropped.  False with errno set when GDBM
// failed; the file is then closed as far as GDBM lets it, its descriptor
// at least.
bool close_private(GDBM_FILE file, bool publish) {
  int volatile fd = -1;
  int volatile err = 0;
  bool volatile closed = false;
  opening = 1;
  if (setjmp(open_env)) {
    // A second fatal error, from the close after a failed sync, leaves
    // GDBM's state unknown: only the descriptor is closed then.
    err = errno ? errno : EIO;
    if (!closed) {
      closed = true;
      if (setjmp(open_env) == 0)
        gdbm_close(file);
      else if (fd >= 0)
        close(fd);
    }
    opening = 0;
    errno = err;
    return false;
  }
  if (publish) {
    // A reorganisation puts a new file in the private file's place.
    if (manidx::finish_writer(file) != 0) err = errno ? errno : EIO;
    fd = gdbm_fdesc(file);
    if (!err && (gdbm_sync(file) != 0 || fsync(fd) != 0))
      err = errno ? errno : EIO;
  } else {
    manidx::forget_writer(file);
    fd = gdbm_fdesc(file);
  }
  closed = true;
  if (gdbm_close(file) != 0 && !err) err = errno ? errno : EIO;
  opening = 0;
  errno = err;
  return err == 0;
}

man_gdbm_wrapper as_wrapper(void *wrap) {
  return static_cast<man_gdbm_wrapper>(wrap);
}

}  // namespace

namespace manidx {

man_gdbm_wrapper in_use;

// GDBM does not say which file its fatal error is about: it is the one of
// the library's latest GDBM call.  GDBM would end the process with status
// 1 after this returns, the status of "nothing found" to many callers, and
// without a file name; the report is the library's own, with status 2.
void trap_error(const char *message) {
  if (opening) {
    debug("gdbm error: %s\n", message);
    longjmp(open_env, 1);
  }
  man_gdbm_wrapper dbf = in_use;
  if (!dbf) {
    fprintf(stderr, "gdbm fatal: %s\n", message);
    return;
  }
  const int code = gdbm_errno;
  if (code == GDBM_MALLOC_ERROR) xalloc_die();
  // The update ends here, unpublished: its private file goes now, since
  // the process does not get to close the handle.
  Update *u = find_update(dbf);
  if (u) unlinkat(u->dir_fd, u->private_base, 0);
  // GDBM's message for a failed write may name no cause ("unused error
  // code" in 1.23): its code and the system's error say it.
  if (u && write_failed(code))
    error(2, errno, "cannot update index %s, which is left as it was: %s",
          dbf->name, gdbm_strerror(code));
  error(0, 0, "cannot read index %s: %s", dbf->name, message);
  gripe_corrupt_data(dbf);
}

void die_if_out_of_memory() {
  if (gdbm_errno == GDBM_MALLOC_ERROR) xalloc_die();
}

void store_or_gripe(man_gdbm_wrapper dbf, datum key, datum content) {
  in_use = dbf;
  if (gdbm_store(dbf->file, key, content, GDBM_REPLACE) == 0) {
    note_store(dbf->file);
    return;
  }
  die_if_out_of_memory();
  gripe_replace_key(dbf, key.dptr);
}

bool insert_or_gripe(man_gdbm_wrapper dbf, datum key, datum content) {
  in_use = dbf;
  int rc = gdbm_store(dbf->file, key, content, GDBM_INSERT);
  if (rc == 0) {
    note_store(dbf->file);
    return true;
  }
  if (rc == 1) return false;
  die_if_out_of_memory();
  // Damage that the lookup met ends the process as a fetch's does; any
  // other failure is the store's (a write, a read-only handle, ...).
  switch (gdbm_errno) {
    case GDBM_FILE_READ_ERROR:
    case GDBM_FILE_EOF:
    case GDBM_NEED_RECOVERY:
    case GDBM_BAD_BUCKET:
    case GDBM_BAD_HASH_TABLE:
    case GDBM_BAD_DIR_ENTRY:
    case GDBM_BUCKET_CACHE_CORRUPTED:
    case GDBM_BAD_HASH_ENTRY:
      gripe_corrupt_data(dbf);
    default:
      gripe_replace_key(dbf, key.dptr);
  }
}

datum unsorted_firstkey(void *wrap) {
  man_gdbm_wrapper dbf = as_wrapper(wrap);
  in_use = dbf;
  datum key = gdbm_firstkey(dbf->file);
  if (!key.dptr && failed_by_damage()) {
    die_if_out_of_memory();
    gripe_corrupt_data(dbf);
  }
  return key;
}

datum unsorted_nextkey(void *wrap, datum key) {
  man_gdbm_wrapper dbf = as_wrapper(wrap);
  in_use = dbf;
  datum next = gdbm_nextkey(dbf->file, key);
  if (!next.dptr && failed_by_damage()) {
    die_if_out_of_memory();
    gripe_corrupt_data(dbf);
  }
  return next;
}

// Closing a write handle this way, past man_gdbm_close (man_gdbm_abandon
// does), abandons it.
void raw_close(void *wrap) {
  man_gdbm_wrapper dbf = as_wrapper(wrap);
  if (in_use == dbf) in_use = nullptr;
  Update *u = take_update(dbf);
  if (!u) {
    finish_writer(dbf->file);
    gdbm_close(dbf->file);
    return;
  }
  // Unlinked first, so that GDBM's flush at its close has nothing to keep.
  unlinkat(u->dir_fd, u->private_base, 0);
  close_private(dbf->file, false);
  discard(u, false);
}

datum terminated(datum dat) {
  // Everything this library writes ends with its NUL; only a damaged file
  // needs the extra byte, so the common case costs no copy.
  if (dat.dptr && (dat.dsize <= 0 || dat.dptr[dat.dsize - 1] != '\0')) {
    size_t used = dat.dsize > 0 ? static_cast<size_t>(dat.dsize) : 0;
    dat.dptr = static_cast<char *>(xrealloc(dat.dptr, used + 1));
    dat.dptr[used] = '\0';
  }
  return dat;
}

datum fetch_content(man_gdbm_wrapper dbf, datum key) {
  in_use = dbf;
  datum content = gdbm_fetch(dbf->file, key);
  // Every reader takes a failed fetch for absence or damage; want of
  // memory is neither.
  if (!content.dptr) die_if_out_of_memory();
  return terminated(content);
}

datum fetch_or_gripe(man_gdbm_wrapper dbf, datum key) {
  datum content = fetch_content(dbf, key);
  if (!content.dptr && failed_by_damage()) gripe_corrupt_data(dbf);
  return content;
}

datum string_datum(const char *s) {
  return datum{const_cast<char *>(s), static_cast<int>(strlen(s) + 1)};
}

}  // namespace manidx

// The trap catches GDBM's fatal errors during the open and the probe; a
// probe that fails for any reason but the key's absence fails the open,
// since a file that cannot answer it is no usable index.  Every failure
// closes what was opened and keeps its cause in gdbm_errno and errno.
//
// No writer of this library changes the published file (a writer works on
// its private file and replaces the published one by a rename) or takes
// GDBM's lock on it: a reader never waits for one, and keeps the file it
// opened, one whole version, until it closes it.  Readers still take GDBM's
// shared lock, which keeps out another program that writes the file in
// place under GDBM's exclusive lock.
extern "C" MANUTIL_API man_gdbm_wrapper
man_gdbm_open_wrapper(const char *name, int flags) noexcept {
  // A write handle's private file is guarded by the writer lock: GDBM's
  // would add nothing there.
  const int gdbm_flags = (flags & GDBM_OPENMASK) == GDBM_READER
                             ? flags | GDBM_CLOEXEC
                             : flags | GDBM_CLOEXEC | GDBM_NOLOCK;
  char *path = nullptr;
  Update *const u = (flags & GDBM_OPENMASK) == GDBM_READER
                        ? nullptr
                        : prepare_update(name, flags, &path);
  if ((flags & GDBM_OPENMASK) != GDBM_READER && !u) return nullptr;
  char *const p = path;
  // Set between setjmp and a possible longjmp, so it must be volatile.
  GDBM_FILE volatile file = nullptr;

  opening = 1;
  if (setjmp(open_env)) {
    // The trap is disarmed first: should closing raise another fatal
    // error, GDBM gets it reported instead of a jump back here.
    opening = 0;
    return fail_open(file, failure_of(file), u, p);
  }
  gdbm_errno = GDBM_NO_ERROR;
  // Close-on-exec like every other descriptor of the libraries: a program
  // the caller starts must not inherit the index (nor its lock).  Added
  // here, not by the caller, so that the probe rule still sees the flags
  // as given.
  file = gdbm_open(p ? p : name, 0, gdbm_flags, 0644, manidx::trap_error);
  if (!file) {
    opening = 0;
    return fail_open(nullptr, failure_of(nullptr), u, p);
  }
  if (needs_probe(flags)) {
    datum probe = gdbm_fetch(file, manidx::string_datum(VER_KEY));
    if (probe.dptr) {
      free(probe.dptr);
    } else if (failed_by_damage()) {
      debug("gdbm error: %s\n", gdbm_strerror(gdbm_errno));
      opening = 0;
      return fail_open(file, failure_of(file), u, p);
    }
  }
  opening = 0;
  free(p);
  // Only a handle that is returned gets an account: a failed open closes
  // its file without raw_close.
  if (u) manidx::tune_writer(file);

  man_gdbm_wrapper wrap = XMALLOC(struct man_gdbm_wrapper_s);
  wrap->name = xstrdup(name);
  wrap->file = file;
  if (u) {
    u->wrap = wrap;
    u->next = updates;
    updates = u;
  }
  manidx::in_use = wrap;
  return wrap;
}

namespace {
void nothing_to_close(void *) {}
}  // namespace

// The order makes the publication atomic and durable: the private file's
// data reaches the disk before the rename makes it the index, and the
// directory after it, so that a power cut at any point leaves the old
// index or the new one.  The lock is dropped last: the next writer copies
// what this one published.
extern "C" MANUTIL_API int man_gdbm_commit(man_gdbm_wrapper wrap) noexcept {
  if (!wrap) return 0;
  Update *u = take_update(wrap);
  if (!u) {
    man_gdbm_close(wrap);
    return 0;
  }
  if (manidx::in_use == wrap) manidx::in_use = nullptr;
  int err = 0;
  if (!close_private(wrap->file, true)) {
    err = errno;
  } else if (renameat(u->dir_fd, u->private_base, u->dir_fd, u->base) != 0) {
    err = errno;
  } else {
    if (fsync(u->dir_fd) != 0) err = errno;
    discard(u, false);
    u = nullptr;
  }
  if (u) discard(u, true);
  man_xdbm_close(wrap, nothing_to_close);
  errno = err;
  return err ? -1 : 0;
}

extern "C" MANUTIL_API void man_gdbm_abandon(man_gdbm_wrapper wrap) noexcept {
  man_xdbm_close(wrap, manidx::raw_close);
}

extern "C" MANUTIL_API void man_gdbm_close(man_gdbm_wrapper wrap) noexcept {
  if (wrap && find_update(wrap)) {
    char *name = xstrdup(wrap->name);
    if (man_gdbm_commit(wrap) != 0)
      error(0, errno, "cannot publish index %s", name);
    free(name);
    return;
  }
  man_xdbm_close(wrap, manidx::raw_close);
}

extern "C" MANUTIL_API long man_gdbm_set_lock_wait(long milliseconds) noexcept {
  long old = lock_wait_ms;
  lock_wait_ms = milliseconds > 0 ? milliseconds : 0;
  return old;
}

extern "C" MANUTIL_API datum man_gdbm_firstkey(man_gdbm_wrapper wrap) noexcept {
  return man_xdbm_firstkey(wrap, manidx::unsorted_firstkey,
                           manidx::unsorted_nextkey);
}

extern "C" MANUTIL_API datum man_gdbm_nextkey(man_gdbm_wrapper wrap,
                                              datum key) noexcept {
  return man_xdbm_nextkey(wrap, key);
}

extern "C" MANUTIL_API struct timespec man_gdbm_get_time(
    man_gdbm_wrapper wrap) noexcept {
  struct stat st;
  if (fstat(gdbm_fdesc(wrap->file), &st) != 0) return timespec{-1, -1};
  return st.st_mtim;
}

extern "C" MANUTIL_API int man_gdbm_set_time(
    man_gdbm_wrapper wrap, const struct timespec time) noexcept {
  struct timespec times[2] = {time, time};
  return futimens(gdbm_fdesc(wrap->file), times);
}
