// Crash safety: a child stores and deletes entries and is killed part-way,
// many times over with different seeds.  Afterwards the index must open,
// every entry the child had finished storing before its last operation
// began must be found with its full content, and every lookup must give
// correct entries or a corruption report (never a crash or a wrong entry).
//
// Two ways of ending the child:
//  - SIGKILL from the parent after a random delay: any moment, inside GDBM
//    included;
//  - an exit right before its n-th GDBM write (the seam's fatal-error hook;
//    nothing more reaches the file), for a random n: every gap between the
//    writes of one operation is hit, which measures how often an operation
//    cut short leaves a page key listing a multi key that is gone.
#include <config.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gdbm_seam.h"
#include "index_testutil.h"

using gdbm_seam::Call;
using index_test::Entry;
using index_test::Record;
using index_test::record_of;

namespace {

constexpr int kOpsPerRun = 120;
constexpr int kKilledRuns = 60;    // SIGKILL at a random moment
constexpr int kStoppedRuns = 120;  // stopped before a random GDBM write

const char* const kNames[] = {"foo", "Foo", "FOO", "bar", "Bar", "baz"};
const char* const kExts[] = {"1", "3", "8", "1p"};

using Pair = std::pair<std::string, std::string>;  // (name, ext)
using Model = std::map<Pair, Entry>;

struct Op {
  bool store;
  Pair pair;
  Entry entry;  // what a store writes
};

// A seeded sequence of operations.  Every store carries a later time than
// anything before it and the same kind, so it always replaces an entry of
// the same name and extension; every delete names an entry that exists.
std::vector<Op> make_ops(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Op> ops;
  Model model;
  for (int i = 0; i < kOpsPerRun; ++i) {
    Op op;
    op.store = model.empty() || rng() % 10 < 6;
    if (op.store) {
      op.pair = {kNames[rng() % std::size(kNames)],
                 kExts[rng() % std::size(kExts)]};
      Entry& e = op.entry;
      e.ext = op.pair.second;
      e.sec = e.ext.substr(0, 1);
      e.seconds = 1000 + i;
      e.nanoseconds = static_cast<long>(rng() % 1000000000);
      e.pointer = i % 3 ? "" : "ptr" + std::to_string(i);
      e.comp = i % 2 ? "gz" : "";
      e.whatis = op.pair.first + " " + op.pair.second + ", op " +
                 std::to_string(i) + "\twith a tab";
      model[op.pair] = e;
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      op.pair = it->first;
      model.erase(it);
    }
    ops.push_back(op);
  }
  return ops;
}

Model replay(const std::vector<Op>& ops, int count) {
  Model model;
  for (int i = 0; i < count; ++i) {
    if (ops[i].store)
      model[ops[i].pair] = ops[i].entry;
    else
      model.erase(ops[i].pair);
  }
  return model;
}

// Progress of the working child, in memory shared with the parent.
struct Journal {
  std::atomic<int> ready;
  std::atomic<int> started;   // operations begun
  std::atomic<int> finished;  // operations done
};

void work(const std::string& path, const std::vector<Op>& ops, Journal* j) {
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
  if (!db) _exit(98);
  j->ready = 1;
  for (const Op& op : ops) {
    j->started.fetch_add(1);
    if (op.store) {
      if (index_test::store(db, op.pair.first, op.entry) != 0) _exit(97);
    } else {
      mandata info = {};
      info.ext = op.pair.second.c_str();
      if (dbdelete(db, op.pair.first.c_str(), &info) != 0) _exit(96);
    }
    j->finished.fetch_add(1);
  }
  man_gdbm_close(db);
}

// What the checks found, over all runs.
struct Counts {
  int runs = 0, completed = 0, mid_operation = 0, not_opened = 0;
  int entries_found = 0, in_flight_variants = 0;
  int lookups_clean = 0, corruption_reports = 0, duplicates = 0;
  int faults = 0;  // wrong entries, crashes, unexpected reports: none allowed
  // Of runs stopped inside an operation: page keys listing a missing multi
  // key, multi keys no page key lists; by the kind of operation cut short.
  std::map<std::string, int> cut_ops, dangling, orphans;

  std::string str() const {
    std::ostringstream s;
    s << runs << " runs (" << completed << " completed, " << mid_operation
      << " cut inside an operation), " << not_opened
      << " indexes not opened; " << entries_found
      << " finished entries found whole, " << in_flight_variants
      << " entries of the cut operation in an allowed state; " << lookups_clean
      << " clean lookups, " << corruption_reports << " corruption reports, "
      << duplicates << " walks with an entry twice; " << faults << " faults";
    for (const auto& [op, n] : cut_ops)
      s << "\n  cut " << op << ": " << n << " times, dangling listing "
        << (dangling.count(op) ? dangling.at(op) : 0) << ", orphan multi key "
        << (orphans.count(op) ? orphans.at(op) : 0);
    return s.str();
  }
};

std::string op_kind(const std::vector<Op>& ops, int index,
                    const Model& before) {
  const Op& op = ops[index];
  const std::string page = index_test::z(name_to_key_str(op.pair.first));
  (void)page;
  int same_page = 0;
  for (const auto& [pair, e] : before)
    if (lower(pair.first) == lower(op.pair.first)) ++same_page;
  if (!op.store) return same_page > 1 ? "delete from multi" : "delete single";
  if (before.count(op.pair)) return "store replacing";
  if (same_page == 0) return "store new page";
  return same_page == 1 ? "store converting" : "store into multi";
}

}  // namespace
