// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <dirent.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <manutil/debug.h>
#include <manutil/misc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "xalloc.h"
// xstrndup.h lacks the C++ linkage guards of the other gnulib headers.
extern "C" {
#include "xstrndup.h"
}

namespace {

// Bytes a POSIX shell reads as themselves in every position and in every
// locale: all of them are ASCII, and no multi-byte character set that a C
// library can use as a locale lets an ASCII byte open a character.
bool is_shell_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || strchr(",-./:@_", c) != nullptr;
}

// A single quote cannot stand inside single quotes: the quoted text is
// closed, the quote follows in double quotes, and the quoting opens again.
// Not a backslash-escaped quote: in Shift-JIS the byte of the backslash is
// a yen sign, and a shell that reads its script in wide characters (yash)
// then sees no escape at all.
constexpr char quoted_quote[] = "'\"'\"'";

bool gb18030_lead(unsigned char c) { return c >= 0x81 && c <= 0xfe; }
bool ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Walk the text as GB18030 splits it into characters, and hand each piece
// to emit: a piece of text (a whole character, or a byte that starts none)
// or, as a null pointer, the place where the quoting must be closed and
// opened again.  In GB18030 a byte of 128 or more and a digit begin a
// four-byte character, and bash then takes the next two bytes into it
// whatever they are: a closing quote among them would be lost.  Where the
// four bytes do not make a character, the lead byte and the digit are
// parted; a whole character is never parted (a shell that checks its text,
// yash, drops a command with half a character in it).  A place in front of
// a digit is a character boundary in every other multi-byte encoding
// (their trailing bytes are no digits), so the parting splits nothing
// there either.  The other two-byte encodings need nothing: none of their
// trailing bytes is a quote.
template <typename Emit>
void walk_gb18030(const unsigned char *p, Emit emit) {
  while (*p) {
    if (!gb18030_lead(*p)) {
      emit(p, 1);
      ++p;
    } else if (ascii_digit(p[1])) {
      if (gb18030_lead(p[2]) && ascii_digit(p[3])) {
        emit(p, 4);
        p += 4;
      } else {
        emit(p, 1);
        emit(nullptr, 0);
        ++p;
      }
    } else if ((p[1] >= 0x40 && p[1] <= 0x7e) ||
               (p[1] >= 0x80 && p[1] <= 0xfe)) {
      emit(p, 2);
      p += 2;
    } else {
      emit(p, 1);
      ++p;
    }
  }
}

