// SPDX-License-Identifier: GPL-3.0-or-later
// The sorted key walk and its per-file key cache.
#include <config.h>
#include <gtest/gtest.h>
#include <manutil/cleanup.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gdbm_seam.h"
#include "index/internal.h"
#include "index_testutil.h"

using gdbm_seam::Call;
using index_test::err_line;
using index_test::TempIndex;
using index_test::z;

namespace {

datum d(const char* bytes, int size) {
  return datum{const_cast<char*>(bytes), size};
}

int sign(int v) { return (v > 0) - (v < 0); }

class keyorder : public index_test::SeamTest {
 protected:
  void put(const std::string& key) {
    index_test::raw_store(idx.file(), key, z("x"));
  }
  TempIndex idx;
};

TEST_F(keyorder, datum_compare_orders_by_bytes_then_longer_first) {
  struct Case {
    datum a, b;
    int expected;  // sign
  } cases[] = {
      {d("abc", 3), d("ab", 2), -1},  // equal prefix: the longer first
      {d("ab", 2), d("abc", 3), 1},
      {d(nullptr, 0), d(nullptr, 0), 1},  // a null key sorts last
      {d(nullptr, 0), d("a", 1), 1},
      {d("a", 1), d(nullptr, 0), -1},
      {d("a\0", 2), d("b\0", 2), -1},
      {d("b\0", 2), d("a\0", 2), 1},
      {d("foo\0", 4), d("foo\0", 4), 0},
      {d("Foo\t3\0", 6), d("bar\0", 4), -1},  // upper case first
      {d("foo\0", 4), d("foo\t1\0", 6), -1},  // the NUL ends it
      // Equal up to a NUL within the shorter size: the longer first.
      {d("a\0x", 3), d("a\0", 2), -1},
      {d("a\0", 2), d("a\0x", 3), 1},
      {d("a\0x", 3), d("a\0y", 3), 0},
      {d("\xe9\0", 2), d("z\0", 2), 1},  // bytes unsigned
      {d("", 0), d("", 0), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sign(manidx::datum_compare(&c.a, &c.b)), c.expected)
        << std::string(c.a.dptr ? c.a.dptr : "(null)") << " vs "
        << std::string(c.b.dptr ? c.b.dptr : "(null)");
}

TEST_F(keyorder, datum_equals_and_hash_agree) {
  datum a = d("foo\0", 4), same = d("foo\0", 4), shorter = d("foo", 3),
        other = d("fob\0", 4), none = d(nullptr, 0);
  EXPECT_TRUE(manidx::datum_equals(&a, &same));
  EXPECT_EQ(manidx::datum_hash(&a), manidx::datum_hash(&same));
  EXPECT_FALSE(manidx::datum_equals(&a, &shorter));
  EXPECT_FALSE(manidx::datum_equals(&a, &other));
  EXPECT_FALSE(manidx::datum_equals(&none, &none));
  EXPECT_NE(manidx::datum_hash(&a), manidx::datum_hash(&other));
}

// The keys of a whole walk, each checked to be a fresh NUL-terminated copy.
std::vector<std::string> walk(man_gdbm_wrapper db) {
  std::vector<std::string> out;
  datum key = man_gdbm_firstkey(db);
  while (key.dptr) {
    EXPECT_EQ(key.dptr[key.dsize], '\0');
    out.emplace_back(key.dptr, static_cast<size_t>(key.dsize));
    datum next = man_gdbm_nextkey(db, key);
    EXPECT_NE(next.dptr, key.dptr);
    free(key.dptr);
    key = next;
  }
  EXPECT_EQ(key.dsize, 0);
  return out;
}

TEST_F(keyorder, walk_is_in_byte_order) {
  put(z("b"));
  put(z("a"));
  put(z("$version$"));
  EXPECT_EQ(walk(idx.db()),
            (std::vector<std::string>{z("$version$"), z("a"), z("b")}));
}

TEST_F(keyorder, walk_of_many_keys_visits_each_once_sorted) {
  std::mt19937 rng(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) {
    std::string k;
    int len = 1 + static_cast<int>(rng() % 12);
    for (int j = 0; j < len; ++j)
      k += static_cast<char>("aAbB\t$-_zZ09\xe9"[rng() % 13]);
    keys.push_back(z(k));
  }
  std::sort(keys.begin(), keys.end(),
            [](const std::string& a, const std::string& b) {
              return strcmp(a.c_str(), b.c_str()) < 0;
            });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::string> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  for (const std::string& k : shuffled) put(k);
  EXPECT_EQ(walk(idx.db()), keys);
}

TEST_F(keyorder, keys_without_their_nul_or_with_an_inner_one) {
  // As a damaged or foreign file may hold them.  Among such keys the order
  // is not strcmp's: a NUL inside the common size ends the comparison, and
  // then the longer key comes first.  The second set ends every key with
  // its NUL, as the sort's fast path wants them, inner NULs and all.
  using namespace std::string_literals;
  struct Case {
    std::vector<std::string> stored, walked;
  } cases[] = {
      {{"b"s, "ab\0"s, "a\0x"s, "a\0"s, "abc"s},
       {"a\0x"s, "a\0"s, "ab\0"s, "abc"s, "b"s}},
      {{"b\0"s, "a\0x\0"s, "ab\0"s, "a\0"s, "a\0xy\0"s},
       {"a\0xy\0"s, "a\0x\0"s, "a\0"s, "ab\0"s, "b\0"s}},
  };
  for (const Case& c : cases) {
    idx.reopen(GDBM_NEWDB);
    for (const std::string& k : c.stored) put(k);
    EXPECT_EQ(walk(idx.db()), c.walked);
  }
}

TEST_F(keyorder, empty_database_has_no_first_key) {
  datum first = man_gdbm_firstkey(idx.db());
  EXPECT_EQ(first.dptr, nullptr);
  EXPECT_EQ(first.dsize, 0);
  datum next = man_gdbm_nextkey(idx.db(), d("a\0", 2));
  EXPECT_EQ(next.dptr, nullptr);
  EXPECT_EQ(next.dsize, 0);
}

TEST_F(keyorder, nextkey_of_a_key_outside_the_cache_or_the_last) {
  put(z("a"));
  put(z("c"));
  free(man_gdbm_firstkey(idx.db()).dptr);
  struct Case {
    datum key;
  } cases[] = {{d("b\0", 2)},
               {d("c\0", 2)},
               {d("zzz\0", 4)},
               {d("a", 1)},
               {d(nullptr, 0)}};
  for (const Case& c : cases) {
    datum next = man_gdbm_nextkey(idx.db(), c.key);
    EXPECT_EQ(next.dptr, nullptr);
    EXPECT_EQ(next.dsize, 0);
  }
}

TEST_F(keyorder, nextkey_without_a_cache) {
  put(z("a"));
  put(z("b"));
  testutil::ChildResult r = testutil::run_in_child([&] {
    // A walk on another file, so that the map exists but has no entry for
    // this one.
    TempIndex other;
    index_test::raw_store(other.file(), z("q"), z("x"));
    free(man_gdbm_firstkey(other.db()).dptr);
    if (man_gdbm_nextkey(idx.db(), d("a\0", 2)).dptr) _exit(10);
    // After the exit-time release the map is gone altogether.
    do_cleanups();
    if (man_gdbm_nextkey(other.db(), d("q\0", 2)).dptr) _exit(11);
    if (man_gdbm_nextkey(idx.db(), d("a\0", 2)).dptr) _exit(12);
    // ... and a new walk makes a new one.
    datum first = man_gdbm_firstkey(idx.db());
    datum next = man_gdbm_nextkey(idx.db(), first);
    if (!next.dptr || strcmp(next.dptr, "b") != 0) _exit(13);
    _exit(0);
  });
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
}

TEST_F(keyorder, cache_is_a_snapshot) {
  put(z("a"));
  put(z("b"));
  put(z("d"));
  datum first = man_gdbm_firstkey(idx.db());
  put(z("c"));  // stored after the start: not seen
  index_test::raw_delete(idx.file(), z("b"));  // deleted: still returned
  std::vector<std::string> seen{std::string(first.dptr, 2)};
  datum key = first;
  while (key.dptr) {
    datum next = man_gdbm_nextkey(idx.db(), key);
    free(key.dptr);
    key = next;
    if (key.dptr) seen.emplace_back(key.dptr, static_cast<size_t>(key.dsize));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{z("a"), z("b"), z("d")}));
  // A new walk takes a new snapshot.
  EXPECT_EQ(walk(idx.db()), (std::vector<std::string>{z("a"), z("c"), z("d")}));
}

TEST_F(keyorder, walk_reads_every_key_once_then_leaves_storage_alone) {
  for (const char* k : {"k1", "k2", "k3", "k4", "k5"}) put(z(k));
  gdbm_seam::reset();
  datum key = man_gdbm_firstkey(idx.db());
  EXPECT_EQ(gdbm_seam::count(Call::firstkey), 1);
  EXPECT_EQ(gdbm_seam::count(Call::nextkey), 5);  // the fifth says "end"
  EXPECT_EQ(gdbm_seam::count(Call::fetch), 0);
  size_t events = gdbm_seam::events().size();
  while (key.dptr) {
    datum next = man_gdbm_nextkey(idx.db(), key);
    free(key.dptr);
    key = next;
  }
  EXPECT_EQ(gdbm_seam::events().size(), events);
}

TEST_F(keyorder, two_handles_on_one_file_share_the_cache) {
  put(z("a"));
  put(z("b"));
  man_gdbm_wrapper one = idx.reopen(GDBM_READER);
  man_gdbm_wrapper two = man_gdbm_open_wrapper(idx.path().c_str(), GDBM_READER);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  datum first = man_gdbm_firstkey(one);
  // The other handle's walk reads the same cache.
  datum next = man_gdbm_nextkey(two, first);
  ASSERT_NE(next.dptr, nullptr);
  EXPECT_STREQ(next.dptr, "b");
  free(next.dptr);
  // Closing either drops it for both.
  man_gdbm_close(two);
  next = man_gdbm_nextkey(one, first);
  EXPECT_EQ(next.dptr, nullptr);
  free(first.dptr);
}

TEST_F(keyorder, walk_that_gdbm_ends_by_damage_is_corruption) {
  for (const char* k : {"k1", "k2", "k3"}) put(z(k));
  std::string expected = err_line("index cache " + idx.path() + " corrupt");
  for (Call call : {Call::firstkey, Call::nextkey}) {
    SCOPED_TRACE(gdbm_seam::call_name(call));
    index_test::expect_exit(
        [&] {
          gdbm_seam::fail_nth(call, call == Call::firstkey ? 1 : 2,
                              GDBM_BAD_BUCKET);
          walk(idx.db());
        },
        2, expected);
  }
  // GDBM's own "end" is no damage, even early.
  gdbm_seam::fail_nth(Call::nextkey, 2, GDBM_ITEM_NOT_FOUND);
  EXPECT_EQ(walk(idx.db()).size(), 2u);
}

// A storage of its own, to drive the storage-independent layer.  The layer
// frees the handle with free(), so it is a plain record.
struct FakeKeys {
  std::vector<std::string> keys;
  size_t at = 0;
  int closes = 0;
};
struct FakeHandle {
  char* name;  // first, as the layer requires
  FakeKeys* store;
};

datum fake_key(const std::string& k) {
  return copy_datum(d(k.data(), static_cast<int>(k.size())));
}

datum fake_first(void* wrap) {
  FakeKeys* s = static_cast<FakeHandle*>(wrap)->store;
  s->at = 0;
  return s->keys.empty() ? datum{nullptr, 0} : fake_key(s->keys[0]);
}

datum fake_next(void* wrap, datum) {
  FakeKeys* s = static_cast<FakeHandle*>(wrap)->store;
  return ++s->at >= s->keys.size() ? datum{nullptr, 0}
                                   : fake_key(s->keys[s->at]);
}

void fake_close(void* wrap) {
  auto* h = static_cast<FakeHandle*>(wrap);
  EXPECT_EQ(h->name, nullptr);  // released before
  ++h->store->closes;
}

TEST_F(keyorder, raw_iteration_that_repeats_a_key_still_ends) {
  // A damaged file may hand out a key twice; the walk must not loop on it.
  FakeKeys store;
  store.keys = {z("b"), z("a"), z("b"), z("c"), z("a")};
  auto* h = static_cast<FakeHandle*>(malloc(sizeof(FakeHandle)));
  h->name = strdup("fake-store");
  h->store = &store;
  std::vector<std::string> seen;
  datum key = man_xdbm_firstkey(h, fake_first, fake_next);
  while (key.dptr && seen.size() < 10) {
    seen.emplace_back(key.dptr, static_cast<size_t>(key.dsize));
    datum next = man_xdbm_nextkey(h, key);
    free(key.dptr);
    key = next;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{z("a"), z("b"), z("c")}));
  man_xdbm_close(h, fake_close);
  EXPECT_EQ(store.closes, 1);
  man_xdbm_close(nullptr, fake_close);
  EXPECT_EQ(store.closes, 1);
}

}  // namespace
