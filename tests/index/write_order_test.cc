// SPDX-License-Identifier: GPL-3.0-or-later
// The order of the writes of every store and delete, proven by cutting: each
// operation is stopped right before its (k+1)-th GDBM write, for every k, on
// a real file, as a killed process would leave it.  Whatever prefix of its
// writes reached the file, readers must see a consistent index (no listed
// pair without its multi key, no corruption report, every other entry
// whole), and running the operation again must give the file that the uncut
// run gives.
#include <config.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gdbm_seam.h"
#include "index_testutil.h"

using index_test::Entry;
using index_test::raw_dump;
using index_test::RawDb;
using index_test::Record;
using index_test::record_of;
using index_test::with_ext;

namespace {

using Pair = std::pair<std::string, std::string>;  // (name, ext)

struct Stored {
  Pair pair;
  Entry entry;
};

Entry entry(const std::string& ext, long seconds, const std::string& whatis) {
  Entry e = with_ext(ext, whatis);
  e.seconds = seconds;
  e.comp = "gz";
  return e;
}

// One operation cut at every write.  The page names involved are looked up
// by name in every spelling that the setup and the operation use.
struct CutCase {
  const char* name;
  std::vector<Stored> setup;    // stored in this order, then deleted:
  std::vector<Pair> setup_del;  // these
  bool store;                   // the operation: a store of op_entry, or a
  Pair op_pair;                 // delete, of op_pair
  Entry op_entry;
};

const CutCase kCutCases[] = {
    {"store_under_a_new_page_key",
     {{{"bar", "1"}, entry("1", 10, "bar one")}},
     {},
     true,
     {"Foo", "1"},
     entry("1", 20, "new foo")},
    {"store_replacing_a_single_entry",
     {{{"foo", "1"}, entry("1", 10, "old foo")}},
     {},
     true,
     {"foo", "1"},
     entry("1", 20, "newer foo")},
    {"store_converting_to_multi_entry",
     {{{"foo", "1"}, entry("1", 10, "foo one")}},
     {},
     true,
     {"Foo", "3"},
     entry("3", 20, "Foo three")},
    {"store_adding_to_a_multi_entry_page",
     {{{"foo", "1"}, entry("1", 10, "foo one")},
      {{"Foo", "3"}, entry("3", 10, "Foo three")}},
     {},
     true,
     {"foo", "8"},
     entry("8", 20, "foo eight")},
    {"store_replacing_in_a_multi_entry_page",
     {{{"foo", "1"}, entry("1", 10, "foo one")},
      {{"Foo", "3"}, entry("3", 10, "Foo three")}},
     {},
     true,
     {"Foo", "3"},
     entry("3", 20, "Foo three, newer")},
    {"delete_one_of_several",
     {{{"foo", "1"}, entry("1", 10, "foo one")},
      {{"Foo", "3"}, entry("3", 10, "Foo three")},
      {{"foo", "8"}, entry("8", 10, "foo eight")}},
     {},
     false,
     {"Foo", "3"},
     {}},
    {"delete_the_last_listed_pair",
     {{{"foo", "1"}, entry("1", 10, "foo one")},
      {{"Foo", "3"}, entry("3", 10, "Foo three")}},
     {{"foo", "1"}},
     false,
     {"Foo", "3"},
     {}},
    {"delete_a_single_entry",
     {{{"foo", "1"}, entry("1", 10, "foo one")},
      {{"bar", "1"}, entry("1", 10, "bar one")}},
     {},
     false,
     {"foo", "1"},
     {}},
};

// Run the operation; its result.
int run_op(man_gdbm_wrapper db, const CutCase& c) {
  if (c.store) return index_test::store(db, c.op_pair.first, c.op_entry);
  mandata info = {};
  info.ext = c.op_pair.second.c_str();
  return dbdelete(db, c.op_pair.first.c_str(), &info);
}

class CutWrites {
 public:
  explicit CutWrites(const CutCase& c) : c_(c) {
    // The template: stamped, then set up.
    {
      index_test::TempIndex idx;
      dbver_wr(idx.db());
      for (const Stored& s : c.setup) {
        EXPECT_EQ(index_test::store(idx.db(), s.pair.first, s.entry), 0);
        model_[s.pair] = s.entry;
      }
      for (const Pair& p : c.setup_del) {
        mandata info = {};
        info.ext = p.second.c_str();
        EXPECT_EQ(dbdelete(idx.db(), p.first.c_str(), &info), 0);
        model_.erase(p);
      }
      idx.close();
      template_ = testutil::read_file(idx.path());
    }
    for (const auto& [pair, e] : model_) names_.push_back(pair.first);
    names_.push_back(c.op_pair.first);
  }

  // The uncut run: its result, its write count and the file it leaves.
  void run_uncut() {
    fresh_copy();
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path_.c_str(), GDBM_WRITER);
    ASSERT_NE(db, nullptr);
    gdbm_seam::reset();
    uncut_result_ = run_op(db, c_);
    writes_ = gdbm_seam::writes();
    uncut_ = raw_dump(db->file);
    man_gdbm_close(db);
  }

