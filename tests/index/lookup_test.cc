// SPDX-License-Identifier: GPL-3.0-or-later
// The entry model of the index (keys, the two content forms, decoding, the
// debug print and the corruption reports) and looking entries up by name and
// by pattern.
#include <config.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <locale.h>
#include <manutil/debug.h>
#include <manutil/wordmatch.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "gdbm_seam.h"
#include "index/internal.h"
#include "index_testutil.h"

using gdbm_seam::Call;
using index_test::Entry;
using index_test::err_line;
using index_test::expect_exit;
using index_test::NamedHandle;
using index_test::Record;
using index_test::record_of;
using index_test::records_of;
using index_test::store;
using index_test::TempIndex;
using index_test::with_ext;
using index_test::z;

namespace {

// Exercises the index's entry model and its lookups by name and by pattern on a temporary GDBM
// file. Tests store entries through dbstore or plant raw bytes, and the lookup fixture turns what
// the library returns into Record values or "name(ext)" strings for comparison. The seam's log
// shows which keys a lookup fetched, so tests reset it after their setup. Cases that end the
// process run in a forked child. Searches whose answer depends on folding or pattern syntax are
// held to plain_matches, which runs the C library's or wordmatch's matcher over the whole entry
// table.
struct FoldEntry;
struct PlainCase;

class lookup : public index_test::SeamTest {
 protected:
  // A null section means no filter. Otherwise dblookup_all takes it as a prefix of the extension,
  // unlike exact() below. records_of frees the returned list.
  std::vector<Record> all(const char* page, const char* section, bool cs) {
    return records_of(dblookup_all(idx.db(), page, section, cs));
  }
  // The exact lookup as a list of zero or one record.
  std::vector<Record> exact(const char* page, const char* section, bool cs) {
    mandata* info = dblookup_exact(idx.db(), page, section, cs);
    std::vector<Record> out;
    if (info) out.push_back(record_of(info));
    // The record has been copied out by now. On a miss info is null and is passed on as it is.
    free_mandata_struct(info);
    return out;
  }
  // The section rule differs from that of the name lookups: here it has to equal the entry's sec
  // or ext.
  std::vector<Record> pattern(const char* pat, const char* section, bool cs,
                              bool regex, bool descriptions) {
    return records_of(
        dblookup_pattern(idx.db(), pat, section, cs, regex, descriptions));
  }
  // Keeps the order of the records and drops the other fields, so "ls" with extension 1p becomes
  // "ls(1p)". A test that doesn't care about order sorts the result itself.
  std::vector<std::string> names(const std::vector<Record>& rs) {
    std::vector<std::string> out;
    for (const Record& r : rs) out.push_back(r.name + "(" + r.ext + ")");
    return out;
  }
  // The last line written before the exit with status 2. A more specific warning, where there is
  // one, comes before it.
  std::string corrupt() {
    return err_line("index cache " + idx.path() + " corrupt");
  }
  // An index with entries for the pattern lookups.
  void store_pattern_entries() {
    // The version stamp adds a key that is no entry, which the pattern walk has to pass over. A
    // failed ASSERT here leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    dbver_wr(idx.db());
    ASSERT_EQ(store(idx.db(), "foo", with_ext("1", "foo in section one")), 0);
    // Foo has the same lowered key as foo. The key "foo" therefore becomes a multi-entry content,
    // and the entries move to "foo\t1" and "Foo\t3".
    ASSERT_EQ(store(idx.db(), "Foo", with_ext("3", "the upper Foo")), 0);
    ASSERT_EQ(store(idx.db(), "bar", with_ext("1", "list directory contents")),
              0);
    // Section 1 with extension 1p, so that a section filter can match one field and not the other.
    Entry lsattr = with_ext("1p", "list file attributes");
    ASSERT_EQ(store(idx.db(), "lsattr", lsattr), 0);
    ASSERT_EQ(store(idx.db(), "als", with_ext("8", "an ALS tool")), 0);
    // Drops the calls made by the stores, so that counts and fault positions start with the test's
    // own lookup.
    gdbm_seam::reset();
  }
  void expect_plain_matches(const char* locale, const char* pat, bool regex,
                            const std::vector<FoldEntry>& entries);
  void expect_plain_matches_in_each_locale(
      std::span<const PlainCase> pats, const std::vector<FoldEntry>& entries);
  // A new index file for each test, since gtest builds a new fixture each time. It is opened
  // before SetUp resets the seam, so the open is not in the log.
  TempIndex idx;
};

using Names = std::vector<std::string>;

// The name lookups' records and the stores' keys live in one small-buffer
// class: the elements in it stay as it moves from its own room to the heap
// and grows there, and scratch room can be had beyond its own.
TEST(small_buffer, keeps_its_elements_as_it_grows) {
  manidx::SmallBuffer<int, 4> buf;
  for (int i = 0; i < 100; ++i) buf.push_back(i * 7);
  ASSERT_EQ(buf.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(buf.data()[i], i * 7) << i;

  manidx::TextBuffer text;
  for (size_t size : {size_t{1}, size_t{256}, size_t{257}, size_t{100000}}) {
    char* room = text.reserve(size);
    memset(room, 'x', size);  // all of it writable (ASan would say)
    EXPECT_EQ(text.size(), 0u);
  }
}

// The dot, the dash, the underscore and the digits stay as they are, and an empty name gives an
// empty key. The result is the caller's to free.
TEST_F(lookup, name_to_key_lowers_every_byte) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"Foo.Bar", "foo.bar"},
      {"", ""},
      {"ls", "ls"},
      {"X11-CONF_1", "x11-conf_1"},
  };
  for (const Case& c : cases) {
    char* key = name_to_key(c.name);
    EXPECT_STREQ(key, c.key) << c.name;
    free(key);
  }
}

TEST_F(lookup, make_multi_key_joins_with_a_tab) {
  datum key = make_multi_key("Foo", "3");
  EXPECT_EQ(std::string(key.dptr, static_cast<size_t>(key.dsize)),
            index_test::z("Foo\t3"));
  // "Foo", the tab and "3" make five bytes, and the NUL counts as the sixth, as in stored keys.
  EXPECT_EQ(key.dsize, 6);
  free(key.dptr);
}

TEST_F(lookup, copy_datum_adds_a_nul_and_keeps_the_size) {
  // A null datum passes through with its size untouched, here 7, and nothing is allocated for it.
  datum none = copy_datum(datum{nullptr, 7});
  EXPECT_EQ(none.dptr, nullptr);
  EXPECT_EQ(none.dsize, 7);

  char bytes[3] = {'a', 'b', 'c'};  // no NUL of its own
  datum copy = copy_datum(datum{bytes, 3});
  ASSERT_NE(copy.dptr, nullptr);
  EXPECT_NE(copy.dptr, bytes);
  EXPECT_EQ(copy.dsize, 3);
  EXPECT_EQ(memcmp(copy.dptr, "abc", 4), 0);  // the NUL after the size
  free(copy.dptr);
}

// Only null is replaced. An empty string stays empty and must not turn into a dash.
TEST_F(lookup, dash_if_unset_stands_in_for_null) {
  EXPECT_STREQ(dash_if_unset(nullptr), "-");
  EXPECT_STREQ(dash_if_unset("x"), "x");
  EXPECT_STREQ(dash_if_unset(""), "");
}

// The expected decoding of one content. A dash in the name field is decoded to null, while a dash
// in pointer, filter or comp comes back as the string "-".
struct Decoded {
  const char* content;
  const char* name;  // null: expect a null name
  const char* ext;
  const char* sec;
  long seconds, nanoseconds;
  char id;
  const char *pointer, *filter, *comp, *whatis;
};

