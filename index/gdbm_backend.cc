// SPDX-License-Identifier: GPL-3.0-or-later
// The GDBM binding: opening, timing and closing an index, and the raw key
// iteration under the sorted traversal of keyorder.cc.
// Contracts of the exported functions: <manidx/indexdb.h>.
#include <attr/error_context.h>
#include <attr/libattr.h>
#include <config.h>
#include <dirent.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <gdbm.h>
#include <grp.h>
#include <linux/fs.h>
#include <manidx/indexdb.h>
#include <manutil/cleanup.h>
#include <manutil/debug.h>
#include <pthread.h>
#include <pwd.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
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
//
// Every file of an update is reached through dir_fd and a name without a
// slash, never followed where it is a link, and made exclusively: the
// directory may be writable by others (the cache directory of a dedicated
// user, updated by root), who may rename, replace or plant any entry at
// any moment.  What they do then can fail the update, but never make it
// write a file outside the directory or one it did not make.
struct Update {
  man_gdbm_wrapper wrap;
  int dir_fd;      // the published file's directory
  int lock_fd;     // holds the writer lock
  int private_fd;  // the private file; GDBM works on a duplicate
  char *base;      // the published file's name in dir_fd
  char *shown;     // the published file's path, for messages
  // The private file's name in dir_fd, or null while it has none (an
  // O_TMPFILE file, named only for its publication).  Read by the removal
  // on a fatal signal.
  char *volatile private_base;
  bool on_signal;  // that removal is on the cleanup stack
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

// The cleanup-stack action of man_gdbm_discard_on_signal: async-signal-safe.
void remove_private_name(void *arg) {
  Update *u = static_cast<Update *>(arg);
  char *name = u->private_base;
  if (name) unlinkat(u->dir_fd, name, 0);
}

// Remove the private file, drop the lock, release u.  errno is kept, for
// the failures this ends.
void discard(Update *u, bool remove_private) {
  int err = errno;
  if (u->on_signal) pop_cleanup(remove_private_name, u);
  if (remove_private && u->private_base)
    unlinkat(u->dir_fd, u->private_base, 0);
  if (u->private_fd >= 0) close(u->private_fd);
  if (u->lock_fd >= 0) close(u->lock_fd);
  close(u->dir_fd);
  free(u->base);
  free(u->shown);
  free(u->private_base);
  free(u);
  errno = err;
}

long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Fatal signals wait while a private file's name changes hands, so that
// the removal on a signal never removes a name that is no longer ours.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

 private:
  sigset_t old_;
};

