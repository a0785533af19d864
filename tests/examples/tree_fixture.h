/* SPDX-License-Identifier: GPL-3.0-or-later */
// Small manual trees for the example's tests, made fresh in a temporary
// directory.
#ifndef MANIDX_TESTS_EXAMPLES_TREE_FIXTURE_H
#define MANIDX_TESTS_EXAMPLES_TREE_FIXTURE_H

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "testutil.h"

namespace tree_fixture {

inline void make_dirs(const std::string& path) {
  std::string cur;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || (path[i] == '/' && i > 0)) {
      cur = path.substr(0, i);
      if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        ADD_FAILURE() << "mkdir " << cur << ": " << strerror(errno);
      }
    }
  }
}

// Set the modification time (and access time) of path, links not followed.
inline void set_mtime(const std::string& path, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0)
      << path << ": " << strerror(errno);
}

// text compressed by libarchive's writer with the filter that add_filter
// adds (archive_write_add_filter_gzip, ..._compress, ...).
inline std::string compress(int (*add_filter)(struct archive*),
                            const std::string& text) {
  struct archive* a = archive_write_new();
  EXPECT_EQ(add_filter(a), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_format_raw(a), ARCHIVE_OK);
  EXPECT_EQ(archive_write_set_bytes_in_last_block(a, 1), ARCHIVE_OK);
  std::string out(text.size() + 65536, '\0');
  size_t used = 0;
  EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used),
            ARCHIVE_OK);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
  archive_entry_free(entry);
  EXPECT_EQ(archive_write_data(a, text.data(), text.size()),
            static_cast<la_ssize_t>(text.size()));
  EXPECT_EQ(archive_write_free(a), ARCHIVE_OK);
  out.resize(used);
  return out;
}

inline void write_gz(const std::string& path, const std::string& text) {
  testutil::write_file(path, compress(archive_write_add_filter_gzip, text));
}

// A page file under root (rel like "man1/ls.1.gz"): gzip-compressed when
// its name ends in .gz, plain otherwise.
inline void page(const std::string& root, const std::string& rel,
                 const std::string& text, time_t mtime, long nsec = 0) {
  std::string path = root + "/" + rel;
  make_dirs(path.substr(0, path.rfind('/')));
  if (rel.size() > 3 && rel.compare(rel.size() - 3, 3, ".gz") == 0) {
    write_gz(path, text);
  } else {
    testutil::write_file(path, text);
  }
  set_mtime(path, mtime, nsec);
}

inline void link(const std::string& root, const std::string& rel,
                 const std::string& target, time_t mtime) {
  std::string path = root + "/" + rel;
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  set_mtime(path, mtime, 0);
}

// A page whose NAME section reads "names \- description".
inline std::string source(const std::string& names,
                          const std::string& description) {
  return ".TH X 1\n.SH NAME\n" + names + " \\- " + description +
         "\n.SH SYNOPSIS\ntext\n";
}

}  // namespace tree_fixture

#endif  // MANIDX_TESTS_EXAMPLES_TREE_FIXTURE_H