  long writes() const { return writes_; }

  // Stop the operation before its (k+1)-th write, check what readers see,
  // run it again and compare with the uncut run.
  void cut_at(long k) {
    SCOPED_TRACE("cut after " + std::to_string(k) + " of " +
                 std::to_string(writes_) + " writes");
    fresh_copy();
    testutil::ChildResult cut = testutil::run_in_child([&] {
      man_gdbm_wrapper db = man_gdbm_open_wrapper(path_.c_str(), GDBM_WRITER);
      if (!db) _exit(3);
      gdbm_seam::reset();
      gdbm_seam::stop_before_write(k + 1, 7);
      run_op(db, c_);
      _exit(0);  // the operation made fewer writes than the uncut one
    });
    ASSERT_TRUE(cut.exited() && cut.exit_code() == 7) << cut.describe();

    {
      man_gdbm_wrapper db = man_gdbm_open_wrapper(path_.c_str(), GDBM_READER);
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(index_test::references(raw_dump(db->file)).dangling,
                std::vector<std::string>());
      man_gdbm_close(db);
    }

    testutil::ChildResult read =
        testutil::run_in_child([&] { check_readers(); });
    EXPECT_TRUE(read.exited() && read.exit_code() == 0) << read.describe();
    EXPECT_EQ(read.out, "") << read.out;

    testutil::ChildResult again = testutil::run_in_child([&] {
      man_gdbm_wrapper db = man_gdbm_open_wrapper(path_.c_str(), GDBM_WRITER);
      if (!db) _exit(3);
      printf("%d", run_op(db, c_));
      man_gdbm_close(db);
    });
    EXPECT_TRUE(again.exited() && again.exit_code() == 0) << again.describe();
    EXPECT_EQ(again.out, std::to_string(uncut_result_))
        << "the result of the operation run again";
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path_.c_str(), GDBM_READER);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(raw_dump(db->file), uncut_) << "the operation run again";
    man_gdbm_close(db);
  }

 private:
  void fresh_copy() { testutil::write_file(path_, template_); }

  // In a child: every name lookup and the pattern walk, which must return;
  // any fault is written to standard output.
  void check_readers() {
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path_.c_str(), GDBM_READER);
    if (!db) _exit(3);
    for (const std::string& name : names_)
      for (bool match_case : {false, true})
        gl_list_free(dblookup_all(db, name.c_str(), nullptr, match_case));
    std::vector<Record> walk = index_test::records_of(
        dblookup_pattern(db, "*", nullptr, false, false, true));
    // Every entry the operation does not touch is found whole, by name and
    // by the walk; the one it touches is old, new or gone.
    for (const auto& [pair, e] : model_) {
      mandata* r =
          dblookup_exact(db, pair.first.c_str(), pair.second.c_str(), true);
      std::optional<Record> got;
      if (r) got = record_of(r);
      free_mandata_struct(r);
      Record old = record_of(pair.first, e);
      bool in_walk = false;
      for (const Record& w : walk) in_walk |= w == old;
      if (pair != c_.op_pair) {
        if (got != old)
          printf("entry %s/%s is %s\n", pair.first.c_str(), pair.second.c_str(),
                 got ? index_test::describe(*got).c_str() : "gone");
        if (!in_walk)
          printf("walk misses %s/%s\n", pair.first.c_str(),
                 pair.second.c_str());
      }
    }
    mandata* r = dblookup_exact(db, c_.op_pair.first.c_str(),
                                c_.op_pair.second.c_str(), true);
    if (r) {
      Record got = record_of(r);
      auto old = model_.find(c_.op_pair);
      bool allowed =
          (old != model_.end() &&
           got == record_of(c_.op_pair.first, old->second)) ||
          (c_.store && got == record_of(c_.op_pair.first, c_.op_entry));
      if (!allowed)
        printf("cut entry is %s\n", index_test::describe(got).c_str());
    }
    free_mandata_struct(r);
    man_gdbm_close(db);
    fflush(stdout);
  }

  const CutCase& c_;
  testutil::TempDir dir_{"cutwrites"};
  std::string path_ = dir_.file("index.db");
  std::string template_;
  std::map<Pair, Entry> model_;
  std::vector<std::string> names_;
  int uncut_result_ = -1;
  long writes_ = 0;
  RawDb uncut_;
};

void cut_every_write(const char* prefix) {
  for (const CutCase& c : kCutCases) {
    if (std::string(c.name).rfind(prefix, 0) != 0) continue;
    SCOPED_TRACE(c.name);
    gdbm_seam::reset();
    CutWrites cw(c);
    cw.run_uncut();
    EXPECT_GT(cw.writes(), 0);
    for (long k = 0; k < cw.writes(); ++k) cw.cut_at(k);
  }
}

TEST(store, every_prefix_of_its_writes_is_consistent_and_heals_on_retry) {
  cut_every_write("store_");
}

TEST(delete_, every_prefix_of_its_writes_is_consistent_and_heals_on_retry) {
  cut_every_write("delete_");
}

}  // namespace