TEST_F(lookup, split_content_decodes_ten_fields) {
  const Decoded cases[] = {
      {"-\t1\t1\t5\t7\tA\t-\t-\t-\t", nullptr, "1", "1", 5, 7, 'A', "-", "-",
       "-", ""},
      {"Foo\t3pm\t3\t1700000000\t999999999\tB\tptr\tflt\tgz\tdesc here", "Foo",
       "3pm", "3", 1700000000, 999999999, 'B', "ptr", "flt", "gz", "desc here"},
      // The description keeps its tabs.
      {"-\t1\t1\t0\t0\tC\t-\t-\t-\ta\tb\tc", nullptr, "1", "1", 0, 0, 'C', "-",
       "-", "-", "a\tb\tc"},
      // Only "-" itself means "no name".
      {"--\t1\t1\t0\t0\tA\t-\t-\t-\t", "--", "1", "1", 0, 0, 'A', "-", "-", "-",
       ""},
      // Nothing is verified: atol's reading, an empty kind is NUL.
      {"x\t\t\tjunk\t-3\t\t\t\t\t", "x", "", "", 0, -3, '\0', "", "", "", ""},
  };
  NamedHandle h;
  for (const Decoded& c : cases) {
    // The copy is handed over: split_content cuts it in place and keeps it as info.buffer, and
    // free_mandata_elements does the cleaning up. The literal itself could not be written to.
    char* buffer = strdup(c.content);
    mandata info = {};
    split_content(h.get(), buffer, &info);
    EXPECT_EQ(info.buffer, buffer);
    if (c.name)
      EXPECT_STREQ(info.name, c.name) << c.content;
    else
      EXPECT_EQ(info.name, nullptr) << c.content;
    EXPECT_STREQ(info.ext, c.ext) << c.content;
    EXPECT_STREQ(info.sec, c.sec) << c.content;
    EXPECT_EQ(info.mtime.tv_sec, c.seconds) << c.content;
    EXPECT_EQ(info.mtime.tv_nsec, c.nanoseconds) << c.content;
    EXPECT_EQ(info.id, c.id) << c.content;
    EXPECT_STREQ(info.pointer, c.pointer) << c.content;
    EXPECT_STREQ(info.filter, c.filter) << c.content;
    EXPECT_STREQ(info.comp, c.comp) << c.content;
    EXPECT_STREQ(info.whatis, c.whatis) << c.content;
    // The borrowed fields lie inside the buffer.
    EXPECT_GE(info.whatis, buffer);
    // The upper bound is inclusive, because an empty description points at the content's closing
    // NUL.
    EXPECT_LE(info.whatis, buffer + strlen(c.content));
    free_mandata_elements(&info);
  }
}

// The expected value comes from atol at run time. Rows beyond the range of long, such as
// 9223372036854775808, are thus held to whatever the C library returns and not to a number written
// here.
TEST_F(lookup, split_content_reads_times_as_atol_does) {
  const char* numbers[] = {
      "0",
      "7",
      "-7",
      "1700000000",
      "999999999",
      "-0",
      "0012",
      "  42",
      "+7",
      "12x",
      "x",
      "",
      "-",
      "--1",
      "1 2",
      "999999999999999999",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "99999999999999999999999",
      "-99999999999999999999999",
  };
  NamedHandle h;
  for (const char* n : numbers) {
    // The same text goes into both time fields, so seconds and nanoseconds are tested with one
    // content.
    std::string content =
        std::string("-\t1\t1\t") + n + "\t" + n + "\tA\t-\t-\t-\t";
    mandata info = {};
    split_content(h.get(), strdup(content.c_str()), &info);
    EXPECT_EQ(info.mtime.tv_sec, atol(n)) << "[" << n << "]";
    EXPECT_EQ(info.mtime.tv_nsec, atol(n)) << "[" << n << "]";
    free_mandata_elements(&info);
  }
}

TEST_F(lookup, split_content_reads_each_time_from_its_own_field) {
  // atol skips leading blanks, tabs included: an empty or blank time read
  // past its field would take the next field's digits.
  NamedHandle h;
  mandata info = {};
  // The seconds field is empty and the nanoseconds field holds 5. Reading on past the tab would
  // give 5 for both.
  split_content(h.get(), strdup("-\t1\t1\t\t5\tA\t-\t-\t-\tw"), &info);
  EXPECT_EQ(info.mtime.tv_sec, 0);
  EXPECT_EQ(info.mtime.tv_nsec, 5);
  EXPECT_STREQ(info.whatis, "w");
  free_mandata_elements(&info);
  // Both times are a single blank and have to read as 0.
  split_content(h.get(), strdup("-\t1\t1\t \t \tA\t-\t-\t-\t7"), &info);
  EXPECT_EQ(info.mtime.tv_sec, 0);
  EXPECT_EQ(info.mtime.tv_nsec, 0);
  free_mandata_elements(&info);
}

// Ten fields need nine tabs. An empty content counts as one empty field, a missing one as none,
// and a trailing tab opens one more empty field: "8\t" at the end of the last row makes nine.
TEST_F(lookup, split_content_rejects_short_contents) {
  struct Case {
    const char* content;  // null: a missing content
    const char* warning;
  } cases[] = {
      {nullptr, "only 0 fields in content"},
      {"", "only 1 field in content"},
      {"one", "only 1 field in content"},
      {"a\tb", "only 2 fields in content"},
      {"1\t2\t3\t4\t5\t6\t7\t8", "only 8 fields in content"},
      {"1\t2\t3\t4\t5\t6\t7\t8\t9", "only 9 fields in content"},
      {"1\t2\t3\t4\t5\t6\t7\t8\t", "only 9 fields in content"},
  };
  NamedHandle h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    // split_content ends the process on such contents, hence the child. The field count is written
    // first and the corruption line after it.
    expect_exit(
        [&] {
          mandata info = {};
          split_content(h.get(), c.content ? strdup(c.content) : nullptr,
                        &info);
        },
        2, err_line(c.warning) + err_line("index cache test.db corrupt"));
  }
}

TEST_F(lookup, gripes_end_with_status_2) {
  NamedHandle h;
  expect_exit([&] { gripe_corrupt_data(h.get()); }, 2,
              err_line("index cache test.db corrupt"));
  // The key is printed with its raw tab, and the report then ends in the same corruption line and
  // status as gripe_corrupt_data.
  expect_exit([&] { gripe_replace_key(h.get(), "foo\t1"); }, 2,
              err_line("cannot replace key foo\t1") +
                  err_line("index cache test.db corrupt"));
}

TEST_F(lookup, list_extensions_pairs_names_and_extensions) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> pairs;
  } cases[] = {
      {"foo\t1\tFoo\t3", {{"foo", "1"}, {"Foo", "3"}}},
      {"a\t1\tb", {{"a", "1"}}},  // the unpaired name is dropped
      {"", {}},
      {"a\t1\ta\t1", {{"a", "1"}, {"a", "1"}}},  // duplicates stay
      {"\t\t", {{"", ""}}},
  };
  for (const Case& c : cases) {
    // list_extensions writes NULs into its argument, so each case works on a copy. The copy has to
    // outlive the list, whose strings point into it.
    std::string text = c.text;
    std::string debug = index_test::debug_output([&] {
      gl_list_t list = list_extensions(text.data());
      ASSERT_EQ(gl_list_size(list), c.pairs.size()) << c.text;
      for (size_t i = 0; i < c.pairs.size(); ++i) {
        auto* pair = static_cast<const name_ext*>(gl_list_get_at(list, i));
        EXPECT_EQ(pair->name, c.pairs[i].first) << c.text;
        EXPECT_EQ(pair->ext, c.pairs[i].second) << c.text;
        // Cut in place: the strings live in the text.
        EXPECT_GE(pair->name, text.data());
        // The bound takes in the position of the closing NUL, where an empty name may point.
        EXPECT_LT(pair->name, text.data() + text.size() + 1);
      }
      gl_list_free(list);
    });
    // The trace line appears for an empty list too, with a count of 0, and the unpaired name of
    // "a\t1\tb" is not counted.
    EXPECT_EQ(debug, "found " + std::to_string(c.pairs.size()) +
                         " names/extensions\n");
  }
}

// Neither case folding nor a prefix match applies: "Foo" differs from "foo", and "1p" from "1".
TEST_F(lookup, name_ext_equals_compares_both_strings_exactly) {
  name_ext a{"foo", "1"}, same{"foo", "1"}, other_case{"Foo", "1"},
      other_ext{"foo", "1p"};
  EXPECT_TRUE(name_ext_equals(&a, &same));
  EXPECT_FALSE(name_ext_equals(&a, &other_case));
  EXPECT_FALSE(name_ext_equals(&a, &other_ext));
}

