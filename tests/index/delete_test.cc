// SPDX-License-Identifier: GPL-3.0-or-later
// Deleting entries: what is left in the file, and failures.
#include <config.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "gdbm_seam.h"
#include "index/internal.h"
#include "index_testutil.h"

using gdbm_seam::Call;
using index_test::content_of;
using index_test::Entry;
using index_test::err_line;
using index_test::expect_exit;
using index_test::RawDb;
using index_test::store;
using index_test::TempIndex;
using index_test::with_ext;
using index_test::z;

namespace {

class delete_ : public index_test::SeamTest {
 protected:
  void SetUp() override {
    SeamTest::SetUp();
    ASSERT_EQ(store(idx.db(), "foo", with_ext("1")), 0);
    ASSERT_EQ(store(idx.db(), "Foo", with_ext("3")), 0);
  }
  RawDb raw() { return index_test::raw_dump(idx.file()); }
  int remove(const char* name, const char* e) {
    mandata info = {};
    info.ext = e;
    return dbdelete(idx.db(), name, &info);
  }
  std::string corrupt() {
    return err_line("index cache " + idx.path() + " corrupt");
  }
  TempIndex idx;
};

TEST_F(delete_, pairs_go_one_by_one_then_the_page_key) {
  EXPECT_EQ(remove("foo", "1"), 0);
  EXPECT_EQ(raw(), (RawDb{{z("foo"), z("\tFoo\t3")},
                          {z("Foo\t3"), content_of("-", with_ext("3"))}}));
  EXPECT_EQ(remove("Foo", "3"), 0);
  EXPECT_EQ(raw(), RawDb{});
  EXPECT_EQ(remove("Foo", "3"), 1);
}

TEST_F(delete_, names_are_compared_in_their_stored_case) {
  RawDb before = raw();
  gdbm_seam::reset();
  EXPECT_EQ(remove("FOO", "1"), 1);
  EXPECT_EQ(remove("foo", "3"), 1);
  EXPECT_EQ(remove("foo", "1p"), 1);
  EXPECT_EQ(raw(), before);
  // The page key was read, nothing written.
  EXPECT_EQ(gdbm_seam::count(Call::store), 0);
  EXPECT_EQ(gdbm_seam::count(Call::remove), 0);
}

TEST_F(delete_, remaining_pairs_keep_their_order) {
  ASSERT_EQ(store(idx.db(), "foo", with_ext("8")), 0);
  EXPECT_EQ(remove("Foo", "3"), 0);
  EXPECT_EQ(raw(), (RawDb{{z("foo"), z("\tfoo\t1\tfoo\t8")},
                          {z("foo\t1"), content_of("-", with_ext("1"))},
                          {z("foo\t8"), content_of("-", with_ext("8"))}}));
  // One pair left stays a multi-entry content.
  EXPECT_EQ(remove("foo", "8"), 0);
  EXPECT_EQ(raw(), (RawDb{{z("foo"), z("\tfoo\t1")},
                          {z("foo\t1"), content_of("-", with_ext("1"))}}));
  EXPECT_EQ(remove("foo", "1"), 0);
  EXPECT_EQ(raw(), RawDb{});
}

TEST_F(delete_, single_entry_goes_whatever_the_extension) {
  ASSERT_EQ(store(idx.db(), "bar", with_ext("1")), 0);
  EXPECT_EQ(remove("BAR", "8"), 0);
  EXPECT_EQ(raw().count(z("bar")), 0u);
  EXPECT_EQ(raw().size(), 3u);  // foo's keys untouched
  EXPECT_EQ(remove("nothing", "1"), 1);
}

TEST_F(delete_, names_beginning_with_dollar_are_no_entries) {
  dbver_wr(idx.db());
  RawDb before = raw();
  for (const char* name : {"$version$", "$VERSION$"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(remove(name, "1"), 1);
  }
  EXPECT_EQ(raw(), before);
  EXPECT_EQ(dbver_rd(idx.db()), 0);
}

TEST_F(delete_, unlisted_multi_key_is_an_orphan_to_remove) {
  // What a delete or a store cut between its writes leaves: a multi key
  // that no listing names, under a multi-entry page key or none at all.
  index_test::raw_store(idx.file(), z("Foo\t8"),
                        content_of("-", with_ext("8")));
  index_test::raw_store(idx.file(), z("bar\t1"),
                        content_of("-", with_ext("1")));
  RawDb before = raw();
  EXPECT_EQ(remove("Foo", "8"), 0);
  EXPECT_EQ(remove("bar", "1"), 0);
  before.erase(z("Foo\t8"));
  before.erase(z("bar\t1"));
  EXPECT_EQ(raw(), before);
  EXPECT_EQ(remove("Foo", "8"), 1);
  EXPECT_EQ(remove("bar", "1"), 1);

  // A conversion cut after writing the old entry's multi key leaves a second
  // copy of a single entry; deleting the entry takes both.
  for (const char* name : {"bar", "Bar"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(store(idx.db(), name, with_ext("1")), 0);
    index_test::raw_store(idx.file(), z(std::string(name) + "\t1"),
                          content_of("-", with_ext("1")));
    EXPECT_EQ(remove(name, "1"), 0);
    EXPECT_EQ(raw(), before);
  }
}

TEST_F(delete_, attempt_is_traced) {
  std::string out = index_test::debug_output([&] { remove("Foo", "3"); });
  EXPECT_EQ(out,
            "Attempting delete of Foo(3) entry.\nfound 2 names/extensions\n");
}

TEST_F(delete_, listed_pair_without_its_multi_key_is_corruption) {
  index_test::raw_delete(idx.file(), z("Foo\t3"));
  RawDb before = raw();
  expect_exit([&] { remove("Foo", "3"); }, 2,
              err_line("multi key Foo\t3 does not exist") + corrupt());
  EXPECT_EQ(raw(), before);
}

TEST_F(delete_, failed_reads_and_writes_end_the_process) {
  // A refused deletion names the key and GDBM's reason: it is a failed
  // write, not damage.
  auto refused = [](const std::string& key) {
    return err_line("cannot delete key " + key + ": " +
                    gdbm_strerror(GDBM_FILE_WRITE_ERROR) + ": " +
                    strerror(EIO));
  };
  struct Case {
    const char* what;
    Call call;
    int nth;
    std::string err;
  } cases[] = {
      {"page key unreadable", Call::fetch, 1, corrupt()},
      {"listing not rewritten", Call::store, 1,
       err_line("cannot replace key foo") + corrupt()},
      {"multi key not deleted", Call::remove, 1, refused("foo\t1")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_exit(
        [&] {
          gdbm_seam::fail_nth(c.call, c.nth, GDBM_FILE_WRITE_ERROR);
          remove("foo", "1");
        },
        2, c.err);
  }
  // The last pair: its page key, then its multi key, not deleted.
  ASSERT_EQ(remove("foo", "1"), 0);
  for (int nth : {1, 2}) {
    expect_exit(
        [&] {
          gdbm_seam::fail_nth(Call::remove, nth, GDBM_FILE_WRITE_ERROR);
          remove("Foo", "3");
        },
        2, refused(nth == 1 ? "foo" : "Foo\t3"));
  }
  // A single entry not deleted.
  ASSERT_EQ(store(idx.db(), "bar", with_ext("1")), 0);
  expect_exit(
      [&] {
        gdbm_seam::fail_nth(Call::remove, 1, GDBM_FILE_WRITE_ERROR);
        remove("bar", "1");
      },
      2, refused("bar"));
}

TEST_F(delete_, read_only_index_reports_instead_of_claiming_success) {
  ASSERT_EQ(store(idx.db(), "bar", with_ext("1")), 0);
  idx.reopen(GDBM_READER);
  ASSERT_NE(idx.db(), nullptr);
  RawDb before = raw();
  expect_exit([&] { remove("bar", "1"); }, 2,
              err_line(std::string("cannot delete key bar: ") +
                       gdbm_strerror(GDBM_READER_CANT_DELETE)));
  expect_exit([&] { remove("Foo", "3"); }, 2,
              err_line("cannot replace key foo") + corrupt());
  EXPECT_EQ(raw(), before);
  // Nothing to delete is still no failure.
  EXPECT_EQ(remove("none", "1"), 1);
}

}  // namespace

namespace {

// find_pair against the pair-by-pair reading of a listing: the first pair
// whose name and extension equal the ones asked for, and the number of
// complete pairs.  Listings where "\tNAME\tEXT" also appears across two
// pairs (an extension that reads as a name, a name that reads as an
// extension), where another name has the same extension, and the edges.
TEST(delete_find_pair, finds_the_first_whole_pair_and_counts_them) {
  struct Case {
    const char* listing;
    const char* name;
    const char* ext;
    long at;  // offset of the pair's tab, -1 when none
    long end;
    size_t pairs;
  } cases[] = {
      {"\tfoo\t1\tFoo\t3", "Foo", "3", 6, 12, 2},
      {"\tfoo\t1\tFoo\t3", "foo", "1", 0, 6, 2},
      {"\tfoo\t1\tFoo\t3", "foo", "3", -1, 0, 2},
      {"\tfoo\t1\tFoo\t1", "Foo", "1", 6, 12, 2},
      // "\tFoo\tfoo" across the pairs (foo, Foo) and (foo, 3): no pair.
      {"\tfoo\tFoo\tfoo\t3", "Foo", "foo", -1, 0, 2},
      {"\tfoo\tFoo\tfoo\t3\tFoo\tfoo", "Foo", "foo", 14, 22, 3},
      // An extension that is a prefix of another, or ends it.
      {"\tx\t1p\tx\t1", "x", "1", 5, 9, 2},
      {"\tx\t11\tx\t1", "x", "1", 5, 9, 2},
      {"\txx\t1\tx\t1", "x", "1", 5, 9, 2},
      // An unpaired trailing name, an empty extension, empty fields.
      {"\tfoo\t1\tfoo", "foo", "1", 0, 6, 1},
      {"\tfoo\t1\tfoo", "foo", "", -1, 0, 1},
      {"\tfoo\t1\tfoo\t", "foo", "", 6, 11, 2},
      {"\t\t", "", "", 0, 2, 1},
      // Not a listing, and names or extensions no field can hold.
      {"foo\t1", "foo", "1", -1, 0, 0},
      {"", "foo", "1", -1, 0, 0},
      {"\tfoo\t1\tbar\t2", "foo\t1\tbar", "2", -1, 0, 2},
      {"\tfoo\t1\tbar\t2", "foo", "1\tbar", -1, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listing) + " | " + c.name + " | " + c.ext);
    size_t pairs = 99;
    manidx::PairSpan span = manidx::find_pair(c.listing, c.name, c.ext, &pairs);
    EXPECT_EQ(pairs, c.pairs);
    if (c.at < 0) {
      EXPECT_EQ(span.begin, nullptr);
    } else {
      EXPECT_EQ(span.begin, c.listing + c.at);
      EXPECT_EQ(span.end, c.listing + c.end);
    }
    EXPECT_EQ(manidx::find_pair(c.listing, c.name, c.ext, nullptr).begin,
              span.begin);
  }
}

}  // namespace