// Private files that have a name are "BASE.new." and eight characters of
// this alphabet, drawn from the kernel's random source: nobody can plant
// one in advance, and the next writer recognises those a dead writer left.
constexpr char kNameAlphabet[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
constexpr size_t kRandomChars = 8;

char *private_name(const char *base) {
  unsigned char bits[kRandomChars];
  size_t got = 0;
  while (got < sizeof bits) {
    ssize_t n = getrandom(bits + got, sizeof bits - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  char suffix[kRandomChars + 1];
  for (size_t i = 0; i < kRandomChars; ++i)
    suffix[i] = kNameAlphabet[bits[i] % 64];
  suffix[kRandomChars] = '\0';
  return manidx::join({base, ".new.", suffix});
}

// Whether entry is a private file of base's writers: "BASE.new." with a
// random part, or "BASE.new", the name earlier versions used.
bool is_private_name(const char *entry, const char *base) {
  size_t len = strlen(base);
  if (strncmp(entry, base, len) != 0 || strncmp(entry + len, ".new", 4) != 0)
    return false;
  const char *rest = entry + len + 4;
  if (*rest == '\0') return true;
  if (*rest != '.' || strlen(rest + 1) != kRandomChars) return false;
  return strspn(rest + 1, kNameAlphabet) == kRandomChars;
}

// Remove the private files that writers who ended without closing left in
// dir_fd, under the writer lock, so that no live writer owns them.  Only
// regular files of the caller or of the index's owner go: a name is all
// that goes, never a file that a link leads to.
void remove_stale_private(int dir_fd, const char *base, uid_t index_owner) {
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR *d = fdopendir(fd);
  if (!d) {
    close(fd);
    return;
  }
  while (struct dirent *e = readdir(d)) {
    if (!is_private_name(e->d_name, base)) continue;
    struct stat st;
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    if (st.st_uid != geteuid() && st.st_uid != index_owner) continue;
    if (unlinkat(dir_fd, e->d_name, 0) == 0)
      debug("removed %s, left by a writer that did not finish\n", e->d_name);
  }
  closedir(d);
}

// make(candidate) under fresh random private names of base until it
// succeeds (a result of 0 or more, and the name goes into *name) or fails
// otherwise than with EEXIST (-1, errno kept); 64 names taken by others in
// a row fail with EEXIST.
template <typename Make>
int with_fresh_name(const char *base, char **name, Make &&make) {
  for (int tries = 0; tries < 64; ++tries) {
    char *candidate = private_name(base);
    int rc = make(candidate);
    if (rc >= 0) {
      *name = candidate;
      return rc;
    }
    int err = errno;
    free(candidate);
    if (err != EEXIST) {
      errno = err;
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// A new private file in dir_fd, open for reading and writing with the
// given permission bits (less the umask): unnamed (O_TMPFILE) where the
// file system offers it, so that nobody can reach it and nothing of it
// survives its writer; else under a fresh random name, made exclusively,
// which goes into *name.
int make_private(int dir_fd, const char *base, mode_t mode, char **name) {
  *name = nullptr;
  int fd = openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  return with_fresh_name(base, name, [&](const char *candidate) {
    return openat(dir_fd, candidate,
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  });
}

// Give u's unnamed private file a fresh random name in its directory, for
// the rename that publishes it.  Linking a descriptor by AT_EMPTY_PATH
// needs a capability; /proc's name for it does not.
int name_private(Update *u) {
  if (u->private_base) return 0;
  char proc[40];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", u->private_fd);
  char *named = nullptr;
  int rc = with_fresh_name(u->base, &named, [&](const char *candidate) {
    int linked = linkat(u->private_fd, "", u->dir_fd, candidate, AT_EMPTY_PATH);
    if (linked != 0 && (errno == ENOENT || errno == EPERM))
      linked = linkat(AT_FDCWD, proc, u->dir_fd, candidate, AT_SYMLINK_FOLLOW);
    return linked;
  });
  // private_base is volatile (the signal cleanup reads it): set once, whole.
  if (rc >= 0) u->private_base = named;
  return rc < 0 ? -1 : 0;
}

// The permission bits of the writer lock of an index of mode index_mode:
// only those who may write the index may open it (for writing, which
// flock does not need, but which keeps readers from opening it), so that
// nobody else can hold it.  Only an index that everybody may write has a
// lock that everybody may open.
mode_t lock_mode(mode_t index_mode) {
  return S_IRUSR | S_IWUSR |
         ((index_mode & S_IWGRP) ? (S_IRGRP | S_IWGRP) : 0) |
         ((index_mode & S_IWOTH) ? (S_IROTH | S_IWOTH) : 0);
}

// Whether the lock file st can only have been made and opened by the
// index's writers: a regular file of one link, of the index's owner, of
// root or of the caller, open to the group only where the index's group
// may write the index, and to nobody else.  A lock file that is not is
// replaced: whoever made it may hold it for ever.
bool trusted_lock(const struct stat &st, const struct stat *index) {
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH | S_ISUID | S_ISGID))
    return false;
  if ((st.st_mode & S_IRWXO) && !(index && (index->st_mode & S_IWOTH)))
    return false;
  const bool group_writes =
      index && (index->st_mode & S_IWGRP) && st.st_gid == index->st_gid;
  if ((st.st_mode & S_IRWXG) && !group_writes) return false;
  if (st.st_uid == 0 || st.st_uid == geteuid()) return true;
  if (index && st.st_uid == index->st_uid) return true;
  // A group member's lock, of the index's group.
  return group_writes;
}

// Create the lock file of an index: its owner and group those of the index
// where the caller may give them (root may: its lock must not keep the
// owner out), its mode as lock_mode says.
int create_lock(int dir_fd, const char *lock_base, const struct stat *index) {
  const mode_t mode = lock_mode(index ? index->st_mode : 0644);
  int fd = openat(
      dir_fd, lock_base,
      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  if (index) {
    uid_t uid = geteuid() == 0 ? index->st_uid : static_cast<uid_t>(-1);
    if (fchown(fd, uid, index->st_gid) != 0) {
      // Not the caller's to give: the lock stays the caller's own, and
      // its group the caller's, closed to that group.
      fchmod(fd, S_IRUSR | S_IWUSR);
      return fd;
    }
  }
  // fchown may clear nothing here, but the umask may have taken bits.
  fchmod(fd, mode);
  return fd;
}

// The writer lock of the index base in dir_fd: an exclusive flock on the
// file "BASE.lock" beside it, which stays there.  A lock of its own and not
// GDBM's on the index, since readers open the published file without any
// lock, and the published file is replaced at every update.  flock, not a
// record lock: a process that ends for any reason, killed included, drops
// it.  Opened without following a link and without blocking (a FIFO would
// block an open for reading or writing); anything but a regular file there
// is refused with a message naming it, a regular file that is not
// trusted_lock is replaced.  index is the published file, or null.
// Returns the descriptor, -1 with errno set on failure, -2 when another
// writer holds the lock for longer than lock_wait_ms.
int take_lock(int dir_fd, const char *base, const char *shown,
              const struct stat *index) {
  char *lock_base = manidx::join({base, ".lock"});
  const long deadline = now_ms() + lock_wait_ms;
  long pause_ms = 1;
  int result = -1;
  int err = 0;
  for (int replaced = 0;;) {
    int fd =
        openat(dir_fd, lock_base, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = create_lock(dir_fd, lock_base, index);
      if (fd < 0 && errno == EEXIST) continue;  // made meanwhile
    }
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0) {
      err = errno;
      close(fd);
      break;
    }
    // A lock file the caller cannot open may be one that somebody else
    // planted, to be replaced as any other untrusted one.
    const int open_err = errno;
    const bool seen =
        fd >= 0 || fstatat(dir_fd, lock_base, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (seen && !S_ISREG(st.st_mode)) {
      // Not a lock; whatever it is, it is not the writers' to remove.
      if (fd >= 0) close(fd);
      error(0, 0, "cannot lock index %s: %s.lock is not a regular file", shown,
            shown);
      err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      break;
    }
    const bool unopened = fd < 0 && seen && open_err == EACCES;
    if (fd < 0 && !unopened) {
      err = open_err;
      break;
    }
    const mode_t wanted = lock_mode(index ? index->st_mode : 0644);
    // A writer's lock that was made when the index was less open (before
    // a chmod) keeps writers out that the index now lets in.
    const bool stale = (st.st_mode & 0777) != wanted;
    if (unopened || !trusted_lock(st, index)) {
      if (unopened && trusted_lock(st, index) && !stale) {
        err = EACCES;
        break;
      }
      if (fd >= 0) close(fd);
      // Replaced once; a second one means someone keeps planting them.
      if (replaced++ > 0 || unlinkat(dir_fd, lock_base, 0) != 0) {
        err = replaced > 1 ? EPERM : errno;
        error(0, 0,
              "cannot lock index %s: %s.lock may be held by users who "
              "cannot write the index",
              shown, shown);
        break;
      }
      debug("replaced %s.lock, which others than the writers may open\n",
            shown);
      continue;
    }
    // Its owner and root keep it as the index asks: root's lock is the
    // index's owner's and group's, so that root's runs lock nobody out.
    if (index && (stale || (geteuid() == 0 && (st.st_uid != index->st_uid ||
                                               st.st_gid != index->st_gid)))) {
      // A lock that cannot be given to the owner stays as it was: root's
      // next run tries again.
      bool owned =
          geteuid() != 0 || fchown(fd, index->st_uid, index->st_gid) == 0;
      if (owned && (geteuid() == 0 || st.st_uid == geteuid()))
        fchmod(fd, wanted);
    }
    int rc;
    while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
      // The name may have been given to another file since the open: the
      // lock is only the writers' one while the name still leads to it.
      struct stat now;
      if (fstatat(dir_fd, lock_base, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
          now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        result = fd;
        break;
      }
      close(fd);
      continue;
    }
    err = errno;
    close(fd);
    if (err != EWOULDBLOCK) break;
    long left = deadline - now_ms();
    if (left <= 0) {
      result = -2;
      break;
    }
    long nap = pause_ms < left ? pause_ms : left;
    struct timespec t = {nap / 1000, (nap % 1000) * 1000000};
    nanosleep(&t, nullptr);
    if (pause_ms < 50) pause_ms *= 2;
  }
  free(lock_base);
  errno = err;
  return result;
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

// Whether the caller belongs to group gid.
bool in_group(gid_t gid) {
  if (getegid() == gid) return true;
  int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  gid_t *groups = XNMALLOC(static_cast<size_t>(n), gid_t);
  n = getgroups(n, groups);
  bool found = false;
  for (int i = 0; i < n && !found; ++i) found = groups[i] == gid;
  free(groups);
  return found;
}

// Whether user uid belongs to group gid, as the user database says.
bool user_in_group(uid_t uid, gid_t gid) {
  struct passwd pw, *pwp = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &pwp) != 0 || !pwp) return false;
  if (pw.pw_gid == gid) return true;
  int n = 64;
  gid_t *groups = XNMALLOC(static_cast<size_t>(n), gid_t);
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups, &n) < 0) {
    groups = static_cast<gid_t *>(
        xreallocarray(groups, static_cast<size_t>(n), sizeof *groups));
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups, &n) < 0) n = 0;
  }
  bool found = false;
  for (int i = 0; i < n && !found; ++i) found = groups[i] == gid;
  free(groups);
  return found;
}

// Whether src carries a POSIX ACL beyond its permission bits.
bool has_acl(int src) {
  return fgetxattr(src, "system.posix_acl_access", nullptr, 0) >= 0;
}

// Whether a caller who is neither root nor the index's owner may replace
// the index st (open as src) by a file of its own, of st's group and mode,
// without anyone's access changing: the caller, a member of the group or
// given access by the other bits, gets the owner's bits, so they must be
// what it had; the owner, who is then only a member of the group, must
// be one, and the group's bits the owner's.  An ACL would have to be
// rewritten for the new owner: such an index is left to its owner and
// root.
bool new_owner_keeps_access(const struct stat &st, int src) {
  const mode_t owner = (st.st_mode >> 6) & 7, group = (st.st_mode >> 3) & 7,
               other = st.st_mode & 7;
  const mode_t had = in_group(st.st_gid) ? group : other;
  return owner == group && had == owner && !has_acl(src) &&
         user_in_group(st.st_uid, st.st_gid);
}

// The error handler of attr_copy_fd: quiet, since the failure is the
// update's and reported as such.
void attr_quiet(struct error_context *, const char *, ...) {}

// Every extended attribute that libattr's configuration does not say to
// skip, the ACL and security labels included.
int attr_wanted(const char *name, struct error_context *ctx) {
  return attr_copy_action(name, ctx) != ATTR_ACTION_SKIP;
}

// Give the private file to the index's owner and group with its mode,
// ACL and extended attributes (security labels included where the file
// system keeps them), copied from src with libattr.  Returns 0, or -1
// with errno set when that cannot all be kept.
int copy_metadata(int src, int to, const struct stat &st, bool keep_owner) {
  if (fchown(to, keep_owner ? st.st_uid : static_cast<uid_t>(-1), st.st_gid) !=
      0)
    return -1;
  if (fchmod(to, st.st_mode & 07777) != 0) return -1;
  struct error_context ctx = {attr_quiet, nullptr, nullptr};
  errno = 0;
  if (attr_copy_fd(nullptr, src, nullptr, to, attr_wanted, &ctx) != 0) {
    if (errno == 0) errno = EPERM;
    return -1;
  }
  return 0;
}

// The GDBM magic numbers, of the formats with 32- and 64-bit offsets and
// with sync counting.
bool gdbm_magic(uint32_t m) { return m >= 0x13579acdu && m <= 0x13579ad1u; }

// What the first bytes of fd say: 1 a GDBM file of this machine's byte
// order, 2 of the other, 0 something else, -1 unreadable (errno set).
int magic_of(int fd) {
  uint32_t magic = 0;
  ssize_t got;
  while ((got = pread(fd, &magic, sizeof magic, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) return -1;
  if (got != sizeof magic) return 0;
  if (gdbm_magic(magic)) return 1;
  return gdbm_magic(__builtin_bswap32(magic)) ? 2 : 0;
}

// Get the private file of a write open of name ready, beside the published
// file: a copy of it (for GDBM_WRITER and GDBM_WRCREAT when it exists), or
// an empty file, under the writer lock, with the published file's owner,
// group, mode, ACL and attributes.  A symbolic link is resolved once, here:
// the file it names is the one replaced, and only when that is a GDBM file
// already, since the link may lead anywhere, and only a link of the
// caller's or root's.  Private files that a writer
// cut short left are removed: whoever holds the lock is the only writer,
// so their owner is gone.
Update *prepare_update(const char *name, int flags) {
  const int mode = flags & GDBM_OPENMASK;
  char *target = nullptr;
  struct stat st;
  const bool linked = lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
  if (linked) {
    // A link that somebody else made (the owner of a directory that root
    // updates) would let its maker choose where the caller writes.
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
      debug("not following %s, a link of another user\n", name);
      return fail_update(GDBM_FILE_OPEN_ERROR, ELOOP);
    }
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
  u->private_fd = -1;
  u->base = xstrdup(base);
  u->shown = target;
  auto fail = [&](int gdbm_code, int e, int close_fd = -1) {
    if (close_fd >= 0) close(close_fd);
    discard(u, u->lock_fd >= 0);  // a private name is ours under the lock
    return fail_update(gdbm_code, e);
  };
  // The published file as it is before the lock: for a writer of an index
  // that is not there to fail before it leaves a lock file behind, and
  // for the lock's permissions.
  int src =
      openat(dir_fd, u->base, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool exists = src >= 0 && fstat(src, &st) == 0;
  if (!exists) {
    err = errno;
    if (src >= 0) close(src);
    if (err != ENOENT || mode == GDBM_WRITER || linked)
      return fail(GDBM_FILE_OPEN_ERROR, err);
  } else {
    int magic = S_ISREG(st.st_mode) ? magic_of(src) : 0;
    close(src);
    if (S_ISDIR(st.st_mode)) return fail(GDBM_FILE_OPEN_ERROR, EISDIR);
    if (!S_ISREG(st.st_mode)) return fail(GDBM_FILE_OPEN_ERROR, EINVAL);
    if (linked && magic != 1)
      return fail(st.st_size == 0 ? GDBM_EMPTY_DATABASE
                  : magic == 2    ? GDBM_BYTE_SWAPPED
                                  : GDBM_BAD_MAGIC_NUMBER,
                  0);
  }

  u->lock_fd = take_lock(dir_fd, u->base, u->shown, exists ? &st : nullptr);
  if (u->lock_fd == -2) {
    debug("index %s is being updated by another writer\n", name);
    u->lock_fd = -1;
    return fail(GDBM_CANT_BE_WRITER, EAGAIN);
  }
  if (u->lock_fd < 0) {
    u->lock_fd = -1;
    return fail(GDBM_FILE_OPEN_ERROR, errno);
  }

  // What the lock protected may have changed meanwhile: another writer
  // published.  The source is opened for writing, as an update in place
  // needed it: permissions mean what they meant.
  src = -1;
  exists = false;
  src = openat(dir_fd, u->base, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (src < 0 && (errno != ENOENT || mode == GDBM_WRITER || linked))
    return fail(GDBM_FILE_OPEN_ERROR, errno);
  exists = src >= 0 && fstat(src, &st) == 0;
  if (src >= 0 && !exists) return fail(GDBM_FILE_OPEN_ERROR, errno, src);
  if (exists && !S_ISREG(st.st_mode))
    return fail(GDBM_FILE_OPEN_ERROR, EINVAL, src);
  remove_stale_private(dir_fd, u->base, exists ? st.st_uid : geteuid());
  // Another program writing the file in place holds GDBM's exclusive
  // lock: a copy now could catch it half-way.  GDBM's shared lock, as a
  // reader takes it, keeps it out while the copy is made.
  if (exists && mode != GDBM_NEWDB && flock(src, LOCK_SH | LOCK_NB) != 0) {
    err = errno;
    return err == EWOULDBLOCK ? fail(GDBM_CANT_BE_WRITER, EAGAIN, src)
                              : fail(GDBM_FILE_OPEN_ERROR, err, src);
  }
  // A caller who may not keep the owner (a member of the index's group)
  // replaces the index by a file of its own: refused, before anything is
  // written, where that would change who may read or write it.
  const bool keep_owner = geteuid() == 0 || (exists && st.st_uid == geteuid());
  if (exists && !keep_owner && !new_owner_keeps_access(st, src)) {
    error(0, 0,
          "cannot update index %s: a new file of yours would change who may "
          "read or write it",
          u->shown);
    return fail(GDBM_FILE_OPEN_ERROR, EPERM, src);
  }
  char *private_base = nullptr;
  int fd = make_private(dir_fd, u->base, exists ? 0600 : 0644, &private_base);
  if (fd < 0) return fail(GDBM_FILE_OPEN_ERROR, errno, src);
  u->private_fd = fd;
  u->private_base = private_base;
  if (exists && copy_metadata(src, fd, st, keep_owner) != 0) {
    err = errno;
    error(0, err,
          "cannot update index %s: its owner, mode or attributes "
          "cannot be kept",
          u->shown);
    return fail(GDBM_FILE_OPEN_ERROR, err, src);
  }
  bool copied = true;
  if (exists && mode != GDBM_NEWDB) {
    copied = copy_contents(src, fd, st.st_size) == 0;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (copied) futimens(fd, times);
  }
  err = errno;
  if (src >= 0) close(src);
  if (!copied) return fail(GDBM_FILE_WRITE_ERROR, err);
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
man_gdbm_wrapper fail_open(GDBM_FILE file, OpenFailure f, Update *u) {
  if (file) gdbm_close(file);
  if (u) discard(u, true);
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

// Close file under a trap of its own: after a fatal error GDBM's state is
// unknown, and only the descriptor is closed then.
void close_quietly(GDBM_FILE file, int fd) {
  jmp_buf saved;
  memcpy(saved, open_env, sizeof saved);
  const unsigned char was = opening;
  opening = 1;
  if (setjmp(open_env) == 0)
    gdbm_close(file);
  else if (fd >= 0)
    close(fd);
  opening = was;
  memcpy(open_env, saved, sizeof saved);
}

// The records of file, a write handle's private file, copied into a new
// private file of u: what GDBM's gdbm_reorganize makes, which works on
// path names in a directory that others may change.  On success u's
// private file is the new one (the old one's name, if it had one, goes)
// and its GDBM file is returned, synced, with the old one's permissions,
// attributes and times; else null, with u and file as they were and
// nothing of the copy left.
GDBM_FILE reorganised(Update *u, GDBM_FILE file) {
  struct stat st;
  if (fstat(u->private_fd, &st) != 0) return nullptr;
  char *volatile name = nullptr;
  char *made_name = nullptr;
  int fd = make_private(u->dir_fd, u->base, 0600, &made_name);
  if (fd < 0) return nullptr;
  name = made_name;
  int volatile gfd = -1;
  GDBM_FILE volatile copy = nullptr;
  jmp_buf saved;
  memcpy(saved, open_env, sizeof saved);
  const unsigned char was = opening;
  opening = 1;
  if (setjmp(open_env)) {
    if (copy) close_quietly(copy, gfd);
  fail:
    opening = was;
    memcpy(open_env, saved, sizeof saved);
    close(fd);
    if (name) unlinkat(u->dir_fd, name, 0);
    free(name);
    return nullptr;
  }
  if (copy_metadata(u->private_fd, fd, st, true) != 0) goto fail;
  gfd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (gfd < 0) goto fail;
  copy =
      gdbm_fd_open(gfd, u->shown, 0, GDBM_NEWDB | GDBM_NOLOCK | GDBM_CLOERROR,
                   manidx::trap_error);
  if (!copy) goto fail;
  {
    bool ok = true;
    datum key = gdbm_firstkey(file);
    while (ok && key.dptr) {
      datum content = gdbm_fetch(file, key);
      ok = content.dptr && gdbm_store(copy, key, content, GDBM_INSERT) == 0;
      free(content.dptr);
      datum next = ok ? gdbm_nextkey(file, key) : datum{nullptr, 0};
      free(key.dptr);
      key = next;
    }
    if (ok)
      ok = gdbm_errno == GDBM_ITEM_NOT_FOUND || gdbm_errno == GDBM_NO_ERROR;
    if (!ok || gdbm_sync(copy) != 0) {
      close_quietly(copy, gfd);
      copy = nullptr;
      goto fail;
    }
  }
  opening = was;
  memcpy(open_env, saved, sizeof saved);
  {
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    futimens(fd, times);
    SignalsHeld held;
    if (u->private_base) unlinkat(u->dir_fd, u->private_base, 0);
    char *old = u->private_base;
    u->private_base = name;
    free(old);
    close(u->private_fd);
    u->private_fd = fd;
  }
  return copy;
}

// Close the GDBM file of a write handle under the trap: a fatal error
// there is a failed publication, not the end of the process.  To publish,
// the file is first reorganised where its session calls for it, and synced;
// else its free-space account is dropped.  False with errno set when GDBM
// failed; the file is then closed as far as GDBM lets it, its descriptor
// at least.
bool close_private(Update *u, GDBM_FILE given, bool publish) {
  GDBM_FILE volatile file = given;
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
    bool wasteful = false;
    if (manidx::finish_writer(file, &wasteful) != 0) err = errno ? errno : EIO;
    if (!err && wasteful) {
      GDBM_FILE copy = reorganised(u, file);
      if (copy) {
        fd = gdbm_fdesc(file);
        closed = true;
        gdbm_close(file);
        closed = false;
        file = copy;
      }
    }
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
  if (u && u->private_base) unlinkat(u->dir_fd, u->private_base, 0);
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
  if (u->private_base) unlinkat(u->dir_fd, u->private_base, 0);
  close_private(u, dbf->file, false);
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
  Update *const u = (flags & GDBM_OPENMASK) == GDBM_READER
                        ? nullptr
                        : prepare_update(name, flags);
  if ((flags & GDBM_OPENMASK) != GDBM_READER && !u) return nullptr;
  // Set between setjmp and a possible longjmp, so it must be volatile.
  GDBM_FILE volatile file = nullptr;

  opening = 1;
  if (setjmp(open_env)) {
    // The trap is disarmed first: should closing raise another fatal
    // error, GDBM gets it reported instead of a jump back here.
    opening = 0;
    return fail_open(file, failure_of(file), u);
  }
  gdbm_errno = GDBM_NO_ERROR;
  // Close-on-exec like every other descriptor of the libraries: a program
  // the caller starts must not inherit the index (nor its lock).  Added
  // here, not by the caller, so that the probe rule still sees the flags
  // as given.  A writer's GDBM works on the private file's descriptor,
  // never on a name that somebody could have replaced meanwhile.
  if (u) {
    // The copy left the offset, which the duplicate shares, at the end;
    // GDBM reads its header from where the descriptor stands.
    int fd = lseek(u->private_fd, 0, SEEK_SET) == 0
                 ? fcntl(u->private_fd, F_DUPFD_CLOEXEC, 0)
                 : -1;
    if (fd < 0) {
      opening = 0;
      return fail_open(nullptr, OpenFailure{GDBM_FILE_OPEN_ERROR, errno}, u);
    }
    file = gdbm_fd_open(fd, name, 0, gdbm_flags | GDBM_CLOERROR,
                        manidx::trap_error);
  } else {
    file = gdbm_open(name, 0, gdbm_flags, 0644, manidx::trap_error);
  }
  if (!file) {
    opening = 0;
    return fail_open(nullptr, failure_of(nullptr), u);
  }
  if (needs_probe(flags)) {
    datum probe = gdbm_fetch(file, manidx::string_datum(VER_KEY));
    if (probe.dptr) {
      free(probe.dptr);
    } else if (failed_by_damage()) {
      debug("gdbm error: %s\n", gdbm_strerror(gdbm_errno));
      opening = 0;
      return fail_open(file, failure_of(file), u);
    }
  }
  opening = 0;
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
  if (!close_private(u, wrap->file, true)) {
    err = errno;
  } else {
    // From its name to its rename the private file is the removal on a
    // signal's; once renamed, it is the index.
    SignalsHeld held;
    if (name_private(u) != 0) {
      err = errno;
    } else if (renameat(u->dir_fd, u->private_base, u->dir_fd, u->base) != 0) {
      err = errno;
    } else {
      free(u->private_base);
      u->private_base = nullptr;
      // Somebody who may change the directory's entries may have put
      // something of his own under the private file's name before the
      // rename: then that is what was published, and the update was not.
      struct stat mine, published;
      if (fstat(u->private_fd, &mine) == 0 &&
          fstatat(u->dir_fd, u->base, &published, AT_SYMLINK_NOFOLLOW) == 0 &&
          (mine.st_dev != published.st_dev || mine.st_ino != published.st_ino))
        err = ESTALE;
      else if (fsync(u->dir_fd) != 0)
        err = errno;
    }
  }
  discard(u, true);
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

extern "C" MANUTIL_API int man_gdbm_discard_on_signal(
    man_gdbm_wrapper wrap) noexcept {
  Update *u = find_update(wrap);
  if (!u || u->on_signal) return 0;
  if (push_cleanup(remove_private_name, u, 1) != 0) return -1;
  u->on_signal = true;
  return 0;
}

namespace {

// What GDBM's code for a failed open says of the file.
man_index_state state_of(int gdbm_code, int err) {
  switch (gdbm_code) {
    case GDBM_CANT_BE_READER:
    case GDBM_CANT_BE_WRITER:
      return MAN_INDEX_BUSY;
    case GDBM_BAD_MAGIC_NUMBER:
    case GDBM_EMPTY_DATABASE:
      return MAN_INDEX_NOT_INDEX;
    case GDBM_BYTE_SWAPPED:
      return MAN_INDEX_BYTE_SWAPPED;
    case GDBM_BAD_FILE_OFFSET:
      return MAN_INDEX_OTHER_OFFSET_SIZE;
    case GDBM_NEED_RECOVERY:
      return MAN_INDEX_NEEDS_RECOVERY;
    case GDBM_FILE_OPEN_ERROR:
      return MAN_INDEX_SYSTEM_ERROR;
    default:
      // A write that did not reach the disk (a full file system) is no
      // damage of the index, which is as it was.
      if (write_failed(gdbm_code) && err != 0) return MAN_INDEX_SYSTEM_ERROR;
      return MAN_INDEX_DAMAGED;
  }
}

}  // namespace

extern "C" MANUTIL_API enum man_index_state man_gdbm_open_failure(
    const char **reason) noexcept {
  int err = errno;
  if (reason) *reason = gdbm_strerror(gdbm_errno);
  man_index_state state = state_of(gdbm_errno, err);
  errno = state == MAN_INDEX_SYSTEM_ERROR ? err : 0;
  return state;
}

extern "C" MANUTIL_API enum man_index_state man_gdbm_examine(
    const char *name, char **version, const char **reason) noexcept {
  if (version) *version = nullptr;
  if (reason) *reason = "";
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return MAN_INDEX_SYSTEM_ERROR;
  struct stat st;
  int magic = fstat(fd, &st) != 0 ? -1 : S_ISREG(st.st_mode) ? magic_of(fd) : 0;
  int err = errno;
  close(fd);
  errno = err;
  if (magic < 0) return MAN_INDEX_SYSTEM_ERROR;
  errno = 0;
  if (magic == 0) return MAN_INDEX_NOT_INDEX;
  if (magic == 2) return MAN_INDEX_BYTE_SWAPPED;
  man_gdbm_wrapper db = man_gdbm_open_wrapper(name, GDBM_READER);
  if (!db) return man_gdbm_open_failure(reason);
  man_index_state state = MAN_INDEX_CURRENT;
  // As dbver_get reads it, but damage is an answer here, not the end.
  datum stamp = manidx::fetch_content(db, manidx::string_datum(VER_KEY));
  if (!stamp.dptr) {
    state = failed_by_damage() ? MAN_INDEX_DAMAGED : MAN_INDEX_UNSTAMPED;
  } else {
    if (strcmp(stamp.dptr, VER_ID) != 0) state = MAN_INDEX_OTHER_VERSION;
    if (version)
      *version = stamp.dptr;
    else
      free(stamp.dptr);
  }
  man_gdbm_close(db);
  errno = 0;
  return state;
}