TEST_F(lookup, dbprintf_shows_every_field) {
  mandata info = {};
  info.ext = "1p";
  info.sec = "1";
  info.id = 'A';
  // Nanoseconds are printed with leading zeros to nine digits, so 5 and 7 give 5.000000007.
  // Without the padding the line would read as 5.7 seconds.
  info.mtime = {5, 7};
  info.pointer = "-";
  info.comp = "gz";
  info.filter = "t";
  info.whatis = "a tool";
  EXPECT_EQ(index_test::debug_output([&] { dbprintf(&info); }),
            "name:      -\n"
            "sec. ext:  1p\n"
            "section:   1\n"
            "comp. ext: gz\n"
            "id:        A\n"
            "mtime:     5.000000007\n"
            "pointer:   -\n"
            "filter:    t\n"
            "whatis:    a tool\n\n");

  // Unset strings print as they would be stored.
  mandata bare = {};
  // Only the kind is set. The unset strings print as dashes except the description, which prints
  // empty, just as the stored form has it.
  bare.id = 'C';
  EXPECT_EQ(index_test::debug_output([&] { dbprintf(&bare); }),
            "name:      -\nsec. ext:  -\nsection:   -\ncomp. ext: -\n"
            "id:        C\nmtime:     0.000000000\npointer:   -\n"
            "filter:    -\nwhatis:    \n\n");

  // debug_output would switch debugging on, so this check captures standard error directly.
  testing::internal::CaptureStderr();
  dbprintf(&info);  // debugging off
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The name foo equals its key, so the content holds "-" for the name. With no stored spelling to
// return, a case-insensitive lookup hands back the one it was asked for, here FOO.
TEST_F(lookup, single_entry_takes_the_requested_spelling) {
  Entry e = with_ext("1", "a page");
  ASSERT_EQ(store(idx.db(), "foo", e), 0);
  EXPECT_EQ(all("FOO", nullptr, false),
            std::vector<Record>{record_of("FOO", e)});
  for (bool cs : {false, true}) {
    SCOPED_TRACE(cs);
    EXPECT_EQ(all("foo", nullptr, cs),
              std::vector<Record>{record_of("foo", e)});
  }
}

TEST_F(lookup,
       case_sensitive_single_entry_without_a_name_is_spelled_as_its_key) {
  // The page foo is named foo: asked for FOO case-sensitively it is not
  // found, whether it is alone under its key or not.
  Entry e = with_ext("1", "a page");
  ASSERT_EQ(store(idx.db(), "foo", e), 0);
  EXPECT_EQ(all("FOO", nullptr, true), std::vector<Record>{});
  EXPECT_EQ(exact("FOO", "1", true), std::vector<Record>{});
  // The second entry turns the content under "foo" into a multi-entry one. The answer for FOO must
  // not change with the form of the content.
  ASSERT_EQ(store(idx.db(), "foo", with_ext("3")), 0);
  EXPECT_EQ(all("FOO", nullptr, true), std::vector<Record>{});
  // The section narrows the two entries to the one with extension 1.
  EXPECT_EQ(all("foo", "1", true), std::vector<Record>{record_of("foo", e)});
}

// "$VERSION$" lowers to the key of the stamp, which does exist in the file. The lookups must
// refuse the name instead of trying to decode the stamp as an entry.
TEST_F(lookup, names_beginning_with_dollar_are_no_entries) {
  dbver_wr(idx.db());
  ASSERT_EQ(store(idx.db(), "foo", with_ext("1")), 0);
  for (const char* name : {"$version$", "$VERSION$", "$foo"}) {
    SCOPED_TRACE(name);
    for (bool cs : {false, true}) {
      EXPECT_EQ(all(name, nullptr, cs), std::vector<Record>{});
      EXPECT_EQ(exact(name, "1", cs), std::vector<Record>{});
    }
  }
  // The stamp is still read with status 0, so the empty answers above don't come from a missing
  // key.
  EXPECT_EQ(dbver_rd(idx.db()), 0);
}

// Foo differs from its key foo, so the spelling is stored. Asked for FOO without regard to case,
// the lookup returns Foo and not the requested spelling, and with regard to case only Foo itself
// finds it.
TEST_F(lookup, single_entry_with_a_stored_name) {
  Entry e = with_ext("1");
  ASSERT_EQ(store(idx.db(), "Foo", e), 0);
  EXPECT_EQ(all("FOO", nullptr, false),
            std::vector<Record>{record_of("Foo", e)});
  EXPECT_EQ(all("FOO", nullptr, true), std::vector<Record>{});
  EXPECT_EQ(all("Foo", nullptr, true),
            std::vector<Record>{record_of("Foo", e)});
}

// Name and section must hold for the same pair. Asking for foo in section 3 case-sensitively gives
// nothing, although foo exists with extension 1 and Foo with extension 3.
TEST_F(lookup, multi_entry_by_name_case_and_section) {
  Entry one = with_ext("1"), three = with_ext("3", "upper");
  ASSERT_EQ(store(idx.db(), "foo", one), 0);
  ASSERT_EQ(store(idx.db(), "Foo", three), 0);
  struct Case {
    const char* page;
    const char* section;
    bool cs;
    std::vector<Record> want;
  } cases[] = {
      {"foo", nullptr, false, {record_of("foo", one), record_of("Foo", three)}},
      {"FOO", nullptr, false, {record_of("foo", one), record_of("Foo", three)}},
      {"foo", nullptr, true, {record_of("foo", one)}},
      {"Foo", nullptr, true, {record_of("Foo", three)}},
      {"FOO", nullptr, true, {}},
      {"foo", "3", false, {record_of("Foo", three)}},
      {"foo", "3", true, {}},
      {"foo", "8", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + (c.section ? c.section : "-") +
                 (c.cs ? " cs" : ""));
    EXPECT_EQ(all(c.page, c.section, c.cs), c.want);
  }
  // dblookup_exact follows the same rule on case: Foo answers for foo unless case matters.
  EXPECT_EQ(exact("foo", "3", false),
            std::vector<Record>{record_of("Foo", three)});
  EXPECT_EQ(exact("foo", "3", true), std::vector<Record>{});
}

TEST_F(lookup, section_is_a_prefix_for_all_and_exact_for_exact) {
  for (const char* e : {"1", "1p", "1ssl", "8", "3pm"})
    ASSERT_EQ(store(idx.db(), "ls", with_ext(e)), 0);
  // The prefix "1" takes in 1, 1p and 1ssl but neither 8 nor 3pm. The exact lookup below stops at
  // extension 1.
  EXPECT_EQ(names(all("ls", "1", false)),
            (Names{"ls(1)", "ls(1p)", "ls(1ssl)"}));
  EXPECT_EQ(names(exact("ls", "1", false)), (Names{"ls(1)"}));
  EXPECT_EQ(names(exact("ls", "1ssl", true)), (Names{"ls(1ssl)"}));
  EXPECT_EQ(names(all("ls", "1s", false)), (Names{"ls(1ssl)"}));
  EXPECT_EQ(names(exact("ls", "1s", false)), (Names{}));
  EXPECT_EQ(names(all("ls", "", false)).size(), 5u);  // every ext begins so
  // Several exact matches without a section: the first one, the rest freed.
  EXPECT_EQ(names(exact("ls", nullptr, false)), (Names{"ls(1)"}));

  // The same on a single-entry content.
  ASSERT_EQ(store(idx.db(), "cat", with_ext("1p")), 0);
  EXPECT_EQ(names(all("cat", "1", false)), (Names{"cat(1p)"}));
  EXPECT_EQ(names(exact("cat", "1", false)), (Names{}));
  EXPECT_EQ(names(exact("cat", "1p", false)), (Names{"cat(1p)"}));
}

TEST_F(lookup, long_names_single_and_multi_entry) {
  // Keys longer than any fixed room a lookup may keep for them.
  std::string upper(300, 'Q'), lower(300, 'q');
  Entry one = with_ext("1"), three = with_ext("3", std::string(200, 'e'));
  ASSERT_EQ(store(idx.db(), lower, one), 0);
  // The only entry so far has no stored spelling, so the record carries the upper-case name that
  // was asked for.
  EXPECT_EQ(all(upper.c_str(), nullptr, false),
            std::vector<Record>{record_of(upper, one)});
  // The second entry makes the content multi-entry. From here on both spellings come from the
  // index, and the requested one no longer shows.
  ASSERT_EQ(store(idx.db(), upper, three), 0);
  EXPECT_EQ(
      all(upper.c_str(), nullptr, false),
      (std::vector<Record>{record_of(lower, one), record_of(upper, three)}));
  EXPECT_EQ(exact(lower.c_str(), "3", false),
            std::vector<Record>{record_of(upper, three)});
}

// The two lookups report a miss differently: dblookup_all gives an empty list that still has to be
// freed, dblookup_exact a null record.
TEST_F(lookup, missing_name_gives_an_empty_list) {
  gl_list_t list = dblookup_all(idx.db(), "nothing", nullptr, false);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(gl_list_size(list), 0u);
  gl_list_free(list);
  EXPECT_EQ(dblookup_exact(idx.db(), "nothing", "1", false), nullptr);
}

TEST_F(lookup, records_own_their_buffer_and_name) {
  ASSERT_EQ(store(idx.db(), "foo", with_ext("1", "the description")), 0);
  ASSERT_EQ(store(idx.db(), "foo", with_ext("3")), 0);
  gl_list_t list = dblookup_all(idx.db(), "foo", nullptr, false);
  ASSERT_EQ(gl_list_size(list), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto* info = static_cast<const mandata*>(gl_list_get_at(list, i));
    ASSERT_NE(info->buffer, nullptr);
    ASSERT_NE(info->name, nullptr);
    // The borrowed strings lie inside the buffer.
    for (const char* s : {info->ext, info->sec, info->pointer, info->comp,
                          info->filter, info->whatis}) {
      EXPECT_GE(s, info->buffer);
      // The longest content stored here is under 40 bytes, so 64 is a loose upper bound. The name
      // is checked for null only and not for its place.
      EXPECT_LT(s, info->buffer + 64);
    }
  }
  gl_list_free(list);
}

// The page key is fetched first. Its list of pairs is filtered by name and section, and the multi
// keys that remain are fetched. A single-entry page key (Bar) or a missing one (none) costs one
// fetch.
TEST_F(lookup, fetches_only_the_pairs_that_pass_the_filters) {
  ASSERT_EQ(store(idx.db(), "foo", with_ext("1")), 0);
  ASSERT_EQ(store(idx.db(), "Foo", with_ext("3")), 0);
  ASSERT_EQ(store(idx.db(), "foo", with_ext("8")), 0);
  ASSERT_EQ(store(idx.db(), "bar", with_ext("1")), 0);
  struct Case {
    const char* page;
    const char* section;
    bool cs, exact;
    std::vector<std::string> fetched;
  } cases[] = {
      {"foo",
       nullptr,
       false,
       false,
       {z("foo"), z("foo\t1"), z("Foo\t3"), z("foo\t8")}},
      {"foo", "3", true, false, {z("foo")}},
      {"foo", nullptr, true, false, {z("foo"), z("foo\t1"), z("foo\t8")}},
      {"FOO", "8", false, true, {z("foo"), z("foo\t8")}},
      {"foo", "1", false, false, {z("foo"), z("foo\t1")}},
      {"Bar", "1", false, false, {z("bar")}},
      {"none", nullptr, false, false, {z("none")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " " + (c.section ? c.section : "-"));
    gdbm_seam::reset();
    if (c.exact)
      exact(c.page, c.section, c.cs);
    else
      all(c.page, c.section, c.cs);
    EXPECT_EQ(gdbm_seam::keys(Call::fetch), c.fetched);
    // As many events as fetches: a lookup makes no other GDBM call, such as an exists before the
    // fetch.
    EXPECT_EQ(gdbm_seam::events().size(), c.fetched.size());
  }
}

TEST_F(lookup, multi_key_lookups_are_traced) {
  ASSERT_EQ(store(idx.db(), "foo", with_ext("1")), 0);
  ASSERT_EQ(store(idx.db(), "Foo", with_ext("3")), 0);
  // The first line counts the pairs of the whole list. The second appears just for the pair that
  // passes the filter, so foo\t1 leaves no trace.
  EXPECT_EQ(index_test::debug_output([&] { all("foo", "3", false); }),
            "found 2 names/extensions\nmulti key lookup (Foo\t3)\n");
}

TEST_F(lookup, damaged_multi_entry_contents) {
  ASSERT_EQ(store(idx.db(), "foo", with_ext("1")), 0);
  ASSERT_EQ(store(idx.db(), "foo", with_ext("3")), 0);
  // A listed multi key that is not there.
  index_test::raw_store(idx.file(), z("foo"), z("\tfoo\t1\tfoo\t9\tfoo\t3"));
  std::string bad = err_line("bad fetch on multi key foo\t9") + corrupt();
  // The missing pair foo\t9 stands between two good ones. The lookup ends the process there and
  // does not return a partial list.
  expect_exit([&] { all("foo", nullptr, false); }, 2, bad);
  // Section 9 selects the missing pair itself, so the exact lookup meets the same damage.
  expect_exit([&] { exact("foo", "9", false); }, 2, bad);
  // Filtered out before the fetch, so not noticed.
  EXPECT_EQ(names(all("foo", "1", false)), (Names{"foo(1)"}));
  // A multi key whose content is short.
  index_test::raw_store(idx.file(), z("foo\t1"), z("-\t1"));
  expect_exit([&] { all("foo", "1", false); }, 2,
              err_line("only 2 fields in content") + corrupt());
}

TEST_F(lookup, damaged_page_key) {
  ASSERT_EQ(store(idx.db(), "foo", with_ext("1")), 0);
  // A read that fails for another reason than absence is no empty result.
  expect_exit(
      [&] {
        // The fault is set inside the child, so none is left pending in the parent.
        gdbm_seam::fail_nth(Call::fetch, 1, GDBM_BAD_BUCKET);
        all("foo", nullptr, false);
      },
      2, corrupt());
  // Absence reported by GDBM is an empty result.
  gdbm_seam::fail_nth(Call::fetch, 1, GDBM_ITEM_NOT_FOUND);
  EXPECT_EQ(all("foo", nullptr, false), std::vector<Record>{});

  // Nine fields: the tab before the description is missing too. With that tab the content would be
  // a valid one with an empty description.
  index_test::raw_store(idx.file(), z("foo"), z("-\t1\t1\t0\t0\tA\t-\t-\t-"));
  expect_exit([&] { exact("foo", "1", false); }, 2,
              err_line("only 9 fields in content") + corrupt());
  // Without a leading tab the text is taken for a single entry, and it holds one field.
  index_test::raw_store(idx.file(), z("foo"), z("just one"));
  expect_exit([&] { all("foo", nullptr, false); }, 2,
              err_line("only 1 field in content") + corrupt());
}

TEST_F(lookup, content_stored_without_its_nul_is_read_to_its_size) {
  // As a damaged file may hold it: no terminating NUL.
  index_test::raw_store(idx.file(), z("foo"),
                        "-\t1\t1\t5\t0\tA\t-\t-\t-\tdesc");
  std::vector<Record> got = all("foo", nullptr, false);
  ASSERT_EQ(got.size(), 1u);
  // The description is the last field, so it would run past the stored bytes if the lookup did not
  // end the content itself.
  EXPECT_EQ(got[0].whatis, "desc");
  // Both levels lack the NUL here: the list of pairs, whose last extension ends with the stored
  // bytes, and the entry that it leads to.
  index_test::raw_store(idx.file(), z("bar"), "\tbar\t1");
  index_test::raw_store(idx.file(), z("bar\t1"),
                        "-\t1\t1\t5\t0\tA\t-\t-\t-\tx");
  EXPECT_EQ(names(all("bar", nullptr, false)), (Names{"bar(1)"}));
  // A key stored without its NUL, as the pattern walk meets it.
  index_test::raw_store(idx.file(), "qux", z("-\t1\t1\t5\t0\tA\t-\t-\t-\tq"));
  EXPECT_EQ(names(pattern("*", nullptr, false, false, false)),
            (Names{"bar(1)", "foo(1)", "qux(1)"}));
}

TEST_F(lookup, pattern_walk_gives_each_entry_once_in_key_order) {
  ASSERT_NO_FATAL_FAILURE(store_pattern_entries());
  // Keys: $version$, Foo\t3, als, bar, foo (multi), foo\t1, lsattr.
  EXPECT_EQ(names(pattern("*", nullptr, false, false, false)),
            (Names{"Foo(3)", "als(8)", "bar(1)", "foo(1)", "lsattr(1p)"}));
  EXPECT_EQ(names(pattern(".", nullptr, false, true, false)),
            (Names{"Foo(3)", "als(8)", "bar(1)", "foo(1)", "lsattr(1p)"}));
}

// A wildcard has to cover the whole name, so "ls" would need a star to find lsattr. A regular
// expression may match inside it, which is why "ls" finds als as well and "^ls" does not.
TEST_F(lookup, pattern_names_match_whole_for_wildcards_anywhere_for_regexes) {
  ASSERT_NO_FATAL_FAILURE(store_pattern_entries());
  struct Case {
    const char* pat;
    bool cs, regex;
    Names want;
  } cases[] = {
      {"ls*", false, false, {"lsattr(1p)"}},
      {"ls", false, true, {"als(8)", "lsattr(1p)"}},
      {"^ls", false, true, {"lsattr(1p)"}},
      {"LS*", false, false, {"lsattr(1p)"}},
      {"LS*", true, false, {}},
      {"LS", false, true, {"als(8)", "lsattr(1p)"}},
      {"LS", true, true, {}},
      {"foo", false, false, {"Foo(3)", "foo(1)"}},
      {"foo", true, false, {"foo(1)"}},
      {"F*", true, false, {"Foo(3)"}},
      {"f?o", false, false, {"Foo(3)", "foo(1)"}},
      {"ba(r|z)", true, true, {"bar(1)"}},
      {"version", false, true, {}},  // the stamp is no entry
      {"nothing*", false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pat) + (c.cs ? " cs" : "") +
                 (c.regex ? " regex" : ""));
    EXPECT_EQ(names(pattern(c.pat, nullptr, c.cs, c.regex, false)), c.want);
  }
}

// A wildcard is tried on the single words of a description, and there case is ignored even in a
// case-sensitive search. A regular expression sees the description as one text: "dir.*cont" runs
// from "directory" into "contents", and "DIR.*CONT" fails when case counts.
TEST_F(lookup, pattern_descriptions_are_searched_word_by_word) {
  ASSERT_NO_FATAL_FAILURE(store_pattern_entries());
  struct Case {
    const char* pat;
    bool cs, regex, descriptions;
    Names want;
  } cases[] = {
      {"directory", false, false, false, {}},
      {"directory", false, false, true, {"bar(1)"}},
      {"DIRECTORY", true, false, true, {"bar(1)"}},  // words ignore case
      {"dir*", false, false, true, {"bar(1)"}},
      {"dir", false, false, true, {}},  // a whole word
      {"list", false, false, true, {"bar(1)", "lsattr(1p)"}},
      {"dir.*cont", false, true, true, {"bar(1)"}},
      {"DIR.*CONT", true, true, true, {}},
      {"als", false, false, true, {"als(8)"}},
      {"upper", false, false, true, {"Foo(3)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pat) + (c.cs ? " cs" : "") +
                 (c.regex ? " regex" : "") + (c.descriptions ? " desc" : ""));
    // als matches by name and by description, and must still be listed once.
    EXPECT_EQ(names(pattern(c.pat, nullptr, c.cs, c.regex, c.descriptions)),
              c.want);
  }
}

// Entries for the literal prefilter of the pattern lookup: ASCII names and
// descriptions beside letters beyond ASCII that fold to ASCII ones in a
// UTF-8 locale (long s, dotless i, the Kelvin sign) and Latin-1 bytes,
// which are no UTF-8.
struct FoldEntry {
  const char* name;
  const char* ext;
  const char* whatis;
};
// The Kelvin sign is split from "elvin" in the source, because a hex escape runs on through the
// hex digits after it and would swallow the e.
constexpr FoldEntry kFoldEntries[] = {
    {"printf", "3", "formatted output conversion"},
    {"PRINTF", "1", "format and print data"},
    {"pr\xc4\xb1ntf", "3", "printing with a dotless i"},
    {"\xc5\xbftring", "3", "a long s"},
    {"strings", "1", "find the printable characters in files"},
    {"\xe2\x84\xaa"
     "elvin",
     "7", "the unit"},
    {"kelvin", "7", "temperature"},
    {"caf\xe9", "1", "a Latin-1 name"},
    {"menu", "1", "a caf\xe9 in the description"},
    {"ls", "1", "list directory contents"},
    {"xtr", "1", "the word \xc5\xbftring in a description"},
    {"dkms", "8", "mentions PRINTF LOUDLY"},
    {"Kelly", "1",
     "pr\xc4\xb1ntf and \xe2\x84\xaa"
     "elvin"},
};

// LC_ALL for the life of the object, then "C" again.
struct ScopedLocale {
  // If the locale is not installed, setlocale returns null and changes nothing. The caller has to
  // look at ok before relying on the locale.
  explicit ScopedLocale(const char* name)
      : ok(setlocale(LC_ALL, name) != nullptr) {}
  // Goes back to "C" and not to the locale found at construction, so two of these must not be
  // nested.
  ~ScopedLocale() { setlocale(LC_ALL, "C"); }
  bool ok;
};

// What the plain matcher, applied to every entry, finds: the names of the
// entries whose name (or description) matches, sorted.
Names plain_matches(const char* pat, bool cs, bool regex, bool descriptions,
                    const std::vector<FoldEntry>& entries) {
  // Compiled in the locale in force, as the search under test is. A change of locale between the
  // two would make the comparison meaningless.
  regex_t re;
  if (regex &&
      regcomp(&re, pat, REG_EXTENDED | REG_NOSUB | (cs ? 0 : REG_ICASE)) != 0)
    ADD_FAILURE() << "regcomp " << pat;
  Names out;
  for (const FoldEntry& e : entries) {
    // The name comes first, by the rules of the search: regexec may match anywhere, fnmatch has to
    // cover the whole name.
    bool got = regex ? regexec(&re, e.name, 0, nullptr, 0) == 0
                     : fnmatch(pat, e.name, cs ? 0 : FNM_CASEFOLD) == 0;
    // The description is tried only when the name did not match, so an entry appears once.
    // word_fnmatch has no case argument, which agrees with the search ignoring case for words.
    if (!got && descriptions)
      got = regex ? regexec(&re, e.whatis, 0, nullptr, 0) == 0
                  : word_fnmatch(pat, e.whatis);
    if (got) out.push_back(std::string(e.name) + "(" + e.ext + ")");
  }
  if (regex) regfree(&re);
  // The table's order is not the key order of a lookup, so both sides of a comparison are sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// For an index that holds exactly the entries of kFoldEntries. With more entries stored, the
// overload above needs the full list.
Names plain_matches(const char* pat, bool cs, bool regex, bool descriptions) {
  return plain_matches(
      pat, cs, regex, descriptions,
      std::vector<FoldEntry>(std::begin(kFoldEntries), std::end(kFoldEntries)));
}

// The search for pat, either case sense, names alone or with descriptions
// too, finds what the plain matcher finds among entries (locale is the one
// in force, for the trace).
void lookup::expect_plain_matches(const char* locale, const char* pat,
                                  bool regex,
                                  const std::vector<FoldEntry>& entries) {
  // Four searches for each pattern: with and without regard to case, over names alone and with
  // descriptions.
  for (bool cs : {false, true})
    for (bool descriptions : {false, true}) {
      SCOPED_TRACE(std::string(locale) + " " + pat + (regex ? " regex" : "") +
                   (cs ? " cs" : "") + (descriptions ? " desc" : ""));
      Names got = names(pattern(pat, nullptr, cs, regex, descriptions));
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, plain_matches(pat, cs, regex, descriptions, entries));
    }
}

// One pattern and its syntax: a regular expression, or a wildcard when regex is false.
struct PlainCase {
  const char* pat;
  bool regex;
};

// Each of pats held to the plain matcher, in the C locale and in a UTF-8 one.
void lookup::expect_plain_matches_in_each_locale(
    std::span<const PlainCase> pats, const std::vector<FoldEntry>& entries) {
  for (const char* locale : {"C", "C.UTF-8"}) {
    // Lives for one turn of the loop, so the locale is back at "C" before the next one is set.
    ScopedLocale in(locale);
    // A missing locale is a failure here and not a skip, but the remaining locale is still tried.
    if (!in.ok) {
      ADD_FAILURE() << "no locale " << locale;
      continue;
    }
    for (const PlainCase& p : pats)
      expect_plain_matches(locale, p.pat, p.regex, entries);
  }
}

TEST_F(lookup, pattern_finds_what_folds_to_ascii_in_a_utf8_locale) {
  for (const FoldEntry& e : kFoldEntries)
    ASSERT_EQ(store(idx.db(), e.name, with_ext(e.ext, e.whatis)), 0);
  // Set after the stores, so the entries were written under the locale in force before and only
  // the searches run under UTF-8.
  ScopedLocale utf8("C.UTF-8");
  if (!utf8.ok) GTEST_SKIP() << "no C.UTF-8 locale";
  // "string" has to find the name that begins with a long s, and "kel*" the one with the Kelvin
  // sign. Neither name holds the pattern's ASCII bytes, so a literal compared byte by byte would
  // drop them.
  struct Case {
    const char* pat;
    bool regex, descriptions;
    Names want;
  } cases[] = {
      {"string", true, false, {"\xc5\xbftring(3)", "strings(1)"}},
      {"string", true, true, {"\xc5\xbftring(3)", "strings(1)", "xtr(1)"}},
      {"printf", true, false, {"PRINTF(1)", "printf(3)", "pr\xc4\xb1ntf(3)"}},
      {"printf",
       true,
       true,
       {"Kelly(1)", "PRINTF(1)", "dkms(8)", "printf(3)", "pr\xc4\xb1ntf(3)"}},
      {"kel*",
       false,
       false,
       {"Kelly(1)", "kelvin(7)",
        "\xe2\x84\xaa"
        "elvin(7)"}},
      {"kel*",
       false,
       true,
       {"Kelly(1)", "kelvin(7)",
        "\xe2\x84\xaa"
        "elvin(7)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pat) + (c.regex ? " regex" : "") +
                 (c.descriptions ? " desc" : ""));
    Names got = names(pattern(c.pat, nullptr, false, c.regex, c.descriptions));
    std::sort(got.begin(), got.end());
    // The expected names are sorted at run time, as the byte order of the non-ASCII names is hard
    // to see in the table.
    Names want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // Latin-1 bytes are no UTF-8 text: how a matcher treats such a byte in a
  // UTF-8 locale differs between C libraries (the arm64 glibc's fnmatch
  // matches "caf*" against no such name), so the plain matcher is the
  // reference; the prefilter must hand every one of them to it.
  struct Latin1 {
    const char* pat;
    bool regex, descriptions;
  } latin1[] = {
      {"caf*", false, false}, {"caf*", false, true}, {"caf\xe9", true, true}};
  for (const Latin1& c : latin1) {
    SCOPED_TRACE(std::string(c.pat) + (c.regex ? " regex" : "") +
                 (c.descriptions ? " desc" : ""));
    Names got = names(pattern(c.pat, nullptr, false, c.regex, c.descriptions));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, plain_matches(c.pat, false, c.regex, c.descriptions));
  }
}

TEST_F(lookup, pattern_literal_prefilter_finds_what_the_plain_matcher_finds) {
  for (const FoldEntry& e : kFoldEntries)
    ASSERT_EQ(store(idx.db(), e.name, with_ext(e.ext, e.whatis)), 0);
  // Some rows have a literal that looks required but is not: x may be absent in "printfx*", and
  // "zz|printf" matches without zz. The empty expression and the lone star have no literal at all,
  // so nothing may be filtered out for them.
  const PlainCase pats[] = {
      {"printf", true},
      {"printf", false},
      {"*printf*", false},
      {"PRINT", true},
      {"print*", false},
      {"pr.ntf", true},
      {"printfx*", true},
      {"zz|printf", true},
      {"pr?ntf", false},
      {"string", true},
      {"*tring", false},
      {"\xc5\xbftring", true},
      {"\xc5\xbftring", false},
      {"kel*", false},
      {"KEL", true},
      {"\xe2\x84\xaa"
       "el*",
       false},
      {"caf*", false},
      {"caf\xe9", true},
      {"loudly", false},
      {"t", true},
      {"s*", false},
      {"[p]rintf", false},
      {"\\printf", false},
      {"", true},
      {"*", false},
  };
  expect_plain_matches_in_each_locale(
      pats,
      std::vector<FoldEntry>(std::begin(kFoldEntries), std::end(kFoldEntries)));
}

// Entries for the literals of regular expressions and wildcards: texts
// that each match a different branch, repetition or escape, so that a
// literal that some match lacks loses it.
constexpr FoldEntry kSyntaxEntries[] = {
    {"abcdef", "1", "one to six"},
    {"cdef", "1", "three to six"},
    {"ac", "1", "no b at all"},
    {"abbbc", "1", "three b"},
    {"xxx", "1", "three x"},
    {"abab", "1", "twice ab"},
    {"a.b", "1", "a dot"},
    {"a*b", "1", "a star"},
    {"a{2}", "1", "braces"},
    {"a)b", "1", "a parenthesis"},
    {"q\\w", "1", "a backslash"},
    {"a]b", "1", "a bracket"},
    {"direct", "1", "a direct entry"},
    {"Dirent", "3", "DIRECTORY ENTRY point"},
    {"dirent", "3", "directory entries"},
    {"entry", "1", "the direct way in"},
    {"Entry", "8", "ENTRYWAY"},
    {"lsblk", "8", "list block devices"},
    {"LS", "1", "upper case"},
    {"false", "1", "do nothing, unsuccessfully"},
    {"caf\xc3\xa9", "1", "x\xc3\xa9x printf"},
    {"ef", "5", "ends with ef"},
};

// Patterns whose literals come from concatenations, alternations,
// repetitions, brackets, escapes, anchors and back-references, each with a
// text that a careless literal would lose.
TEST_F(lookup, pattern_literals_of_each_syntax_find_what_the_plain_matcher_finds) {
  // Both tables go into the index, and the same list is given to the plain matcher. LS and ls, or
  // Dirent and dirent, share a lowered key, so multi-entry contents are searched too.
  std::vector<FoldEntry> all(std::begin(kFoldEntries), std::end(kFoldEntries));
  all.insert(all.end(), std::begin(kSyntaxEntries), std::end(kSyntaxEntries));
  for (const FoldEntry& e : all)
    ASSERT_EQ(store(idx.db(), e.name, with_ext(e.ext, e.whatis)), 0);
  // "ab{0}c" matches "ac", which a literal "abc" or even "b" would lose. In "\xc3\xa9*x" the star
  // repeats the whole two-byte letter in UTF-8 but just its last byte in the C locale, so the
  // literal that a match must hold depends on the locale.
  const PlainCase pats[] = {
      {"(ab|cd)ef", true},
      {"ab?c", true},
      {"a(b|)c", true},
      {"a(|b)c", true},
      {"ab*c", true},
      {"ab+c", true},
      {"ab{0}c", true},
      {"ab{0,1}c", true},
      {"ab{,3}c", true},
      {"ab{3}c", true},
      {"ab{2,}c", true},
      {"x{3}", true},
      {"x{2,}", true},
      {"(ab){2}", true},
      {"(ab)\\1", true},
      {"(a|b)(c|d)ef", true},
      {"ab|", true},
      {"(|cd)ef", true},
      {"((((ab))))cdef", true},
      {"a\\.b", true},
      {"a\\*b", true},
      {"a\\{2}", true},
      {"a)b", true},
      {"q\\\\w", true},
      {"[a]bcdef", true},
      {"a[bX]c", true},
      {"[]a]bc", true},
      {"a[]]b", true},
      {"[^x]bc", true},
      {"[[:alpha:]]bc", true},
      {"[[.-.]]bc|cdef", true},
      {"^cd", true},
      {"ef$", true},
      {"^(ab|cd)", true},
      {"\\bentry", true},
      {"entr\\w", true},
      {"\\<dir", true},
      {"direct.*entry", true},
      {"DIRECT.*ENTRY", true},
      {"dir(ect|ectory) entr", true},
      {"dir(ect|ectory)? entr", true},
      {"entr(y|ies)", true},
      {"e(n(t(r)))y", true},
      {"caf\xc3\xa9", true},
      {"\xc3\xa9*x", true},
      {"\xc3\xa9+ printf", true},
      {"pr[i\xc4\xb1]ntf", true},
      {"ab*", false},
      {"*ef", false},
      {"a?c", false},
      {"a[bX]c", false},
      {"[a]bcdef", false},
      {"a\\*b", false},
      {"\\a\\b\\c*", false},
      {"q\\\\w", false},
      {"*direct*", false},
      {"ls*", false},
      {"LS*", false},
      {"*a[]]*", false},
      {"a[!x]c", false},
      {"[[:alpha:]]bc*", false},
      {"a[\\]]b", false},
      {"dir*", false},
      {"ent??", false},
      {"caf\xc3\xa9", false},
      {"caf?", false},
  };
  expect_plain_matches_in_each_locale(pats, all);
}

// Patterns put together at random from the pieces of both syntaxes (a
// fixed seed, so the same ones every run), each held to the plain matcher
// as the table above is: what a table does not think of.
TEST_F(lookup, pattern_literals_of_random_patterns_find_what_the_plain_matcher_finds) {
  std::vector<FoldEntry> all(std::begin(kFoldEntries), std::end(kFoldEntries));
  all.insert(all.end(), std::begin(kSyntaxEntries), std::end(kSyntaxEntries));
  for (const FoldEntry& e : all)
    ASSERT_EQ(store(idx.db(), e.name, with_ext(e.ext, e.whatis)), 0);
  // Operators stand alone among the pieces, so they land after letters, after groups or at the
  // start. Many combinations are invalid, and the loop below sorts those out.
  const char* const regex_pieces[] = {
      "a",   "b",    "c",      "d",     "e",     "f",     "x",   "ab",
      "cd",  "ef",   "direct", "entr",  "y",     " ",     ".",   "*",
      "+",   "?",    "{2}",    "{0,1}", "{1,}",  "{,2}",  "|",   "(",
      ")",   "()",   "[ab]",   "[^a]",  "[]a]",  "\\.",   "\\*", "\\w",
      "\\b", "\\<",  "\\1",    "^",     "$",     "\xc3\xa9", "\xc4\xb1",
      "q\\\\", "A",  "B",      "E",     "[[:alpha:]]"};
  // Wildcards need no check for validity, so these patterns go to the search as they are put
  // together.
  const char* const wildcard_pieces[] = {
      "a",  "b",   "c",   "d",    "e",   "f",  "x",   "ab", "cd", "ef",
      "ls", "dir", "ent", "*",    "?",   "[ab]", "[!a]", "[]]", "\\*",
      "\\a", "\\\\", "\xc3\xa9", "A", "E", "[[:alpha:]]"};
  unsigned long state = 24;
  // A linear congruential generator. Its low bits repeat after short periods, so the draw uses the
  // bits from 33 up. n must not be 0, as it is the divisor.
  auto next = [&state](size_t n) {
    state = state * 6364136223846793005UL + 1442695040888963407UL;
    return static_cast<size_t>((state >> 33) % n);
  };
  int tried = 0;
  for (const char* locale : {"C", "C.UTF-8"}) {
    ScopedLocale in(locale);
    if (!in.ok) {
      ADD_FAILURE() << "no locale " << locale;
      continue;
    }
    for (int i = 0; i < 1500; ++i) {
      // Even turns build a regular expression and odd ones a wildcard, so each locale gets 750
      // tries of either kind. The state carries over, so the second locale continues the sequence
      // instead of repeating it.
      bool regex = i % 2 == 0;
      std::string pat;
      // One to six pieces. The count is drawn before the pieces, and changing the number or order
      // of draws changes all later patterns.
      for (size_t n = 1 + next(6); n > 0; --n)
        pat += regex ? regex_pieces[next(std::size(regex_pieces))]
                     : wildcard_pieces[next(std::size(wildcard_pieces))];
      if (regex) {
        // Only what xregcomp accepts: it ends the process for the rest.
        regex_t re;
        // A refused pattern leaves nothing to free, so the turn is simply skipped. An accepted one
        // is compiled again by the search and by the plain matcher.
        if (regcomp(&re, pat.c_str(), REG_EXTENDED | REG_NOSUB) != 0) continue;
        regfree(&re);
      }
      ++tried;
      expect_plain_matches(locale, pat.c_str(), regex, all);
    }
  }
  // The wildcards alone give 750 in each of two locales, 1500 in all. The bound is therefore
  // passed only if both locales ran and at least one regular expression was accepted.
  EXPECT_GT(tried, 1500);  // the valid ones are most
}

// A search of names only fetches the keys that hold a literal of the
// pattern (begin with a wildcard's leading characters), and no other: a
// multi-entry page key's entries by their multi keys, a page key of
// another spelling by its lowered name.
TEST_F(lookup, pattern_names_only_fetches_just_the_keys_with_a_literal) {
  ASSERT_NO_FATAL_FAILURE(store_pattern_entries());
  // Its key is the lowered "lsblk" and its content holds the spelling LSBLK. The prefilter sees
  // the key, the result shows the stored name.
  ASSERT_EQ(store(idx.db(), "LSBLK", with_ext("8", "list block devices")), 0);
  gdbm_seam::reset();
  // In "F\\o*" the backslash only quotes the o, so the leading literal is "fo" once case is
  // folded. The page key foo is fetched along with its multi keys, although it gives no entry
  // itself.
  struct Case {
    const char* pat;
    bool regex, descriptions;
    std::vector<std::string> fetched;  // null: every key
    Names want;
  } cases[] = {
      {"ls*", false, false, {z("lsattr"), z("lsblk")},
       {"lsattr(1p)", "LSBLK(8)"}},
      {"*ls*", false, false, {z("als"), z("lsattr"), z("lsblk")},
       {"als(8)", "lsattr(1p)", "LSBLK(8)"}},
      {"F\\o*", false, false, {z("Foo\t3"), z("foo"), z("foo\t1")},
       {"Foo(3)", "foo(1)"}},
      {"LS", true, false, {z("als"), z("lsattr"), z("lsblk")},
       {"als(8)", "lsattr(1p)", "LSBLK(8)"}},
      {"fo+", true, false, {z("Foo\t3"), z("foo"), z("foo\t1")},
       {"Foo(3)", "foo(1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pat);
    gdbm_seam::reset();
    EXPECT_EQ(names(pattern(c.pat, nullptr, false, c.regex, c.descriptions)),
              c.want);
    std::vector<std::string> fetched = gdbm_seam::keys(Call::fetch);
    // The fetches come in GDBM's order, so they are sorted before the comparison. The results are
    // not: lsattr stands before LSBLK because the order is that of the keys.
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, c.fetched);
  }
  // Descriptions are in the contents: every key is fetched.
  gdbm_seam::reset();
  EXPECT_EQ(names(pattern("ls*", nullptr, false, false, true)),
            (Names{"lsattr(1p)", "LSBLK(8)"}));
  // Seven keys from store_pattern_entries, counting the stamp and the page key foo, and lsblk.
  EXPECT_EQ(gdbm_seam::keys(Call::fetch).size(), 8u);
}

TEST_F(lookup, pattern_literal_is_found_at_every_offset_of_a_content) {
  // The scan reads eight bytes at a time: a literal starting at any byte of
  // a word, or running across two, must be seen.
  Names want;
  // 24 offsets cover three words of eight bytes, so the needle starts at each position of a word
  // whatever length the fields before it have. Odd offsets hold it in upper case, so folding is
  // tested along the way.
  for (int offset = 0; offset < 24; ++offset) {
    std::string name = "pad" + std::to_string(offset);
    std::string whatis = std::string(static_cast<size_t>(offset), '-') +
                         (offset % 2 ? "NEEDLE" : "needle");
    ASSERT_EQ(store(idx.db(), name, with_ext("1", whatis)), 0);
    want.push_back(name + "(1)");
  }
  // Near misses: the first "needl" is followed by a blank and the second by the end of the text.
  ASSERT_EQ(store(idx.db(), "other", with_ext("1", "needl eneedl")), 0);
  std::sort(want.begin(), want.end());
  for (bool regex : {true, false}) {
    SCOPED_TRACE(regex ? "regex" : "wildcard");
    Names got = names(
        pattern(regex ? "needle" : "*needle", nullptr, false, regex, true));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(lookup, pattern_literal_scan_stays_inside_short_texts) {
  // A literal whose first byte is 0x01: in a text shorter than one word the
  // scan's borrow flags bytes past the end that only look like its start
  // (the index fuzzer found the read past the key that followed).  Every
  // name length from one byte to a word, the literal's first byte last.
  for (int n = 1; n <= 8; ++n) {
    // From a lone 0x01 to seven k's and 0x01. The literal searched for is two such bytes, so these
    // names end right after its first byte.
    std::string name = std::string(static_cast<size_t>(n - 1), 'k') + "\x01";
    ASSERT_EQ(store(idx.db(), name, with_ext("1", "\x01")), 0);
  }
  // The two entries that do hold the literal, one in its name and one in its description.
  ASSERT_EQ(store(idx.db(), "m\x01\x01", with_ext("1", "short")), 0);
  ASSERT_EQ(store(idx.db(), "n", with_ext("1", "x\x01\x01")), 0);
  EXPECT_EQ(names(pattern("\x01\x01", nullptr, false, true, false)),
            (Names{"m\x01\x01(1)"}));
  // Name and description are searched as separate texts. The eight entries with one 0x01 in each
  // must not count as having two in a row.
  Names got = names(pattern("\x01\x01", nullptr, false, true, true));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Names{"m\x01\x01(1)", "n(1)"}));
}

TEST_F(lookup, pattern_section_equals_sec_or_ext) {
  ASSERT_NO_FATAL_FAILURE(store_pattern_entries());
  Entry odd = with_ext("8");
  odd.sec = "8";
  ASSERT_EQ(store(idx.db(), "lsblk", odd), 0);
  // lsattr has sec 1 and ext 1p, so both of these filters reach it. lsblk has 8 in both fields and
  // is left out.
  EXPECT_EQ(names(pattern("ls*", "1", false, false, false)),
            (Names{"lsattr(1p)"}));
  EXPECT_EQ(names(pattern("ls*", "1p", false, false, false)),
            (Names{"lsattr(1p)"}));
  EXPECT_EQ(names(pattern("ls*", "8", false, false, false)),
            (Names{"lsblk(8)"}));
  EXPECT_EQ(names(pattern("*", "3", false, false, false)), (Names{"Foo(3)"}));
  // No sec or ext equals "1s". Unlike dblookup_all, the pattern lookup does not treat the section
  // as a prefix.
  EXPECT_EQ(names(pattern("*", "1s", false, false, false)), (Names{}));
}

TEST_F(lookup, pattern_multi_key_entries_are_named_after_their_page_name) {
  ASSERT_NO_FATAL_FAILURE(store_pattern_entries());
  std::vector<Record> got = pattern("foo", nullptr, false, false, false);
  ASSERT_EQ(got.size(), 2u);
  // The entry was reached through the key "Foo\t3", but its name has to be Foo without the
  // extension.
  EXPECT_EQ(got[0], record_of("Foo", with_ext("3", "the upper Foo")));
  EXPECT_EQ(got[1], record_of("foo", with_ext("1", "foo in section one")));
}

TEST_F(lookup, pattern_walk_fetches_every_key_once_after_reaching_it) {
  ASSERT_NO_FATAL_FAILURE(store_pattern_entries());
  pattern("*", nullptr, false, false, false);
  // GDBM's own order, each fetch right after the step that reached its key.
  const std::vector<gdbm_seam::Event>& ev = gdbm_seam::events();
  // One firstkey, then a fetch and a nextkey for each of the seven keys: 1 + 2 * 7 = 15.
  ASSERT_EQ(ev.size(), 15u);
  EXPECT_EQ(ev[0].call, Call::firstkey);
  for (size_t i = 1; i + 1 < ev.size(); i += 2) {
    EXPECT_EQ(ev[i].call, Call::fetch) << i;
    EXPECT_EQ(ev[i + 1].call, Call::nextkey) << i;
    // The nextkey call is given the key just fetched, so the walk neither skips ahead nor reads a
    // key twice.
    EXPECT_EQ(ev[i + 1].key, ev[i].key) << i;
  }
  std::vector<std::string> fetched = gdbm_seam::keys(Call::fetch);
  // GDBM's order depends on its hashing, so the keys are compared sorted.
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{z("$version$"), z("Foo\t3"),
                                               z("als"), z("bar"), z("foo"),
                                               z("foo\t1"), z("lsattr")}));
}

TEST_F(lookup, pattern_walk_leaves_the_sorted_traversal_alone) {
  ASSERT_NO_FATAL_FAILURE(store_pattern_entries());
  // No key cache comes of a pattern lookup...
  EXPECT_EQ(pattern("*", nullptr, false, false, false).size(), 5u);
  char stamp[] = "$version$";
  // sizeof counts the NUL, so this is the stamp's key exactly as stored. The key is in the file
  // and is not the last in sorted order, so a null answer means that no key cache was made.
  EXPECT_EQ(man_gdbm_nextkey(idx.db(), datum{stamp, sizeof stamp}).dptr,
            nullptr);
  // ...nor does one change: a sorted walk keeps its snapshot, while the
  // pattern lookup sees the index as it is now.
  datum key = man_gdbm_firstkey(idx.db());
  ASSERT_EQ(store(idx.db(), "zed", with_ext("1")), 0);
  EXPECT_EQ(names(pattern("z*", nullptr, false, false, false)),
            (Names{"zed(1)"}));
  std::vector<std::string> walked;
  while (key.dptr) {
    // Built from the C string, so the stored NUL is dropped and the expected names are written
    // without it.
    walked.emplace_back(key.dptr);
    datum next = man_gdbm_nextkey(idx.db(), key);
    free(key.dptr);
    key = next;
  }
  // zed was stored after the walk had begun, so it is missing here although the pattern lookup
  // found it.
  EXPECT_EQ(walked, (Names{"$version$", "Foo\t3", "als", "bar", "foo", "foo\t1",
                           "lsattr"}));
}

TEST_F(lookup, pattern_key_without_content_ends_the_walk) {
  ASSERT_NO_FATAL_FAILURE(store_pattern_entries());
  // The key of the third fetch, in GDBM's order.
  pattern("*", nullptr, false, false, false);
  std::vector<std::string> fetched = gdbm_seam::keys(Call::fetch);
  ASSERT_GE(fetched.size(), 3u);
  // Taking the C string drops the stored NUL, which would otherwise keep the key from being found
  // in the message text.
  std::string third = fetched[2].c_str();
  gdbm_seam::reset();
  testutil::ChildResult r = testutil::run_in_child([&] {
    // The key is looked for in the debug output, so debugging has to be on. The child is a fork,
    // and the parent's level stays as it was.
    debug_level = true;
    gdbm_seam::fail_nth(Call::fetch, 3, GDBM_ITEM_NOT_FOUND);
    pattern("*", nullptr, false, false, false);
  });
  EXPECT_EQ(r.exit_code(), 2) << r.describe();
  std::string fatal = err_line("Database " + idx.path() +
                               " corrupted; rebuild with vendrix --create");
  // Debug lines come before the message, so just the end of the output is compared.
  EXPECT_EQ(r.err.substr(r.err.size() - fatal.size()), fatal);
  EXPECT_NE(r.err.find("key was " + third + "\n"), std::string::npos) << r.err;
}

TEST_F(lookup, pattern_damaged_content_met_by_the_walk) {
  ASSERT_NO_FATAL_FAILURE(store_pattern_entries());
  // No leading tab, so this is read as a single entry, and it has three fields. The star has no
  // literal to filter by, so the walk is sure to fetch it.
  index_test::raw_store(idx.file(), z("bar"), z("bar\t1\t1"));
  expect_exit([&] { pattern("*", nullptr, false, false, false); }, 2,
              err_line("only 3 fields in content") + corrupt());
}

TEST_F(lookup, pattern_invalid_regex_ends_in_xregcomp) {
  ASSERT_NO_FATAL_FAILURE(store_pattern_entries());
  regex_t re;
  // The wording of the error belongs to the C library, so it is asked for here and not written
  // out. The flags are those of a case-insensitive search, like the one run below.
  int rc = regcomp(&re, "(", REG_EXTENDED | REG_NOSUB | REG_ICASE);
  ASSERT_NE(rc, 0);
  char text[256];
  regerror(rc, &re, text, sizeof text);
  expect_exit([&] { pattern("(", nullptr, false, true, false); }, 2,
              err_line(std::string("fatal: regex `(': ") + text));
}

}  // namespace
