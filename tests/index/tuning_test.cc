// SPDX-License-Identifier: GPL-3.0-or-later
// The free space of an index written by one session: a name whose listing
// grows one entry at a time leaves no outgrown copies behind, a session
// that left no waste keeps its file as it is, and the room a writer keeps
// ahead of GDBM is gone from the file it publishes.
#include <config.h>
#include <gdbm.h>
#include <gtest/gtest.h>
#include <manidx/indexdb.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "index_testutil.h"
#include "reorganized_size.h"
#include "testutil.h"

using index_test::store;
using index_test::TempIndex;
using index_test::with_ext;

namespace {

struct stat stat_of(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// The same of the file a handle works on.
struct stat fstat_of(GDBM_FILE file) {
  struct stat st = {};
  EXPECT_EQ(fstat(gdbm_fdesc(file), &st), 0);
  return st;
}

// The floor the size checks compare with: a copy that cannot be written
// gives -1 and keeps no descriptor of the input open.
TEST(tuning, reorganized_size_without_a_writable_copy_is_minus_one) {
  testutil::TempDir dir;
  const std::string path = dir.file("index.db");
  testutil::write_file(path, "not looked at");
  ASSERT_EQ(mkdir((path + ".reorg").c_str(), 0755), 0);  // fopen: EISDIR
  int before = testutil::count_open_fds();
  EXPECT_EQ(index_test::reorganized_size(path), -1);
  EXPECT_EQ(testutil::count_open_fds(), before);
}

TEST(tuning, a_listing_grown_one_by_one_leaves_no_outgrown_copies) {
  TempIndex idx;
  constexpr int kEntries = 1500;
  for (int i = 0; i < kEntries; ++i)
    ASSERT_EQ(
        store(idx.db(), "big",
              with_ext(std::to_string(1 + i % 9) + "x" + std::to_string(i),
                       "entry " + std::to_string(i))),
        0);
  ASSERT_EQ(store(idx.db(), "other", with_ext("1", "a name of its own")), 0);
  // Times set before the close survive the reorganisation at close.
  const struct timespec when = {1234567890, 123456789};
  ASSERT_EQ(man_gdbm_set_time(idx.db(), when), 0);
  // So does the file's mode.  The file is the handle's own until the
  // close publishes it under the index's name.
  ASSERT_EQ(fchmod(gdbm_fdesc(idx.file()), 0640), 0);
  ino_t written = fstat_of(idx.file()).st_ino;
  idx.close();

  struct stat st = stat_of(idx.path());
  EXPECT_NE(st.st_ino, written) << "the file was not reorganised";
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_LE(
      static_cast<double>(st.st_size),
      1.25 * static_cast<double>(index_test::reorganized_size(idx.path())));
  EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec);

  man_gdbm_wrapper db = idx.reopen(GDBM_READER);
  ASSERT_NE(db, nullptr);
  gl_list_t all = dblookup_all(db, "big", nullptr, true);
  EXPECT_EQ(gl_list_size(all), static_cast<size_t>(kEntries));
  gl_list_free(all);
  mandata* last = dblookup_exact(db, "big", "6x1499", true);
  ASSERT_NE(last, nullptr);
  EXPECT_STREQ(last->whatis, "entry 1499");
  free_mandata_struct(last);
  mandata* other = dblookup_exact(db, "other", "1", true);
  ASSERT_NE(other, nullptr);
  free_mandata_struct(other);
}

TEST(tuning, a_session_without_waste_keeps_its_file) {
  // Distinct names, each stored once, and a listing of a few entries: the
  // file stays the one the session wrote (same inode), as a rewrite of the
  // whole index at every close would cost each build a copy of it.
  TempIndex idx;
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(store(idx.db(), "page" + std::to_string(i), with_ext("1")), 0);
  for (const char* ext : {"1", "3", "8"})
    ASSERT_EQ(store(idx.db(), "shared", with_ext(ext)), 0);
  ino_t before = fstat_of(idx.file()).st_ino;
  idx.close();
  EXPECT_EQ(stat_of(idx.path()).st_ino, before);
}

// A write handle writes into room kept ahead of GDBM's allocation; the
// published file must end where GDBM's header says, or GDBM takes it for
// a file that needs recovery.  Sessions of a new index that never outgrow
// the first room, one that outgrows it several times, and updates of an
// index, small and large.
TEST(tuning, the_published_file_holds_no_room) {
  TempIndex idx;
  struct Case {
    const char* what;
    int flags;  // of the session's open
    int stores;
    size_t whatis;  // bytes of each description
  } cases[] = {
      {"a new index of a few entries", GDBM_NEWDB, 10, 20},
      {"a new index outgrowing its room", GDBM_NEWDB, 6000, 2000},
      {"a small update", GDBM_WRITER, 5, 20},
      {"an update outgrowing its room", GDBM_WRITER, 6000, 2000},
  };
  gdbm_count_t expected = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(idx.reopen(c.flags), nullptr);
    if (c.flags == GDBM_NEWDB) expected = 0;
    for (int i = 0; i < c.stores; ++i, ++expected)
      ASSERT_EQ(store(idx.db(), "page" + std::to_string(expected),
                      with_ext("1", std::string(c.whatis, 'w'))),
                0);
    idx.close();

    GDBM_FILE f =
        gdbm_open(idx.path().c_str(), 0, GDBM_READER | GDBM_NOLOCK, 0, nullptr);
    ASSERT_NE(f, nullptr) << gdbm_strerror(gdbm_errno);
    EXPECT_FALSE(gdbm_needs_recovery(f))
        << "the file is " << stat_of(idx.path()).st_size << " bytes";
    gdbm_count_t count = 0;
    EXPECT_EQ(gdbm_count(f, &count), 0) << gdbm_strerror(gdbm_errno);
    EXPECT_EQ(count, expected);
    gdbm_close(f);
  }
  // The largest session's file passed the first room's 4 MiB.
  EXPECT_GT(stat_of(idx.path()).st_size, 10 << 20);
}

}  // namespace
