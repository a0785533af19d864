// SPDX-License-Identifier: GPL-3.0-or-later
// Storing entries: what lands in the file, the replacement rule, failures.
#include <config.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <vector>
#include <string>

#include "gdbm_seam.h"
#include "index/internal.h"
#include "index_testutil.h"

using gdbm_seam::Call;
using index_test::content_of;
using index_test::debug_output;
using index_test::Entry;
using index_test::err_line;
using index_test::expect_exit;
using index_test::NamedHandle;
using index_test::raw_dump;
using index_test::RawDb;
using index_test::TempIndex;
using index_test::with_ext;
using index_test::z;

namespace {

class store : public index_test::SeamTest {
 protected:
  RawDb raw() { return raw_dump(idx.file()); }
  std::string corrupt() {
    return err_line("index cache " + idx.path() + " corrupt");
  }
  TempIndex idx;
};

TEST_F(store, first_entry_is_a_single_entry_content) {
  struct Case {
    std::string name;
    std::string name_field;
  } cases[] = {{"foo", "-"}, {"Foo", "Foo"}, {"FOO.bar", "FOO.bar"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idx.reopen(GDBM_NEWDB);
    Entry e = with_ext("1");
    e.whatis = "does\tthings";
    e.comp = "gz";
    EXPECT_EQ(index_test::store(idx.db(), c.name, e), 0);
    char* key = name_to_key(c.name.c_str());
    EXPECT_EQ(raw(), (RawDb{{z(key), content_of(c.name_field, e)}}));
    free(key);
  }
}

TEST_F(store, unset_strings_are_written_as_dashes_in_the_callers_record) {
  Entry e = with_ext("1");
  mandata in = index_test::to_mandata(e);
  ASSERT_EQ(dbstore(idx.db(), &in, "foo"), 0);
  EXPECT_EQ(in.name, nullptr);
  EXPECT_STREQ(in.pointer, "-");
  EXPECT_STREQ(in.filter, "-");
  EXPECT_STREQ(in.comp, "-");
  EXPECT_STREQ(in.whatis, "");
  EXPECT_EQ(raw(), (RawDb{{z("foo"), z("-\t1\t1\t100\t0\tA\t-\t-\t-\t")}}));
}

TEST_F(store, second_name_or_extension_converts_to_multi_entry) {
  Entry one = with_ext("1"), three = with_ext("3"), eight = with_ext("8");
  three.id = 'B';
  EXPECT_EQ(index_test::store(idx.db(), "foo", one), 0);
  EXPECT_EQ(index_test::store(idx.db(), "Foo", three), 0);
  EXPECT_EQ(raw(), (RawDb{
                       {z("foo"), z("\tfoo\t1\tFoo\t3")},
                       {z("foo\t1"), content_of("-", one)},
                       {z("Foo\t3"), content_of("-", three)},
                   }));
  EXPECT_EQ(raw()[z("foo")].size(), 13u);

  EXPECT_EQ(index_test::store(idx.db(), "foo", eight), 0);
  EXPECT_EQ(raw(), (RawDb{
                       {z("foo"), z("\tfoo\t1\tFoo\t3\tfoo\t8")},
                       {z("foo\t1"), content_of("-", one)},
                       {z("Foo\t3"), content_of("-", three)},
                       {z("foo\t8"), content_of("-", eight)},
                   }));
}

TEST_F(store, conversion_keeps_the_old_entrys_spelling) {
  // The old entry was stored with its name, the page key lower case.
  Entry one = with_ext("1"), two = with_ext("1");
  two.id = 'C';
  EXPECT_EQ(index_test::store(idx.db(), "FOO", one), 0);
  EXPECT_EQ(index_test::store(idx.db(), "foo", two),
            0);  // same ext, other name
  EXPECT_EQ(raw(), (RawDb{
                       {z("foo"), z("\tFOO\t1\tfoo\t1")},
                       {z("FOO\t1"), content_of("-", one)},
                       {z("foo\t1"), content_of("-", two)},
                   }));
}

struct Rule {
  const char* what;
  char old_id;
  long old_sec, old_nsec;
  const char* old_comp;
  char new_id;
  long new_sec, new_nsec;
  const char* new_comp;
  int result;
  bool replaced;
  const char* debug;  // %s stands for the key
};

const Rule kRules[] = {
    {"same kind, time and comp", 'A', 100, 0, "gz", 'A', 100, 0, "gz", 0, false,
     ""},
    {"same kind and time, other comp", 'A', 100, 0, "gz", 'A', 100, 0, "", 1,
     false, "ignoring differing compression extensions: %s\n"},
    {"same kind, earlier, other comp", 'C', 100, 0, "gz", 'C', 99, 0, "bz2", 1,
     false, "ignoring differing compression extensions: %s\n"},
    {"same kind, later", 'A', 100, 0, "gz", 'A', 101, 0, "bz2", 0, true,
     "replace_if_necessary(): newer mtime; replacing\n"},
    {"one nanosecond later", 'C', 100, 5, "", 'C', 100, 6, "", 0, true,
     "replace_if_necessary(): newer mtime; replacing\n"},
    {"B then A, earlier", 'B', 100, 0, "", 'A', 50, 0, "", 0, true, ""},
    {"B then A, same time", 'B', 100, 0, "", 'A', 100, 0, "", 0, true, ""},
    {"A then B, earlier", 'A', 100, 0, "", 'B', 50, 0, "", 0, false,
     "ignoring differing ids: %s\n"},
    {"A then B, later", 'A', 100, 0, "", 'B', 150, 0, "", 0, true,
     "replace_if_necessary(): newer mtime; replacing\n"},
    {"C then D, later", 'C', 100, 0, "", 'D', 150, 0, "", 0, false,
     "ignoring differing ids: %s\n"},
    {"D then C, earlier", 'D', 100, 0, "", 'C', 50, 0, "", 0, true, ""},
    {"C then A, later", 'C', 100, 0, "", 'A', 150, 0, "", 0, true,
     "replace_if_necessary(): newer mtime; replacing\n"},
    // Kinds are unsigned bytes: 0xe9 is above 'z', not below.
    {"z then 0xe9, later", 'z', 100, 0, "", '\xe9', 150, 0, "", 0, false,
     "ignoring differing ids: %s\n"},
    {"0xe9 then z, earlier", '\xe9', 100, 0, "", 'z', 50, 0, "", 0, true, ""},
};

std::string with_key(const char* format, const std::string& key) {
  std::string out = format;
  size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, key);
  return out;
}

TEST_F(store, replacement_rule_on_a_single_entry_and_a_multi_key) {
  for (const Rule& r : kRules) {
    SCOPED_TRACE(r.what);
    Entry old_e = with_ext("1"), new_e = with_ext("1"), other = with_ext("8");
    old_e.id = r.old_id;
    old_e.seconds = r.old_sec;
    old_e.nanoseconds = r.old_nsec;
    old_e.comp = r.old_comp;
    new_e.id = r.new_id;
    new_e.seconds = r.new_sec;
    new_e.nanoseconds = r.new_nsec;
    new_e.comp = r.new_comp;
    new_e.whatis = "the new one";
    const Entry& kept = r.replaced ? new_e : old_e;

    // Under the page key itself.
    idx.reopen(GDBM_NEWDB);
    ASSERT_EQ(index_test::store(idx.db(), "foo", old_e), 0);
    int result = -1;
    EXPECT_EQ(debug_output(
                  [&] { result = index_test::store(idx.db(), "foo", new_e); }),
              with_key(r.debug, "foo"));
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(raw(), (RawDb{{z("foo"), content_of("-", kept)}}));

    // Under its multi key, the page key left as it is.
    idx.reopen(GDBM_NEWDB);
    ASSERT_EQ(index_test::store(idx.db(), "foo", old_e), 0);
    ASSERT_EQ(index_test::store(idx.db(), "foo", other), 0);
    EXPECT_EQ(debug_output(
                  [&] { result = index_test::store(idx.db(), "foo", new_e); }),
              with_key(r.debug, "foo\t1"));
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(raw(), (RawDb{
                         {z("foo"), z("\tfoo\t1\tfoo\t8")},
                         {z("foo\t1"), content_of("-", kept)},
                         {z("foo\t8"), content_of("-", other)},
                     }));
  }
}

TEST_F(store, compare_ids_orders_unsigned_bytes) {
  struct Case {
    char a, b;
    int flag, expected;
  } cases[] = {
      {'A', 'B', 0, -1},   {'B', 'A', 0, 1},   {'A', 'B', 1, 0},
      {'B', 'A', 1, 0},    {'A', 'C', 1, -1},  {'C', 'B', 1, 1},
      {'C', 'C', 0, 0},    {'A', 'A', 1, 0},   {'z', '\xe9', 0, -1},
      {'\xe9', 'z', 7, 1}, {'\0', 'A', 0, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compare_ids(c.a, c.b, c.flag), c.expected)
        << c.a << " " << c.b << " " << c.flag;
}

TEST_F(store, empty_page_name_stores_nothing) {
  ASSERT_EQ(index_test::store(idx.db(), "foo", with_ext("1")), 0);
  RawDb before = raw();
  Entry e = with_ext("1");
  mandata in = index_test::to_mandata(e);
  gdbm_seam::reset();
  int result = -1;
  std::string out = debug_output([&] { result = dbstore(idx.db(), &in, ""); });
  EXPECT_EQ(result, 2);
  EXPECT_NE(out.find("sec. ext:  1\n"), std::string::npos) << out;
  EXPECT_EQ(gdbm_seam::events().size(), 0u);
  EXPECT_EQ(raw(), before);
  EXPECT_EQ(in.pointer, nullptr);  // untouched
}

TEST_F(store, refuses_records_the_layout_cannot_hold) {
  // Each would be stored as something else, or make later reads fatal: a
  // tab shifts the fields after it (and "foo\t1" is foo(1)'s multi key), a
  // kind of NUL cuts the content short, "$" begins the reserved keys.
  struct Case {
    const char* what;
    std::string name;
    std::function<void(Entry&)> change;
    const char* debug;  // the reason in the debug line
  } cases[] = {
      {"kind NUL", "foo", [](Entry& e) { e.id = '\0'; }, "its kind is NUL"},
      {"kind tab", "foo", [](Entry& e) { e.id = '\t'; },
       "its kind is a tab or newline"},
      {"tab in the name", "foo\t1", [](Entry&) {},
       "its name holds a tab or newline"},
      {"newline in the name", "fo\no", [](Entry&) {},
       "its name holds a tab or newline"},
      {"tab in ext", "foo", [](Entry& e) { e.ext = "1\tx"; },
       "its ext holds a tab or newline"},
      {"newline in sec", "foo", [](Entry& e) { e.sec = "1\n"; },
       "its sec holds a tab or newline"},
      {"tab in pointer", "foo", [](Entry& e) { e.pointer = "a\tb"; },
       "its pointer holds a tab or newline"},
      {"tab in filter", "foo", [](Entry& e) { e.filter = "\t"; },
       "its filter holds a tab or newline"},
      {"newline in comp", "foo", [](Entry& e) { e.comp = "gz\n"; },
       "its comp holds a tab or newline"},
      {"the version key", "$version$", [](Entry&) {}, "its name begins with $"},
      {"another reserved name", "$x", [](Entry&) {}, "its name begins with $"},
  };
  ASSERT_EQ(index_test::store(idx.db(), "foo", with_ext("1")), 0);
  ASSERT_EQ(index_test::store(idx.db(), "foo", with_ext("3")), 0);
  dbver_wr(idx.db());
  RawDb before = raw();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Entry e = with_ext("1", "a description");
    c.change(e);
    mandata in = index_test::to_mandata(e);
    gdbm_seam::reset();
    int result = -1;
    std::string out =
        debug_output([&] { result = dbstore(idx.db(), &in, c.name.c_str()); });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(out,
              "not storing " + c.name + "(" + e.ext + "): " + c.debug + "\n");
    EXPECT_EQ(gdbm_seam::writes(), 0);
    EXPECT_EQ(raw(), before);
  }
  // The description may hold anything but NUL.
  Entry e = with_ext("8", "tab\there, newline\nthere");
  EXPECT_EQ(index_test::store(idx.db(), "foo", e), 0);
  mandata* got = dblookup_exact(idx.db(), "foo", "8", true);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(index_test::record_of(got), index_test::record_of("foo", e));
  free_mandata_struct(got);
}

TEST_F(store, listed_pair_without_its_multi_key_is_mended) {
  // A delete cut between its writes under the earlier order (multi key
  // first) left foo(3) listed without its key: storing it again writes the
  // key and lists it once.
  ASSERT_EQ(index_test::store(idx.db(), "foo", with_ext("1")), 0);
  ASSERT_EQ(index_test::store(idx.db(), "foo", with_ext("3")), 0);
  index_test::raw_delete(idx.file(), z("foo\t3"));
  Entry e = with_ext("3", "again");
  EXPECT_EQ(index_test::store(idx.db(), "foo", e), 0);
  EXPECT_EQ(raw(), (RawDb{{z("foo"), z("\tfoo\t1\tfoo\t3")},
                          {z("foo\t1"), content_of("-", with_ext("1"))},
                          {z("foo\t3"), content_of("-", e)}}));
}

TEST_F(store, name_set_on_entry_is_reported_and_dropped) {
  testutil::ChildResult r = testutil::run_in_child([&] {
    Entry e = with_ext("1");
    mandata in = index_test::to_mandata(e);
    in.name = strdup("stale");
    int result = dbstore(idx.db(), &in, "foo");
    _exit(result == 0 && in.name == nullptr ? 0 : 10);
  });
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.err, err_line("in->name (stale) should not be set when calling "
                            "dbstore()!\n"));
  EXPECT_EQ(raw(), (RawDb{{z("foo"), content_of("-", with_ext("1"))}}));
}

