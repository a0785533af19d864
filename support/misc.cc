// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <dirent.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <locale.h>
#include <manutil/debug.h>
#include <manutil/misc.h>
#include <stdlib.h>
#include <string.h>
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
// closed, a backslash-escaped quote follows, and the quoting opens again.
// The backslash stands right behind a quote, an ASCII byte, so no locale
// can read it as the second byte of a character.
constexpr char quoted_quote[] = "'\\''";

// In GB18030 a byte of 128 or more and a digit begin a four-byte character,
// and bash then takes the next two bytes into it whatever they are: a
// closing quote among them would be lost.  Closing the quoted text between
// the two and opening it again keeps the bytes and parts them.
bool starts_four_byte_character(unsigned char c, unsigned char next) {
  return c >= 0x80 && next >= '0' && next <= '9';
}

// Empty the directory name, relative to the open directory parentfd, and
// remove it.  Every step names its entry relative to a descriptor of the
// directory being walked, and no symbolic link is ever opened as a
// directory: a directory swapped for a link during the walk cannot lead it
// out of the tree.
int remove_tree(int parentfd, const char *name, int recurse) {
  int fd =
      openat(parentfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  DIR *dir = fdopendir(fd);
  if (!dir) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }

  while (struct dirent *entry = readdir(dir)) {
    const char *entry_name = entry->d_name;
    if (strcmp(entry_name, ".") == 0 || strcmp(entry_name, "..") == 0) continue;
    struct stat st;
    int failed = 0;
    if (fstatat(fd, entry_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      failed = 1;
    else if (S_ISDIR(st.st_mode)) {
      if (recurse) failed = remove_tree(fd, entry_name, recurse) == -1;
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
      failed = unlinkat(fd, entry_name, 0) != 0;
    // Anything else stays, and the final removal reports it.
    if (failed) {
      int saved = errno;
      closedir(dir);
      errno = saved;
      return -1;
    }
  }
  closedir(dir);
  return unlinkat(parentfd, name, AT_REMOVEDIR) == 0 ? 0 : -1;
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
  size_t size = 3;  // the two quotes and the NUL
  for (const char *p = unesc; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    plain = plain && is_shell_safe(c);
    if (c == '\'')
      size += sizeof quoted_quote - 1;
    else
      size += starts_four_byte_character(c, p[1]) ? 3 : 1;
  }
  if (plain) return xstrdup(unesc);

  char *escaped = static_cast<char *>(xmalloc(size));
  char *out = escaped;
  *out++ = '\'';
  for (const char *p = unesc; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\'') {
      memcpy(out, quoted_quote, sizeof quoted_quote - 1);
      out += sizeof quoted_quote - 1;
      continue;
    }
    *out++ = *p;
    if (starts_four_byte_character(c, p[1])) {
      *out++ = '\'';
      *out++ = '\'';
    }
  }
  *out++ = '\'';
  *out = '\0';
  return escaped;
}

// Both files are examined even when the first fails, so that the result
// tells which of them is missing.
extern "C" MANUTIL_API int is_changed(const char *fa, const char *fb) noexcept {
  debug("is_changed: a=%s, b=%s", fa, fb);

  struct stat fa_sb, fb_sb;
  int fa_stat = stat(fa, &fa_sb);
  int fb_stat = stat(fb, &fb_sb);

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

  debug(" (%d)\n", status);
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
extern "C" MANUTIL_API int remove_directory(const char *dir,
                                            int recurse) noexcept {
  size_t len = strlen(dir);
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
  // Only "/" and the empty name have no last component left.
  if (base == len) return remove_tree(AT_FDCWD, dir, recurse);

  int parentfd = AT_FDCWD;
  if (base > 0) {
    char *parent = xstrndup(dir, base);
    parentfd = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    int saved = errno;
    free(parent);
    errno = saved;
    if (parentfd < 0) return -1;
  }
  char *name = xstrndup(dir + base, len - base);
  int result = remove_tree(parentfd, name, recurse);
  int saved = errno;
  if (parentfd != AT_FDCWD) close(parentfd);
  free(name);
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
