// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <gtest/gtest.h>
#include <manutil/strcontainers.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "gl_array_list.h"
#include "gl_hash_map.h"
#include "gl_hash_set.h"
#include "gl_rbtree_list.h"
#include "gl_xlist.h"
#include "gl_xmap.h"
#include "gl_xset.h"
#include "testutil.h"
#include "xalloc.h"

namespace {

// Every pair is tried in both orders, so a result that depends on which argument comes first shows
// up. The cases rule out case folding, trimming of blanks and prefix matches, and include bytes
// above 0x7f.
TEST(strcontainers, string_equals_compares_bytes) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"ls", "ls", true},     {"", "", true},
      {"ls", "ls ", false},   {"ls", "LS", false},
      {"ls", "l", false},     {"", " ", false},
      {"a\tb", "a\tb", true}, {"\xc3\xa9", "\xc3\xa9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "|" + c.b);
    // Separate heap copies: the comparison must not be by address.
    char* a = xstrdup(c.a);
    char* b = xstrdup(c.b);
    EXPECT_EQ(string_equals(a, b), c.equal);
    EXPECT_EQ(string_equals(b, a), c.equal);
    free(a);
    free(b);
  }
}

TEST(strcontainers, string_hash_is_pjw_over_the_bytes_without_nul) {
  EXPECT_EQ(string_hash(""), 0u);
  EXPECT_EQ(string_hash("a"), size_t{'a'});
  // Each step rotates by 9 bits and adds the next byte; a NUL counted at the
  // end would rotate once more.
  EXPECT_EQ(string_hash("ab"), (size_t{'a'} << 9) + 'b');
  const char* text = "directory contents";
  std::string elsewhere = std::string("xx") + text;
  // Skipping the two x's yields the same text at another address, so equal hashes show that only
  // the content counts.
  EXPECT_EQ(string_hash(text), string_hash(elsewhere.c_str() + 2));
  // Order matters because the earlier byte is moved up: "ab" gives 49762, "ba" gives 98 * 512 + 97
  // = 50273.
  EXPECT_NE(string_hash("ab"), string_hash("ba"));
}