TEST_F(store, read_only_index_cannot_be_written) {
  ASSERT_EQ(index_test::store(idx.db(), "foo", with_ext("1")), 0);
  ASSERT_EQ(index_test::store(idx.db(), "foo", with_ext("8")), 0);
  ASSERT_EQ(index_test::store(idx.db(), "bar", with_ext("1")), 0);
  idx.reopen(GDBM_READER);
  ASSERT_NE(idx.db(), nullptr);
  RawDb before = raw();
  Entry newer = with_ext("1");
  newer.seconds = 500;
  struct Case {
    std::string name;
    Entry e;
    std::string key;
  } cases[] = {
      // Each is refused at its first write, the insert under its page key.
      {"baz", with_ext("1"), "baz"},  // page key absent
      {"Bar", with_ext("3"), "bar"},  // would convert to a multi-entry one
      {"foo", with_ext("3"), "foo"},  // would add a multi key
      {"foo", newer, "foo"},          // would replace under a multi key
      {"bar", newer, "bar"},          // would replace under the page key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.e.ext);
    expect_exit([&] { index_test::store(idx.db(), c.name, c.e); }, 2,
                err_line("cannot replace key " + c.key) + corrupt());
  }
  EXPECT_EQ(raw(), before);
}

TEST_F(store, each_failed_write_names_its_key) {
  struct Case {
    const char* what;
    const char* name;
    const char* ext;
    long seconds;
    int nth_store;
    std::string key;
  } cases[] = {
      // Every store begins with the insert under its page key, which writes
      // only where the key is new.
      {"new page key", "baz", "1", 100, 1, "baz"},
      {"insert under a page key that is there", "Foo", "3", 100, 1, "foo"},
      {"old entry's multi key", "Foo", "3", 100, 2, "foo\t1"},
      {"new entry's multi key", "Foo", "3", 100, 3, "Foo\t3"},
      {"page key after conversion", "Foo", "3", 100, 4, "foo"},
      {"new multi key", "bar", "8", 100, 2, "bar\t8"},
      {"multi-entry listing", "bar", "8", 100, 3, "bar"},
      {"replacing under the page key", "foo", "1", 200, 2, "foo"},
      {"replacing under a multi key", "bar", "3", 200, 2, "bar\t3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    idx.reopen(GDBM_NEWDB);
    ASSERT_EQ(index_test::store(idx.db(), "foo", with_ext("1")), 0);
    ASSERT_EQ(index_test::store(idx.db(), "bar", with_ext("1")), 0);
    ASSERT_EQ(index_test::store(idx.db(), "bar", with_ext("3")), 0);
    RawDb before = raw();
    Entry e = with_ext(c.ext);
    e.seconds = c.seconds;
    expect_exit(
        [&] {
          gdbm_seam::fail_nth(Call::store, c.nth_store, GDBM_FILE_WRITE_ERROR);
          index_test::store(idx.db(), c.name, e);
        },
        2, err_line("cannot replace key " + c.key) + corrupt());
  }
}

TEST_F(store, damaged_index_ends_with_the_corruption_report) {
  ASSERT_EQ(index_test::store(idx.db(), "foo", with_ext("1")), 0);
  ASSERT_EQ(index_test::store(idx.db(), "foo", with_ext("3")), 0);

  // The page key cannot be read, for another reason than its absence.
  expect_exit(
      [&] {
        gdbm_seam::fail_nth(Call::fetch, 1, GDBM_BAD_BUCKET);
        index_test::store(idx.db(), "foo", with_ext("8"));
      },
      2, corrupt());

  // The listed entry's multi key cannot be fetched (for another reason
  // than its absence, which the store mends).
  expect_exit(
      [&] {
        gdbm_seam::fail_nth(Call::fetch, 2, GDBM_BAD_BUCKET);
        index_test::store(idx.db(), "foo", with_ext("1"));
      },
      2, corrupt());

  // Short contents under the page key and under a multi key.
  index_test::raw_store(idx.file(), z("bar"), z("bar\t1"));
  expect_exit([&] { index_test::store(idx.db(), "bar", with_ext("1")); }, 2,
              err_line("only 2 fields in content") + corrupt());
  index_test::raw_store(idx.file(), z("foo\t3"), z("-\t3\t3\t0\t0\tA\t-\t-"));
  expect_exit([&] { index_test::store(idx.db(), "foo", with_ext("3")); }, 2,
              err_line("only 8 fields in content") + corrupt());
}

TEST_F(store, make_content_fills_unset_fields_in_the_record) {
  mandata in = {};
  in.ext = "1";
  in.sec = "1";
  in.id = 'A';
  in.mtime = {5, 7};
  manidx::TextBuffer buf;
  datum content = manidx::make_content(buf, &in);
  EXPECT_EQ(std::string(content.dptr, static_cast<size_t>(content.dsize)),
            index_test::z("-\t1\t1\t5\t7\tA\t-\t-\t-\t"));
  EXPECT_STREQ(in.pointer, "-");
  EXPECT_STREQ(in.filter, "-");
  EXPECT_STREQ(in.comp, "-");
  EXPECT_STREQ(in.whatis, "");

  // Decoding gives the text "-" back, not null, and an empty description.
  NamedHandle h;
  mandata out = {};
  // The decoder takes over its buffer: a copy, not the one of buf.
  split_content(h.get(), strdup(content.dptr), &out);
  EXPECT_EQ(out.name, nullptr);
  EXPECT_STREQ(out.pointer, "-");
  EXPECT_STREQ(out.filter, "-");
  EXPECT_STREQ(out.comp, "-");
  EXPECT_STREQ(out.whatis, "");
  EXPECT_EQ(out.mtime.tv_sec, 5);
  EXPECT_EQ(out.mtime.tv_nsec, 7);
  free_mandata_elements(&out);
}

TEST_F(store, make_content_writes_comp_after_filter) {
  mandata in = {};
  in.name = const_cast<char*>("Foo");
  in.ext = "3ssl";
  in.sec = "3";
  in.id = 'B';
  in.mtime = {-1, 0};
  in.pointer = "ptr";
  in.comp = "gz";
  in.filter = "t";
  in.whatis = "does\tthings";
  manidx::TextBuffer buf;
  datum content = manidx::make_content(buf, &in);
  EXPECT_EQ(std::string(content.dptr, static_cast<size_t>(content.dsize)),
            index_test::z("Foo\t3ssl\t3\t-1\t0\tB\tptr\tt\tgz\tdoes\tthings"));
}

TEST_F(store, make_content_writes_what_the_format_says) {
  struct Case {
    const char* name;
    const char* ext;
    char id;
    long seconds, nanoseconds;
    const char* whatis;
  };
  std::string long_whatis(1000, 'w');
  Case cases[] = {
      {nullptr, "1", 'A', 0, 0, ""},
      {"Foo", "3pm", 'B', 1700000000, 999999999, "a\tb"},
      {"x", "8", '\xe9', -1, -999, "w"},
      {"x", "8", 'C', LONG_MAX, LONG_MIN, "extremes"},
      {"x", "8", 'C', LONG_MIN, 10, "extremes"},
      {"x", "1", '\0', 5, 5, "cut at the kind"},
      // Longer than the buffer's room on the stack, then short again.
      {"x", "1", 'A', 5, 5, long_whatis.c_str()},
      {"x", "1", 'A', 5, 5, "short after long"},
  };
  // One buffer for every case, as a store reuses it.
  manidx::TextBuffer buf;
  for (const Case& c : cases) {
    mandata in = {};
    in.name = const_cast<char*>(c.name);
    in.ext = c.ext;
    in.sec = "1";
    in.id = c.id;
    in.mtime.tv_sec = c.seconds;
    in.mtime.tv_nsec = c.nanoseconds;
    in.pointer = "p";
    in.filter = "f";
    in.comp = "gz";
    in.whatis = c.whatis;
    char* want = nullptr;
    ASSERT_GE(asprintf(&want, "%s\t%s\t%s\t%ld\t%ld\t%c\t%s\t%s\t%s\t%s",
                       c.name ? c.name : "-", c.ext, "1", c.seconds,
                       c.nanoseconds, c.id, "p", "f", "gz", c.whatis),
              0);
    datum got = manidx::make_content(buf, &in);
    EXPECT_EQ(std::string(got.dptr, static_cast<size_t>(got.dsize)),
              std::string(want, strlen(want) + 1))
        << c.whatis;
    free(want);
  }
}

// An update that fills its file system fails as a whole: the process ends
// with the library's report (or the open or the publication fails), and
// the published index is the one before the update, byte for byte, with no
// private file left.  The sizes walk the point where the space ends over
// the copy, the stores and the publication; the two last file systems
// have space for the room that a writer keeps ahead of GDBM at first, but
// not for all of what follows.
TEST_F(store, full_file_system_fails_the_update_and_keeps_the_index) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testutil::MountNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no private mount namespace: " << ns.error();
  testutil::TempDir mnt("fulldisk");
  const std::string path = mnt.file("index.db");
  auto name_of = [](long i) {
    return (i % 2 ? "Page" : "page") + std::to_string(i / 2);
  };
  auto entry_of = [](long i, int run) {
    Entry e = with_ext(i % 3 ? "1" : "8");
    e.whatis = std::string(40 + 13 * static_cast<size_t>(run), 'w') +
               std::to_string(i);
    return e;
  };
  std::string report_start = index_test::err_line(
      "cannot update index " + path + ", which is left as it was: ");
  report_start.pop_back();     // the newline
  std::map<int, int> endings;  // how the update ended -> runs
  const int kRuns = 28;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    int verdict = ns.run([&] {
      std::string size = "size=" + std::to_string(96 + 8 * run) + "k";
      if (run >= 26) size = run == 26 ? "size=5m" : "size=9m";
      if (mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, size.c_str()) != 0)
        return 20;
      // The index before: a few entries, published.
      man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
      if (!db) return 21;
      dbver_wr(db);
      for (long i = 0; i < 20; ++i)
        index_test::store(db, name_of(i), entry_of(i, run));
      if (man_gdbm_commit(db) != 0) return 22;
      const std::string before = testutil::read_file(path);
      if (run % 3 == 2 && run < 26) {
        // Less room than a copy of the index needs.
        struct statvfs vfs;
        if (statvfs(mnt.path().c_str(), &vfs) != 0) return 23;
        size_t room = vfs.f_bavail * vfs.f_frsize;
        if (room > before.size() / 2)
          testutil::write_file(mnt.file("filler"),
                               std::string(room - before.size() / 2, 'f'));
      }
      testutil::ChildResult r = testutil::run_in_child(
          [&] {
            man_gdbm_wrapper w =
                man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
            if (!w)
              _exit(gdbm_errno == GDBM_FILE_WRITE_ERROR && errno == ENOSPC
                        ? 3
                        : 30);
            for (long i = 20; i < 100000; ++i)
              index_test::store(w, name_of(i), entry_of(i, run));
            _exit(31);  // never full
          },
          testutil::ChildEnd::quick_exit);
      int ending = -1;
      if (r.exited() && r.exit_code() == 3)
        ending = 3;  // no room for the copy
      else if (r.exited() && r.exit_code() == 2 &&
               r.err.rfind(report_start, 0) == 0 &&
               r.err.find('\n') == r.err.size() - 1)
        ending = 2;  // a store found no room
      else
        fprintf(stderr, "update ended: %s\n", r.describe().c_str());
      bool kept = testutil::read_file(path) == before &&
                  access((path + ".new").c_str(), F_OK) != 0;
      umount2(mnt.path().c_str(), MNT_DETACH);
      return ending < 0 ? 40 : kept ? ending : 41;
    });
    EXPECT_TRUE(verdict == 2 || verdict == 3) << "verdict " << verdict;
    ++endings[verdict];
  }
  printf(
      "%d runs: %d updates ended by a store without room, %d found no "
      "room for the copy\n",
      kRuns, endings[2], endings[3]);
  EXPECT_GT(endings[2], 0);
  EXPECT_GT(endings[3], 0);
}

}  // namespace