// The kernel's directory record, as getdents64 fills a buffer.  Reading a
// directory this way needs no allocation (readdir's stream does), so the
// removal may run in a signal handler.
struct kernel_dirent {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// What tells two directories apart, and whether a file lies on another
// mount: a bind mount of a directory of the same file system keeps st_dev,
// only the mount id differs.
struct node_id {
  uint32_t dev_major, dev_minor;
  uint64_t ino;
  uint64_t mnt_id;
  bool has_mnt_id;
  mode_t mode;
};

// The mount id from a file handle, for kernels (and emulators) whose statx
// gives none.  The handle buffer is large enough for the call to succeed:
// some callers pass on the id only then.
bool handle_mount_id(int dirfd, const char *name, int flags, uint64_t *id) {
  union {
    struct file_handle handle;
    unsigned char bytes[sizeof(struct file_handle) + MAX_HANDLE_SZ];
  } buf;
  buf.handle.handle_bytes = MAX_HANDLE_SZ;
  int mount_id;
  if (name_to_handle_at(dirfd, name, &buf.handle, &mount_id,
                        flags & AT_EMPTY_PATH) != 0)
    return false;
  *id = static_cast<uint64_t>(mount_id);
  return true;
}

// AT_NO_AUTOMOUNT: an automount point inside the tree is a mount like any
// other and must not be triggered.  A mount id of 0 from statx is taken
// for none given (user-mode emulators pass the mask on but not the id).
bool examine(int dirfd, const char *name, int flags, node_id *id) {
  struct statx st;
  if (statx(dirfd, name, flags | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_TYPE | STATX_INO | STATX_MNT_ID, &st) != 0)
    return false;
  id->dev_major = st.stx_dev_major;
  id->dev_minor = st.stx_dev_minor;
  id->ino = st.stx_ino;
  id->mode = st.stx_mode;
  id->has_mnt_id = (st.stx_mask & STATX_MNT_ID) != 0 && st.stx_mnt_id != 0;
  id->mnt_id = id->has_mnt_id ? st.stx_mnt_id : 0;
  if (!id->has_mnt_id && !S_ISLNK(st.stx_mode))
    id->has_mnt_id = handle_mount_id(dirfd, name, flags, &id->mnt_id);
  return true;
}

bool same_mount(const node_id &a, const node_id &b) {
  if (a.dev_major != b.dev_major || a.dev_minor != b.dev_minor) return false;
  return !(a.has_mnt_id && b.has_mnt_id) || a.mnt_id == b.mnt_id;
}

bool same_node(const node_id &a, const node_id &b) {
  return a.dev_major == b.dev_major && a.dev_minor == b.dev_minor &&
         a.ino == b.ino;
}

// A list that grows without malloc: a few in place, then anonymous memory
// from the kernel (mmap and mremap are plain system calls, safe in a
// signal handler).  Memory, not descriptors, grows with the depth of the
// tree.
template <typename T>
class small_list {
 public:
  small_list() = default;
  small_list(const small_list &) = delete;
  small_list &operator=(const small_list &) = delete;
  ~small_list() {
    if (items_ != local_) munmap(items_, cap_ * sizeof *items_);
  }
  bool push(const T &item) {
    if (size_ == cap_) {
      size_t bigger = cap_ * 2;
      void *p;
      if (items_ == local_) {
        p = mmap(nullptr, bigger * sizeof *items_, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) memcpy(p, local_, sizeof local_);
      } else {
        p = mremap(items_, cap_ * sizeof *items_, bigger * sizeof *items_,
                   MREMAP_MAYMOVE);
      }
      if (p == MAP_FAILED) {
        errno = ENOMEM;
        return false;
      }
      items_ = static_cast<T *>(p);
      cap_ = bigger;
    }
    items_[size_++] = item;
    return true;
  }
  void pop() { --size_; }
  void truncate(size_t size) { size_ = size; }
  size_t size() const { return size_; }
  T &operator[](size_t i) { return items_[i]; }
  const T &operator[](size_t i) const { return items_[i]; }
  T &back() { return items_[size_ - 1]; }
  const T &back() const { return items_[size_ - 1]; }
  // From the newest: the directory asked about is most often the one the
  // walk just came back from.
  bool holds(const T &item) const {
    for (size_t i = size_; i-- > 0;)
      if (same_node(items_[i], item)) return true;
    return false;
  }

