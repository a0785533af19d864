// The entry model of the index: keys, the two content forms, decoding,
// the debug print and the corruption reports.
#include <config.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "index/internal.h"
#include "index_testutil.h"

using index_test::err_line;
using index_test::expect_exit;

namespace {

// A handle that only names a database, for the decoders' messages.
struct NamedHandle {
  char name[16] = "test.db";
  // No database is open behind this handle, as its second member is null. Pass it only to
  // functions that need nothing but the name for their messages.
  man_gdbm_wrapper_s wrapper{name, nullptr};
  man_gdbm_wrapper get() { return &wrapper; }
};

TEST(entry_model, name_to_key_lowers_every_byte) {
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
    // The key is a new heap string that the caller frees; the name passed in is a literal and must
    // not be modified.
    char* key = name_to_key(c.name);
    EXPECT_STREQ(key, c.key) << c.name;
    free(key);
  }
}

TEST(entry_model, make_multi_key_joins_with_a_tab) {
  datum key = make_multi_key("Foo", "3");
  EXPECT_EQ(std::string(key.dptr, static_cast<size_t>(key.dsize)),
            index_test::z("Foo\t3"));
  // The size counts the closing NUL: three bytes of name, the tab, one byte of extension and the
  // NUL make 6.
  EXPECT_EQ(key.dsize, 6);
  free(key.dptr);
}

TEST(entry_model, copy_datum_adds_a_nul_and_keeps_the_size) {
  // A null pointer comes back as null with its size untouched, so a caller has to test dptr, not
  // dsize, to see that there is no data.
  datum none = copy_datum(datum{nullptr, 7});
  EXPECT_EQ(none.dptr, nullptr);
  EXPECT_EQ(none.dsize, 7);

  char bytes[3] = {'a', 'b', 'c'};  // no NUL of its own
  datum copy = copy_datum(datum{bytes, 3});
  ASSERT_NE(copy.dptr, nullptr);
  EXPECT_NE(copy.dptr, bytes);
  EXPECT_EQ(copy.dsize, 3);
  // Comparing four bytes reads one past dsize on purpose. The copy can be used as a C string
  // although its size still says 3.
  EXPECT_EQ(memcmp(copy.dptr, "abc", 4), 0);  // the NUL after the size
  free(copy.dptr);
}

TEST(entry_model, dash_if_unset) {
  EXPECT_STREQ(dash_if_unset(nullptr), "-");
  EXPECT_STREQ(dash_if_unset("x"), "x");
  // Only null counts as unset; an empty string is a value and stays empty.
  EXPECT_STREQ(dash_if_unset(""), "");
}

struct Decoded {
  const char* content;
  const char* name;  // null: expect a null name
  const char* ext;
  const char* sec;
  long seconds, nanoseconds;
  char id;
  const char *pointer, *filter, *comp, *whatis;
};

// Nine tabs separate the ten fields and the tenth takes the rest of the text, which is why a
// description may contain tabs and the other fields may not.
TEST(entry_model, split_content_decodes_ten_fields) {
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
    // The content has to be a heap copy: split_content cuts it in place and keeps it in
    // info.buffer, and free_mandata_elements releases it at the end of the loop.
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
    // The upper bound is inclusive because an empty description points at the closing NUL. The
    // length comes from c.content, since the cut buffer would measure only its first field.
    EXPECT_LE(info.whatis, buffer + strlen(c.content));
    free_mandata_elements(&info);
  }
}

// The expected value is computed by atol at run time, so signs, leading blanks, trailing junk,
// missing digits and numbers around the limits of a 64-bit long follow the C library in use.
TEST(entry_model, split_content_reads_times_as_atol_does) {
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
    // The same text goes into the seconds and the nanoseconds, so both fields are held to the same
    // reading.
    std::string content =
        std::string("-\t1\t1\t") + n + "\t" + n + "\tA\t-\t-\t-\t";
    mandata info = {};
    split_content(h.get(), strdup(content.c_str()), &info);
    EXPECT_EQ(info.mtime.tv_sec, atol(n)) << "[" << n << "]";
    EXPECT_EQ(info.mtime.tv_nsec, atol(n)) << "[" << n << "]";
    free_mandata_elements(&info);
  }
}