// The empty pattern matches whatever the child writes to stderr, so the exit status alone decides.
TEST(strcontainers, plain_free_accepts_null) {
  // In a child, so that a crash is a failure of this test alone; the heap
  // string's release is checked by the leak checker of sanitized builds.
  EXPECT_EXIT(
      {
        plain_free(nullptr);
        plain_free(xstrdup("released"));
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(strcontainers, lists_find_elements_by_content) {
  for (gl_list_implementation_t impl : {GL_ARRAY_LIST, GL_RBTREE_LIST}) {
    // The list owns the xstrdup copies added below and releases them through its dispose function,
    // so the test must not free them itself.
    gl_list_t list = new_string_list(impl, false);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(gl_list_size(list), 0u);
    for (const char* s : {"man", "ls", "cat"})
      gl_list_add_last(list, xstrdup(s));
    // The probe has its own buffer, so a search by address would not find the stored copy.
    std::string probe = "ls";
    gl_list_node_t node = gl_list_search(list, probe.c_str());
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(static_cast<const char*>(gl_list_node_value(list, node)),
                 "ls");
    EXPECT_EQ(gl_list_search(list, "LS"), nullptr);
    // Removal disposes of the element with plain_free.
    EXPECT_TRUE(gl_list_remove(list, probe.c_str()));
    EXPECT_EQ(gl_list_size(list), 2u);
    gl_list_free(list);
  }
}

TEST(strcontainers, sets_find_elements_by_content) {
  gl_set_t set = new_string_set(GL_HASH_SET);
  ASSERT_NE(set, nullptr);
  EXPECT_TRUE(gl_set_add(set, xstrdup("ls")));
  EXPECT_TRUE(gl_set_add(set, xstrdup("cat")));
  // A refused duplicate stays with the caller and must be freed here. Doing the same after a
  // successful add would free the string twice, once here and once with the set.
  char* again = xstrdup("ls");
  EXPECT_FALSE(gl_set_add(set, again));  // not taken over
  free(again);
  std::string probe = "cat";
  EXPECT_TRUE(gl_set_search(set, probe.c_str()));
  EXPECT_FALSE(gl_set_search(set, "Cat"));
  EXPECT_EQ(gl_set_size(set), 2u);
  gl_set_free(set);
}

// The dispose callback receives nothing but the value, so the count has to live outside it. A test
// that reads the count sets it to zero first.
int disposed_values = 0;
// Takes over the freeing as well as the counting, so the values must come from malloc.
void count_value(const void* value) {
  ++disposed_values;
  free(const_cast<void*>(value));
}

TEST(strcontainers, maps_dispose_every_value_once) {
  disposed_values = 0;
  gl_map_t map = new_string_map(GL_HASH_MAP, count_value);
  ASSERT_NE(map, nullptr);
  for (const char* key : {"/a/index.db", "/b/index.db", "/c/index.db"})
    gl_map_put(map, xstrdup(key), xstrdup("value"));
  std::string probe = "/b/index.db";
  EXPECT_STREQ(static_cast<const char*>(gl_map_get(map, probe.c_str())),
               "value");
  EXPECT_EQ(gl_map_get(map, "/B/index.db"), nullptr);
  EXPECT_TRUE(gl_map_remove(map, probe.c_str()));
  EXPECT_EQ(disposed_values, 1);
  gl_map_free(map);
  // One value went with the removal and two with the map. A total of 4 would mean that the removed
  // value was disposed of again.
  EXPECT_EQ(disposed_values, 3);
}

TEST(strcontainers, maps_without_value_disposal_leave_values_alone) {
  static int values[2];
  gl_map_t map = new_string_map(GL_HASH_MAP, nullptr);
  gl_map_put(map, xstrdup("a"), &values[0]);
  gl_map_put(map, xstrdup("b"), &values[1]);
  // Both ints are zero, so the addresses are compared to tell which value came back.
  EXPECT_EQ(gl_map_get(map, "b"), &values[1]);
  gl_map_free(map);  // would crash if it freed the static values
}

// Implementations that record what a constructor hands over and then either
// build a real container or fail as an exhausted allocator does.
struct Seen {
  const void* equals = nullptr;
  const void* hash = nullptr;
  const void* dispose = nullptr;
  // Written by record_map only; the other recorders leave it as it was.
  const void* vdispose = nullptr;
  bool allow_duplicates = false;
  // Set by a test rather than recorded: it makes the recorders return null.
  bool fail = false;
} seen;

// The implementation argument is ignored on purpose. It is the altered table, and creating the
// list through it would call this function again without end.
gl_list_t record_list(gl_list_implementation_t, gl_listelement_equals_fn eq,
                      gl_listelement_hashcode_fn hash,
                      gl_listelement_dispose_fn dispose, bool dups) {
  seen.equals = reinterpret_cast<const void*>(eq);
  seen.hash = reinterpret_cast<const void*>(hash);
  seen.dispose = reinterpret_cast<const void*>(dispose);
  seen.allow_duplicates = dups;
  if (seen.fail) return nullptr;
  return gl_list_nx_create_empty(GL_ARRAY_LIST, eq, hash, dispose, dups);
}

gl_map_t record_map(gl_map_implementation_t, gl_mapkey_equals_fn eq,
                    gl_mapkey_hashcode_fn hash, gl_mapkey_dispose_fn kdispose,
                    gl_mapvalue_dispose_fn vdispose) {
  seen.equals = reinterpret_cast<const void*>(eq);
  seen.hash = reinterpret_cast<const void*>(hash);
  // The key disposer goes into the field that lists and sets use for their elements, so
  // expect_string_functions serves all three kinds.
  seen.dispose = reinterpret_cast<const void*>(kdispose);
  seen.vdispose = reinterpret_cast<const void*>(vdispose);
  if (seen.fail) return nullptr;
  return gl_map_nx_create_empty(GL_HASH_MAP, eq, hash, kdispose, vdispose);
}

gl_set_t record_set(gl_set_implementation_t, gl_setelement_equals_fn eq,
                    gl_setelement_hashcode_fn hash,
                    gl_setelement_dispose_fn dispose) {
  seen.equals = reinterpret_cast<const void*>(eq);
  seen.hash = reinterpret_cast<const void*>(hash);
  seen.dispose = reinterpret_cast<const void*>(dispose);
  if (seen.fail) return nullptr;
  return gl_set_nx_create_empty(GL_HASH_SET, eq, hash, dispose);
}

// Copies of the library's tables with just the creation function replaced, so the originals stay
// as they are for other tests.
struct Recorders {
  struct gl_list_implementation list = *GL_ARRAY_LIST;
  struct gl_map_implementation map = *GL_HASH_MAP;
  struct gl_set_implementation set = *GL_HASH_SET;
  Recorders() {
    list.nx_create_empty = record_list;
    map.nx_create_empty = record_map;
    set.nx_create_empty = record_set;
  }
};

// Looks at what the latest constructor call left in seen, so it has to run before the next
// container is made.
void expect_string_functions() {
  EXPECT_EQ(seen.equals, reinterpret_cast<const void*>(string_equals));
  EXPECT_EQ(seen.hash, reinterpret_cast<const void*>(string_hash));
  EXPECT_EQ(seen.dispose, reinterpret_cast<const void*>(plain_free));
}

TEST(strcontainers, constructors_hand_over_the_string_functions) {
  Recorders rec;
  seen = Seen{};
  // Both values are tried, since a constructor that passed on a constant would still match one of
  // them.
  for (bool dups : {false, true}) {
    gl_list_t list = new_string_list(&rec.list, dups);
    expect_string_functions();
    EXPECT_EQ(seen.allow_duplicates, dups);
    gl_list_free(list);
  }
  // The map can be freed at once because seen keeps the recorded pointers. It is empty, so
  // count_value is not called.
  gl_map_free(new_string_map(&rec.map, count_value));
  expect_string_functions();
  EXPECT_EQ(seen.vdispose, reinterpret_cast<const void*>(count_value));
  gl_set_free(new_string_set(&rec.set));
  expect_string_functions();
}

TEST(strcontainers, exhausted_constructors_end_the_process) {
  const std::string expected =
      std::string(program_invocation_name) + ": memory exhausted\n";
  // Static storage lets the lambdas below use it without a capture.
  static Recorders rec;
  // Each returns what it made, which the child never gets to use.
  const std::function<const void*()> bodies[] = {
      [] {
        return static_cast<const void*>(new_string_list(&rec.list, false));
      },
      [] {
        return static_cast<const void*>(new_string_map(&rec.map, nullptr));
      },
      [] { return static_cast<const void*>(new_string_set(&rec.set)); },
  };
  for (const auto& body : bodies) {
    auto r = testutil::run_in_child([&] {
      // Set inside the child, so the parent's copy stays false for the remaining tests.
      seen.fail = true;
      const void* made = body();
      // Neither status equals EXIT_FAILURE, so a constructor that returns is told apart from one
      // that ends the process: 0 for a container, 3 for null.
      _exit(made ? 0 : 3);  // reached only when the constructor returned
    });
    EXPECT_EQ(r.exit_code(), EXIT_FAILURE) << r.describe();
    EXPECT_EQ(r.err, expected);
  }
}

}  // namespace