// GDBM's own hash: exported by libgdbm, though in no header.
extern "C" int _gdbm_hash(datum key);

namespace {

TEST(store_batch, the_file_hash_is_gdbms_own) {
  const std::string long_key(300, 'x');
  const std::string keys[] = {"",
                              "a",
                              "ls",
                              "foo\t1",
                              "\xc3\xa9t\xc3\xa9",  // bytes above 0x7f
                              "\xff\x80\x7f",
                              "perl::Module::With::A::Long::Name",
                              long_key};
  for (const std::string& k : keys) {
    for (std::size_t size : {k.size(), k.size() + 1}) {  // with its NUL too
      SCOPED_TRACE(testing::PrintToString(k.substr(0, 40)) + " " +
                   std::to_string(size));
      datum d{const_cast<char*>(k.c_str()), static_cast<int>(size)};
      EXPECT_EQ(manidx::gdbm_file_hash(k.c_str(), size),
                static_cast<uint32_t>(_gdbm_hash(d)));
    }
  }
  // The GDBM this runs on lays its buckets out by that hash.
  EXPECT_TRUE(manidx::gdbm_order_predicted());
}

class store_batch_f : public index_test::SeamTest {};

// A batch's records are what the same dbstore calls leave, with the same
// results: new keys, conversions to multi-entry contents, listings that
// grow, the replacement rule with its result 1, in many orders of the
// same names, also over records that went straight to the index before
// the batch began to keep them.  A record kept reaches GDBM only at the
// write, once, in ascending hash.
TEST_F(store_batch_f, leaves_what_dbstore_leaves_written_in_hash_order) {
  ASSERT_TRUE(manidx::gdbm_order_predicted());  // its check's stores done
  const char* names[] = {"ls", "Ls", "LS", "foo", "Foo", "bar.x", "qux"};
  const char* exts[] = {"1", "1p", "3", "8", "3perl"};
  const char ids[] = {'A', 'B', 'C'};
  const char* comps[] = {"", "gz", "xz"};
  const size_t saved = manidx::batch_direct_stores;
  for (size_t direct : {size_t{0}, size_t{1000}}) {
    SCOPED_TRACE("straight to the index first: " + std::to_string(direct));
    manidx::batch_direct_stores = direct;
    std::mt19937 rng(35);
    auto pick = [&](auto& table) { return table[rng() % std::size(table)]; };
    TempIndex direct_idx, batched;
    dbbatch* b = dbbatch_new(batched.db());
    int ones = 0;
    long stored_before = 0;
    for (int i = 0; i < 4000; ++i) {
      // Many names of their own, so that the batch's table grows, and a
      // few shared by many entries.
      std::string name = i % 2 ? pick(names) : "page" + std::to_string(i);
      Entry e = with_ext(pick(exts), "entry " + std::to_string(i));
      e.id = pick(ids);
      e.seconds = 100 + static_cast<long>(rng() % 3);
      e.comp = pick(comps);
      mandata m = index_test::to_mandata(e);
      if (static_cast<size_t>(i) == direct) {
        stored_before = gdbm_seam::count(Call::store);
        gdbm_seam::reset();
      }
      int from_batch = dbbatch_store(b, &m, name.c_str());
      EXPECT_EQ(m.name, nullptr);
      gdbm_seam::Bypass direct_calls;
      int from_dbstore = index_test::store(direct_idx.db(), name, e);
      ASSERT_EQ(from_batch, from_dbstore) << i << " " << name;
      ones += from_batch == 1;
    }
    EXPECT_GT(ones, 0);  // the rule's "kept" case was met
    if (direct > 0) {
      EXPECT_GT(stored_before, 0);
    }
    EXPECT_EQ(gdbm_seam::count(Call::store), 0);  // kept until the write
    dbbatch_write(b);
    std::vector<std::string> stored = gdbm_seam::keys(Call::store);
    RawDb want;
    {
      gdbm_seam::Bypass read_back;
      want = raw_dump(direct_idx.file());
      EXPECT_EQ(raw_dump(batched.file()), want);
    }
    if (direct == 0) {
      EXPECT_EQ(stored.size(), want.size());
    }
    EXPECT_GT(stored.size(), 0u);
    for (std::size_t i = 1; i < stored.size(); ++i) {
      ASSERT_LE(
          manidx::gdbm_file_hash(stored[i - 1].data(), stored[i - 1].size()),
          manidx::gdbm_file_hash(stored[i].data(), stored[i].size()))
          << i;
    }
  }
  manidx::batch_direct_stores = saved;
}

// Where GDBM does not lay its file out as predicted (here its check's
// scratch file refuses a store), the batch says so and every store goes
// straight to the index, as dbstore's would.
TEST_F(store_batch_f, unpredicted_gdbm_stores_in_turn) {
  const size_t saved = manidx::batch_direct_stores;
  manidx::batch_direct_stores = 0;
  manidx::forget_gdbm_order_check();
  gdbm_seam::fail_nth(Call::store, 1, GDBM_FILE_WRITE_ERROR);
  TempIndex idx;
  dbbatch* b = nullptr;
  EXPECT_EQ(debug_output([&] { b = dbbatch_new(idx.db()); }),
            "GDBM's bucket order is not known: stores go in turn\n");
  gdbm_seam::reset();
  Entry one = with_ext("1"), eight = with_ext("8");
  mandata m = index_test::to_mandata(one);
  EXPECT_EQ(dbbatch_store(b, &m, "ls"), 0);
  m = index_test::to_mandata(eight);
  EXPECT_EQ(dbbatch_store(b, &m, "ls"), 0);
  // Two inserts (the second refused), then the conversion's three.
  EXPECT_EQ(gdbm_seam::count(Call::store), 5);
  dbbatch_write(b);
  EXPECT_EQ(gdbm_seam::count(Call::store), 5);
  {
    gdbm_seam::Bypass read_back;
    EXPECT_EQ(raw_dump(idx.file()), (RawDb{
                                        {z("ls"), z("\tls\t1\tls\t8")},
                                        {z("ls\t1"), content_of("-", one)},
                                        {z("ls\t8"), content_of("-", eight)},
                                    }));
  }
  manidx::forget_gdbm_order_check();
  EXPECT_TRUE(manidx::gdbm_order_predicted());
  manidx::batch_direct_stores = saved;
}

// A batch dropped unwritten leaves the index as it was.
TEST_F(store_batch_f, freed_unwritten_writes_nothing) {
  const size_t saved = manidx::batch_direct_stores;
  manidx::batch_direct_stores = 0;
  TempIndex idx;
  dbbatch* b = dbbatch_new(idx.db());
  gdbm_seam::reset();
  EXPECT_EQ(index_test::store(idx.db(), "ls", with_ext("1")), 0);
  Entry e = with_ext("8");
  mandata m = index_test::to_mandata(e);
  EXPECT_EQ(dbbatch_store(b, &m, "ls"), 0);
  dbbatch_free(b);
  dbbatch_free(nullptr);
  manidx::batch_direct_stores = saved;
  gdbm_seam::Bypass read_back;
  EXPECT_EQ(raw_dump(idx.file()),
            (RawDb{{z("ls"), content_of("-", with_ext("1"))}}));
}

}  // namespace