// The count reported is the number of tabs plus one, so an empty content has 1 field and only a
// missing one has 0. Nine fields, one short of a full record, are still refused.
TEST(entry_model, split_content_rejects_short_contents) {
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
  };
  NamedHandle h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    expect_exit(
        [&] {
          mandata info = {};
          // A null content is handed on as null, because strdup must not be given a null pointer.
          split_content(h.get(), c.content ? strdup(c.content) : nullptr,
                        &info);
        },
        2, err_line(c.warning) + err_line("index cache test.db corrupt"));
  }
}

TEST(entry_model, gripes_end_with_status_2) {
  NamedHandle h;
  expect_exit([&] { gripe_corrupt_data(h.get()); }, 2,
              err_line("index cache test.db corrupt"));
  // This report is two lines: the key that could not be replaced, then the same corruption line
  // that gripe_corrupt_data prints.
  expect_exit([&] { gripe_replace_key(h.get(), "foo\t1"); }, 2,
              err_line("cannot replace key foo\t1") +
                  err_line("index cache test.db corrupt"));
}

// Fields are taken two at a time and a leftover one is ignored: "a\t1\tb" has three fields and
// gives one pair, "\t\t" has three empty ones and gives one empty pair. The text starts at the
// first name, without the tab that opens a stored listing.
TEST(entry_model, list_extensions_pairs_names_and_extensions) {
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
    // Each case needs a writable copy, as the tabs are overwritten. The copy must also outlive the
    // list, whose pairs point into it.
    std::string text = c.text;
    std::string debug = index_test::debug_output([&] {
      gl_list_t list = list_extensions(text.data());
      // A failed assertion here leaves only the lambda, but that is enough to keep the loop below
      // from indexing past the end of the list.
      ASSERT_EQ(gl_list_size(list), c.pairs.size()) << c.text;
      for (size_t i = 0; i < c.pairs.size(); ++i) {
        auto* pair = static_cast<const name_ext*>(gl_list_get_at(list, i));
        EXPECT_EQ(pair->name, c.pairs[i].first) << c.text;
        EXPECT_EQ(pair->ext, c.pairs[i].second) << c.text;
        // Cut in place: the strings live in the text.
        EXPECT_GE(pair->name, text.data());
        EXPECT_LT(pair->name, text.data() + text.size() + 1);
      }
      gl_list_free(list);
    });
    // The traced number counts whole pairs, not single fields.
    EXPECT_EQ(debug, "found " + std::to_string(c.pairs.size()) +
                         " names/extensions\n");
  }
}

// Case matters here although keys are lowercased: foo and Foo share a page key but are separate
// entries. The extension must match in full, so 1 does not equal 1p.
TEST(entry_model, name_ext_equals_compares_both_strings_exactly) {
  name_ext a{"foo", "1"}, same{"foo", "1"}, other_case{"Foo", "1"},
      other_ext{"foo", "1p"};
  EXPECT_TRUE(name_ext_equals(&a, &same));
  EXPECT_FALSE(name_ext_equals(&a, &other_case));
  EXPECT_FALSE(name_ext_equals(&a, &other_ext));
}

