// SPDX-License-Identifier: GPL-3.0-or-later
// The size GDBM's own reorganisation gives an index file: what its live
// records need and nothing else, the floor against which the tuning tests
// and the long-name benchmarks measure the library's files.  Plain C
// calls only, so that the benchmarks can use it as the tests do.
#ifndef MANUTIL_TESTS_INDEX_REORGANIZED_SIZE_H
#define MANUTIL_TESTS_INDEX_REORGANIZED_SIZE_H

#include <gdbm.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

namespace index_test {

// The size of a copy of path (made beside it, removed again) after
// gdbm_reorganize; -1 when the copy cannot be made or reorganised.
inline off_t reorganized_size(const std::string& path) {
  const std::string copy = path + ".reorg";
  FILE* in = fopen(path.c_str(), "rb");
  if (!in) return -1;
  FILE* out = fopen(copy.c_str(), "wb");
  if (!out) {
    fclose(in);
    return -1;
  }
  char buf[65536];
  bool copied = true;
  for (size_t n; (n = fread(buf, 1, sizeof buf, in)) > 0;)
    if (fwrite(buf, 1, n, out) != n) copied = false;
  if (ferror(in)) copied = false;
  fclose(in);
  if (fclose(out) != 0) copied = false;
  off_t size = -1;
  if (copied) {
    GDBM_FILE f = gdbm_open(copy.c_str(), 0, GDBM_WRITER, 0644, nullptr);
    if (f) {
      int rc = gdbm_reorganize(f);
      gdbm_close(f);
      struct stat st;
      if (rc == 0 && stat(copy.c_str(), &st) == 0) size = st.st_size;
    }
  }
  unlink(copy.c_str());
  return size;
}

}  // namespace index_test

#endif  // MANUTIL_TESTS_INDEX_REORGANIZED_SIZE_H