 private:
  T local_[32];
  T *items_ = local_;
  size_t cap_ = 32;
  size_t size_ = 0;
};
using id_list = small_list<node_id>;

// Where the walk is in a directory it went down from: the offset of the
// entry it went down into, to read again when it is back (the emptied
// subdirectory is then removed), whether something read before that entry
// stays, and whether the directory is to be read once more from the start
// when its end is reached, for file systems whose offsets shift as entries
// go.
struct walk_level {
  off_t resume;
  bool keeps;
  bool reread;
};

int fail_closing(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// The directory path[depth] of a walk from the top, the directory name in
// parentfd, found again by its identity at each level: for when the
// directory the walk was in is gone (removed by another process; a
// removed directory has no "..").  A level not found any more was removed
// or moved away meanwhile, which counts as removed: path and levels are
// cut to the levels found, and the deepest one found is returned.  -1 with
// errno set when even the top cannot be opened, or is another directory.
int find_again(int parentfd, const char *name, id_list &path,
               small_list<walk_level> &levels, size_t depth) {
  int fd =
      openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  node_id id;
  if (!examine(fd, "", AT_EMPTY_PATH, &id)) return fail_closing(fd);
  if (!same_node(id, path[0])) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  alignas(kernel_dirent) char buf[4096];
  for (size_t level = 1; level <= depth; ++level) {
    int found = -1;
    if (lseek(fd, 0, SEEK_SET) != 0) return fail_closing(fd);
    for (ssize_t n; found < 0 && (n = getdents64(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t off = 0; off < n && found < 0;) {
        const kernel_dirent *d = reinterpret_cast<kernel_dirent *>(buf + off);
        off += d->d_reclen;
        if (d->d_ino != path[level].ino) continue;
        if (!examine(fd, d->d_name, 0, &id) || !same_node(id, path[level]))
          continue;
        found = openat(fd, d->d_name,
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
    }
    if (found < 0) {
      path.truncate(level);
      levels.truncate(level);
      break;
    }
    close(fd);
    fd = found;
  }
  return fd;
}

// Empty the directory name, relative to the open directory parentfd, and
// remove it.  Every step names its entry relative to a descriptor of the
// directory being walked, and no symbolic link is ever opened as a
// directory: a directory swapped for a link during the walk cannot lead it
// out of the tree.
//
// One descriptor is held at a time, whatever the depth: the walk goes down
// into a subdirectory and back up through "..", whose identity must be the
// directory it came from (a directory moved out of the tree meanwhile
// would otherwise lead the walk up into wherever it was moved).  Back in a
// directory, the walk reads on from the entry it went down into (an offset
// kept per level), so that the subdirectory it emptied is then removed as
// an empty directory, and each entry is read about once however many
// subdirectories stay; a directory it went down from is read once more
// from the start at its end, for file systems whose offsets shift as
// entries go, which costs little as what was removed is not read again.
// Directories that must stay (they hold a mount point or a special file)
// are remembered, so that reading their parent again does not go down into
// them a second time.  A directory that another process removes while the
// walk is inside it was emptied: the walk finds its way back from the top.
// An entry on another mount than the tree's top is left as it is, with
// everything in it.
int remove_tree(int parentfd, const char *name, int recurse) {
  int fd =
      openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  node_id top, root;
  if (!examine(fd, "", AT_EMPTY_PATH, &top)) return fail_closing(fd);
  // However it was named (a bind mount of /, a name through ..), the root
  // directory is never emptied.
  if (examine(AT_FDCWD, "/", 0, &root) && same_node(top, root)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }

  id_list path;  // the identities from the top down to the current one
  small_list<walk_level> levels;  // where the walk is at each of them
  id_list kept;                   // directories that stay
  if (!path.push(top) || !levels.push(walk_level{0, false, false}))
    return fail_closing(fd);
  bool mount_kept = false;
  alignas(kernel_dirent) char buf[4096];
  for (;;) {
    bool descended = false;
    bool gone = false;  // the directory was removed by another process
    walk_level &level = levels.back();
    bool keeps = level.keeps;  // something in this directory stays
    if (level.resume != 0 && lseek(fd, level.resume, SEEK_SET) < 0)
      return fail_closing(fd);
    for (;;) {
      off_t at = lseek(fd, 0, SEEK_CUR);
      ssize_t n = getdents64(fd, buf, sizeof buf);
      if (n < 0 && errno == ENOENT && path.size() > 1) {
        gone = true;
        break;
      }
      if (n < 0 || at < 0) return fail_closing(fd);
      if (n == 0) break;
      for (ssize_t off = 0; off < n && !descended;) {
        const kernel_dirent *d = reinterpret_cast<kernel_dirent *>(buf + off);
        off += d->d_reclen;
        const off_t entry_at = at;
        at = d->d_off;
        const char *entry = d->d_name;
        if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0) continue;
        // An entry that another process removes or renames meanwhile is
        // gone, which is all the walk wants of it.
        node_id id;
        if (!examine(fd, entry, 0, &id)) {
          if (errno == ENOENT) continue;
          return fail_closing(fd);
        }
        if (!same_mount(id, path.back())) {
          mount_kept = keeps = true;
          continue;
        }
        if (S_ISREG(id.mode) || S_ISLNK(id.mode)) {
          if (unlinkat(fd, entry, 0) != 0 && errno != ENOENT)
            return fail_closing(fd);
          continue;
        }
        if (!S_ISDIR(id.mode) || !recurse) {
          // Anything else stays, and the final removal reports it.
          keeps = true;
          continue;
        }
        if (unlinkat(fd, entry, AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
        if (errno != ENOTEMPTY && errno != EEXIST) return fail_closing(fd);
        if (kept.holds(id)) {
          keeps = true;
          continue;
        }
        int sub =
            openat(fd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          if (errno == ENOENT) continue;
          return fail_closing(fd);
        }
        node_id opened;
        if (!examine(sub, "", AT_EMPTY_PATH, &opened)) {
          close(sub);
          return fail_closing(fd);
        }
        // Mounted on between the look and the open.
        if (!same_mount(opened, path.back())) {
          close(sub);
          mount_kept = keeps = true;
          continue;
        }
        level.resume = entry_at;
        level.keeps = keeps;
        level.reread = true;
        if (!path.push(opened) || !levels.push(walk_level{0, false, false})) {
          close(sub);
          return fail_closing(fd);
        }
        close(fd);
        fd = sub;
        descended = true;
      }
      if (descended) break;
    }
    if (descended) continue;
    if (!gone && level.reread) {
      level = walk_level{0, false, false};
      if (lseek(fd, 0, SEEK_SET) != 0) return fail_closing(fd);
      continue;
    }
    if (path.size() == 1) break;
    if (keeps && !gone && !kept.push(path.back())) return fail_closing(fd);
    int up = gone ? -1 : openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0 && errno != ENOENT) return fail_closing(fd);
    if (up < 0) {
      // Removed meanwhile, with its "..": back to the parent from the top.
      close(fd);
      path.pop();
      levels.pop();
      fd = find_again(parentfd, name, path, levels, path.size() - 1);
      if (fd < 0) return -1;
      continue;
    }
    node_id parent;
    bool ok = examine(up, "", AT_EMPTY_PATH, &parent);
    close(fd);
    fd = up;
    if (!ok) return fail_closing(fd);
    if (!same_node(parent, path[path.size() - 2])) {
      // Moved out of the tree while it was walked.
      close(fd);
      errno = ESTALE;
      return -1;
    }
    path.pop();
    levels.pop();
  }
  close(fd);
  if (unlinkat(parentfd, name, AT_REMOVEDIR) == 0) return 0;
  // A mount point that stayed keeps every directory above it, the top
  // included, and is the reason worth reporting.
  if (mount_kept) errno = EBUSY;
  return -1;
}

}  // namespace

extern "C" MANUTIL_API char *trim_spaces(const char *s) noexcept {
  while (*s == ' ') ++s;
  size_t len = strlen(s);
  while (len > 0 && s[len - 1] == ' ') --len;
  return xstrndup(s, len);
}

// Backslashes before single bytes, the obvious form, fail in the double-byte
// locales: there a byte of 128 or more and the backslash behind it read as
// one character.  Inside single quotes a shell takes every byte as it is,
// and the quote itself is never the second byte of a character.  Text made
// of safe bytes alone keeps its plain form, which callers show to users.
extern "C" MANUTIL_API char *escape_shell(const char *unesc) noexcept {
  if (!unesc) return nullptr;

  bool plain = *unesc != '\0';
  for (const char *p = unesc; *p && plain; ++p)
    plain = is_shell_safe(static_cast<unsigned char>(*p));
  if (plain) return xstrdup(unesc);

  const unsigned char *text = reinterpret_cast<const unsigned char *>(unesc);
  size_t size = 3;  // the two quotes and the NUL
  walk_gb18030(text, [&size](const unsigned char *piece, size_t n) {
    if (!piece)
      size += 2;
    else if (*piece == '\'')
      size += sizeof quoted_quote - 1;
    else
      size += n;
  });

  char *escaped = static_cast<char *>(xmalloc(size));
  char *out = escaped;
  *out++ = '\'';
  walk_gb18030(text, [&out](const unsigned char *piece, size_t n) {
    if (!piece) {
      *out++ = '\'';
      *out++ = '\'';
    } else if (*piece == '\'') {
      memcpy(out, quoted_quote, sizeof quoted_quote - 1);
      out += sizeof quoted_quote - 1;
    } else {
      memcpy(out, piece, n);
      out += n;
    }
  });
  *out++ = '\'';
  *out = '\0';
  return escaped;
}

// Both files are examined even when the first fails, so that the result
// tells which of them is missing.
extern "C" MANUTIL_API int is_changed(const char *fa, const char *fb) noexcept {
  debug("is_changed: a=%s, b=%s", fa, fb);

  struct stat fa_sb, fb_sb;
  int failure = 0;
  int fa_stat = stat(fa, &fa_sb);
  if (fa_stat != 0) failure = errno;
  int fb_stat = stat(fb, &fb_sb);
  if (fb_stat != 0) failure = errno;

  int status;
  if (fa_stat != 0 || fb_stat != 0) {
    status = -((fa_stat != 0 ? 1 : 0) + (fb_stat != 0 ? 2 : 0));
  } else {
    status = 0;
    if (fa_sb.st_mtim.tv_sec != fb_sb.st_mtim.tv_sec ||
        fa_sb.st_mtim.tv_nsec != fb_sb.st_mtim.tv_nsec)
      status |= 1;
    if (fa_sb.st_size == 0) status |= 2;
    if (fb_sb.st_size == 0) status |= 4;
  }

  // Writing the debug line may fail and set errno of its own.
  debug(" (%d)\n", status);
  if (failure) errno = failure;
  return status;
}

// S_ISDIR and not the directory bit alone, which block devices and sockets
// carry as well.
extern "C" MANUTIL_API int is_directory(const char *path) noexcept {
  struct stat st;
  if (stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

// A trailing slash or "." component makes the kernel resolve a link before
// O_NOFOLLOW is looked at, so the name is first cut down to its last real
// component, which is then opened relative to its parent without following.
// The names are cut in buffers of fixed size: nothing is allocated, so that
// the removal may run as a signal-safe cleanup action.
extern "C" MANUTIL_API int remove_directory(const char *dir,
                                            int recurse) noexcept {
  size_t len = strlen(dir);
  if (len == 0) {
    errno = ENOENT;
    return -1;
  }
  for (;;) {
    if (len > 1 && dir[len - 1] == '/')
      --len;
    else if (len > 2 && dir[len - 1] == '.' && dir[len - 2] == '/')
      len -= 2;
    else
      break;
  }
  size_t base = len;
  while (base > 0 && dir[base - 1] != '/') --base;
  // No last component ("/") or one that names a directory above or at the
  // current one ("." and ".."): removing it would empty the root, the
  // current directory or its parent.
  size_t name_len = len - base;
  if (name_len == 0 || (name_len == 1 && dir[base] == '.') ||
      (name_len == 2 && dir[base] == '.' && dir[base + 1] == '.')) {
    errno = EINVAL;
    return -1;
  }
  char name[NAME_MAX + 1];
  char parent[PATH_MAX];
  if (name_len > NAME_MAX || base >= sizeof parent) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(name, dir + base, name_len);
  name[name_len] = '\0';

  int parentfd = AT_FDCWD;
  if (base > 0) {
    memcpy(parent, dir, base);
    parent[base] = '\0';
    parentfd = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parentfd < 0) return -1;
  }
  // errno is the caller's again after a success: the walk meets failures
  // it expects (the removal of a directory that is not empty yet), and a
  // signal handler must leave errno as it found it.
  int caller_errno = errno;
  int result = remove_tree(parentfd, name, recurse);
  int saved = result == 0 ? caller_errno : errno;
  if (parentfd != AT_FDCWD) close(parentfd);
  errno = saved;
  return result;
}

extern "C" MANUTIL_API void init_locale(void) noexcept {
  if (!setlocale(LC_ALL, "") && !getenv("MAN_NO_LOCALE_WARNING") &&
      !getenv("DPKG_RUNNING_VERSION"))
    error(0, 0, "can't set the locale; make sure $LC_* and $LANG are correct");
  setenv("MAN_NO_LOCALE_WARNING", "1", 1);
}

extern "C" MANUTIL_API char *lang_dir(const char *filename) noexcept {
  if (!filename) return xstrdup("");

  const char *tree;
  if (strncmp(filename, "man/", 4) == 0) {
    tree = filename;
  } else {
    tree = strstr(filename, "/man/");
    if (!tree) return xstrdup("");
    ++tree;
  }

  // From two characters in, so that the slash right behind the leading
  // "man" is found.
  const char *section = strstr(tree + 2, "/man");
  if (!section) return xstrdup("");
  char kind = section[4];
  if (kind == '\0' || !strchr("123456789lno", kind) || section[5] != '/')
    return xstrdup("");
  if (section == tree + 3) return xstrdup("C");

  const char *start = tree + 4;
  char *element = xstrndup(start, strcspn(start, "/"));
  debug("found lang dir element %s\n", element);
  return element;
}