// Placeholders are written into the caller's record as well as into the content, so a record
// passed to make_content may come back changed.
TEST(entry_model, make_content_fills_unset_fields_in_the_record) {
  mandata in = {};
  in.ext = "1";
  in.sec = "1";
  in.id = 'A';
  in.mtime = {5, 7};
  datum content = manidx::make_content(&in);
  EXPECT_EQ(std::string(content.dptr, static_cast<size_t>(content.dsize)),
            index_test::z("-\t1\t1\t5\t7\tA\t-\t-\t-\t"));
  EXPECT_STREQ(in.pointer, "-");
  EXPECT_STREQ(in.filter, "-");
  EXPECT_STREQ(in.comp, "-");
  EXPECT_STREQ(in.whatis, "");

  // Decoding gives the text "-" back, not null, and an empty description.
  NamedHandle h;
  mandata out = {};
  // Decoding takes over content.dptr, so free_mandata_elements(&out) releases it and a separate
  // free would be a second one.
  split_content(h.get(), content.dptr, &out);
  // The dash means null only for the name. Pointer, filter and comp keep it as text, so a round
  // trip does not restore their original nulls.
  EXPECT_EQ(out.name, nullptr);
  EXPECT_STREQ(out.pointer, "-");
  EXPECT_STREQ(out.filter, "-");
  EXPECT_STREQ(out.comp, "-");
  EXPECT_STREQ(out.whatis, "");
  EXPECT_EQ(out.mtime.tv_sec, 5);
  EXPECT_EQ(out.mtime.tv_nsec, 7);
  free_mandata_elements(&out);
}

// Filter and comp get different values, "t" and "gz", so that swapping them would show. The tab
// inside the description is stored as it is, which the decoder accepts because that field comes
// last.
TEST(entry_model, make_content_writes_comp_after_filter) {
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
  datum content = manidx::make_content(&in);
  EXPECT_EQ(std::string(content.dptr, static_cast<size_t>(content.dsize)),
            index_test::z("Foo\t3ssl\t3\t-1\t0\tB\tptr\tt\tgz\tdoes\tthings"));
  // Without a decoder to take it over, the content buffer is the caller's to free.
  free(content.dptr);
}

// Compares make_content with the same record formatted by asprintf, including a negative time, a
// kind byte outside ASCII and the longest numbers a long can give.
TEST(entry_model, make_content_writes_what_the_format_says) {
  struct Case {
    const char* name;
    const char* ext;
    char id;
    long seconds, nanoseconds;
    const char* whatis;
  } cases[] = {
      {nullptr, "1", 'A', 0, 0, ""},
      {"Foo", "3pm", 'B', 1700000000, 999999999, "a\tb"},
      {"x", "8", '\xe9', -1, -999, "w"},
      {"x", "8", 'C', LONG_MAX, LONG_MIN, "extremes"},
      {"x", "8", 'C', LONG_MIN, 10, "extremes"},
      {"x", "1", '\0', 5, 5, "cut at the kind"},
  };
  for (const Case& c : cases) {
    mandata in = {};
    // The record borrows literals, so it must not go to free_mandata_elements; only the content
    // made from it is freed.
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
    datum got = manidx::make_content(&in);
    // Measuring with strlen cuts the expected text at a NUL kind. For the last case that leaves
    // "x\t1\t1\t5\t5\t", ten bytes plus the NUL, so dsize must be 11 and the fields after the kind
    // are not stored.
    EXPECT_EQ(std::string(got.dptr, static_cast<size_t>(got.dsize)),
              std::string(want, strlen(want) + 1))
        << c.whatis;
    free(got.dptr);
    free(want);
  }
}

TEST(entry_model, dbprintf_shows_every_field) {
  mandata info = {};
  info.ext = "1p";
  info.sec = "1";
  info.id = 'A';
  // Nanoseconds are padded to nine digits: {5, 7} prints as 5.000000007, where plain 5.7 would
  // read as a different time.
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
  bare.id = 'C';
  EXPECT_EQ(index_test::debug_output([&] { dbprintf(&bare); }),
            "name:      -\nsec. ext:  -\nsection:   -\ncomp. ext: -\n"
            "id:        C\nmtime:     0.000000000\npointer:   -\n"
            "filter:    -\nwhatis:    \n\n");

  testing::internal::CaptureStderr();
  // Called outside debug_output, the same record must print nothing, so callers need no check of
  // their own before dbprintf.
  dbprintf(&info);  // debugging off
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
