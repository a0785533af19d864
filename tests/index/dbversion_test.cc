// SPDX-License-Identifier: GPL-3.0-or-later
// The version stamp.
#include <config.h>
#include <gtest/gtest.h>

#include <string>

#include "gdbm_seam.h"
#include "index_testutil.h"

using gdbm_seam::Call;
using index_test::debug_output;
using index_test::err_line;
using index_test::expect_exit;
using index_test::TempIndex;
using index_test::z;

namespace {

// Checks the version stamp by comparing what dbver_wr and dbver_rd do with the raw bytes in the
// index file. Each test starts with its own temporary index, writes a stamp through dbver_wr or
// directly with raw_store, then looks at the return value, the debug text or the exit. A usable
// stamp reads as 0 and a missing or different one as 1 with a warning, while a failed read or a
// refused write ends the process with status 2.
class dbversion : public index_test::SeamTest {
 protected:
  TempIndex idx;
};

TEST_F(dbversion, stamp_then_read) {
  dbver_wr(idx.db());
  EXPECT_EQ(index_test::raw_dump(idx.file()),
            (index_test::RawDb{{z("$version$"), z("2.5.0")}}));
  EXPECT_EQ(dbver_rd(idx.db()), 0);
  // And from another open of the file.
  idx.reopen(GDBM_READER);
  EXPECT_EQ(dbver_rd(idx.db()), 0);
}

TEST_F(dbversion, read_of_a_missing_or_other_stamp) {
  struct Case {
    std::string stored;  // raw bytes; empty: no stamp
    int result;
    std::string debug;
  } cases[] = {
      {"", 1, "warning: " + idx.path() + " has no version identifier\n"},
      {z("2.4.0"), 1,
       "warning: " + idx.path() + " is version 2.4.0, expecting 2.5.0\n"},
      {z("2.5.0x"), 1,
       "warning: " + idx.path() + " is version 2.5.0x, expecting 2.5.0\n"},
      {z(""), 1, "warning: " + idx.path() + " is version , expecting 2.5.0\n"},
      {z("2.5.0"), 0, ""},
      // A stamp stored without its NUL reads as the same text, no further.
      {"2.5.0", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // An empty string stands for no stamp, while z("") is one NUL byte and is stored as a stamp
    // with empty text. The key length 10 is the nine characters of $version$ plus its NUL.
    if (c.stored.empty())
      gdbm_delete(idx.file(), datum{const_cast<char*>("$version$"), 10});
    else
      index_test::raw_store(idx.file(), z("$version$"), c.stored);
    int result = -1;
    EXPECT_EQ(debug_output([&] { result = dbver_rd(idx.db()); }), c.debug);
    EXPECT_EQ(result, c.result);
  }
}

TEST_F(dbversion, stamp_that_cannot_be_read_is_corruption) {
  dbver_wr(idx.db());
  expect_exit(
      [&] {
        gdbm_seam::fail_nth(Call::fetch, 1, GDBM_FILE_READ_ERROR);
        dbver_rd(idx.db());
      },
      2, err_line("index cache " + idx.path() + " corrupt"));
}

TEST_F(dbversion, stamping_twice_or_read_only_is_fatal) {
  std::string fatal =
      err_line("fatal: unable to insert version identifier into " + idx.path());
  index_test::raw_store(idx.file(), z("$version$"), z("1.0"));
  expect_exit([&] { dbver_wr(idx.db()); }, 2, fatal);
  EXPECT_EQ(index_test::raw_dump(idx.file()),
            (index_test::RawDb{{z("$version$"), z("1.0")}}));

  // Recreating the file drops the 1.0 stamp, so the next refusal can only come from the read-only
  // handle.
  idx.reopen(GDBM_NEWDB);
  idx.reopen(GDBM_READER);
  ASSERT_NE(idx.db(), nullptr);
  expect_exit([&] { dbver_wr(idx.db()); }, 2, fatal);
  EXPECT_EQ(index_test::raw_dump(idx.file()), index_test::RawDb{});
}

}  // namespace
