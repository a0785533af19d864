// SPDX-License-Identifier: GPL-3.0-or-later
// Crash safety: a child stores and deletes entries, each operation an
// update of its own (open for writing, the operation, close), and is
// killed part-way, many times over with different seeds.  Afterwards the
// index must open, every entry the child had finished storing before its
// last operation began must be found with its full content, the cut
// operation's entry must be as it was or as the operation left it, and
// every lookup must give correct entries (never a crash, a corruption
// report or a wrong entry).
//
// Two ways of ending the child:
//  - SIGKILL from the parent after a random delay: any moment, inside GDBM
//    and the publication included;
//  - the seam's fatal-error hook right before its n-th GDBM write, for a
//    random n, which the library reports as a failed update (status 2).
//
// The files live on /dev/shm where it is there: a tmpfs, whose fsync costs
// nothing, so that some ten thousand updates fit in seconds.
#include <config.h>
#include <ctype.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <random>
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

constexpr int kOpsPerRun = 300;
constexpr int kKilledRuns = 50;    // SIGKILL at a random moment
constexpr int kStoppedRuns = 100;  // stopped before a random GDBM write

const char* const kNames[] = {"foo", "Foo", "FOO", "bar", "Bar", "baz"};
const char* const kExts[] = {"1", "3", "8", "1p"};
const char* const kPages[] = {"foo", "bar", "baz"};  // the page keys of kNames

std::string lower(std::string s) {
  for (char& c : s)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

using Pair = std::pair<std::string, std::string>;  // (name, ext)

// What the index should hold: the entries, and for each page key whether it
// holds a multi-entry content (a page key that once listed several entries
// keeps that form down to its last one).
struct Model {
  std::map<Pair, Entry> entries;
  std::map<std::string, bool> multi;  // page key -> multi-entry form
};

struct Op {
  bool store;
  Pair pair;
  Entry entry;  // what a store writes
};

void apply(Model& m, const Op& op) {
  const std::string page = lower(op.pair.first);
  int on_page = 0;
  for (const auto& [pair, e] : m.entries) on_page += lower(pair.first) == page;
  if (op.store) {
    if (!m.entries.count(op.pair) && on_page > 0) m.multi[page] = true;
    if (on_page == 0) m.multi[page] = false;
    m.entries[op.pair] = op.entry;
  } else {
    m.entries.erase(op.pair);
    if (on_page == 1) m.multi.erase(page);
  }
}

// What kind of operation op is on m: it decides which writes it makes.
std::string kind_of(const Model& m, const Op& op) {
  const std::string page = lower(op.pair.first);
  if (!op.store) {
    if (!m.multi.at(page)) return "delete of a single entry";
    int on_page = 0;
    for (const auto& [pair, e] : m.entries)
      on_page += lower(pair.first) == page;
    return on_page > 1 ? "delete from a multi-entry page"
                       : "delete of the last listed entry";
  }
  if (!m.multi.count(page)) return "store under a new page key";
  if (m.entries.count(op.pair)) return "store replacing an entry";
  return m.multi.at(page) ? "store adding to a multi-entry page"
                          : "store converting to a multi-entry page";
}

// A seeded sequence of operations.  Every store carries a later time than
// anything before it and the same kind, so it replaces an entry of the same
// name and extension; every delete names an entry that exists.
std::vector<Op> make_ops(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Op> ops;
  Model model;
  for (int i = 0; i < kOpsPerRun; ++i) {
    Op op;
    op.store = model.entries.empty() || rng() % 10 < 6;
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
    } else {
      auto it = model.entries.begin();
      std::advance(it, rng() % model.entries.size());
      op.pair = it->first;
    }
    apply(model, op);
    ops.push_back(op);
  }
  return ops;
}

// Progress of the working child, in memory shared with the parent.
struct Journal {
  std::atomic<int> ready;
  std::atomic<int> started;   // operations begun
  std::atomic<int> finished;  // operations done
  std::atomic<long> work_us;  // how long the operations took, when all done
};

long now_us() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

// The working child: stores and deletes; exits only when it got through.
[[noreturn]] void work(const std::string& path, const std::vector<Op>& ops,
                       Journal* j, long stop_store, long stop_delete) {
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  dup2(null_fd, 2);
  gdbm_seam::reset();
  if (stop_store) gdbm_seam::fatal_nth(Call::store, stop_store, "stop");
  if (stop_delete) gdbm_seam::fatal_nth(Call::remove, stop_delete, "stop");
  j->ready = 1;
  long start = now_us();
  for (const Op& op : ops) {
    j->started.fetch_add(1);
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
    if (!db) _exit(98);
    if (op.store) {
      mandata m = index_test::to_mandata(op.entry);
      if (dbstore(db, &m, op.pair.first.c_str()) != 0) _exit(97);
    } else {
      mandata info = {};
      info.ext = op.pair.second.c_str();
      if (dbdelete(db, op.pair.first.c_str(), &info) != 0) _exit(96);
    }
    if (man_gdbm_commit(db) != 0) _exit(95);
    j->finished.fetch_add(1);
  }
  j->work_us = now_us() - start;
  _exit(0);
}

// What the checks found, over all runs.
struct Counts {
  int runs = 0, completed = 0, cut = 0, not_opened = 0;
  int entries_found = 0, cut_entry_states = 0;
  int lookups_clean = 0, corruption_reports = 0;
  int gdbm_recovered = 0;  // files GDBM marked as needing recovery
  int gdbm_refused = 0;    // files GDBM would not open or fully recover
  int walks_with_duplicates = 0;
  std::vector<std::string> faults;  // none allowed
  // Of runs cut inside an operation, by the kind of operation: how many, and
  // how many left a page key listing a missing multi key (dangling) or a
  // multi key that no page key lists (orphan).
  std::map<std::string, int> cut_kinds, dangling, orphans;
  // The same after the cut operation was run again, which must heal it.
  std::map<std::string, int> dangling_after_retry, orphans_after_retry;

  static int total(const std::map<std::string, int>& m) {
    int n = 0;
    for (const auto& [kind, k] : m) n += k;
    return n;
  }

  std::string str() const {
    std::ostringstream s;
    s << runs << " runs: " << completed << " completed, " << cut
      << " cut inside an operation, " << not_opened << " indexes not opened; "
      << entries_found << " finished entries found whole, " << cut_entry_states
      << " entries of a cut operation old, new or gone; " << gdbm_recovered
      << " files repaired by gdbm_recover first, " << gdbm_refused
      << " refused by GDBM; " << lookups_clean << " clean lookups, "
      << corruption_reports << " corruption reports, " << walks_with_duplicates
      << " pattern walks with an entry twice; " << faults.size() << " faults";
    for (const auto& [kind, n] : cut_kinds) {
      auto at = [&](const std::map<std::string, int>& m) {
        auto it = m.find(kind);
        return it == m.end() ? 0 : it->second;
      };
      s << "\n  " << kind << ": cut " << n << " times, dangling listing "
        << at(dangling) << ", orphan multi key " << at(orphans)
        << "; after a retry: dangling " << at(dangling_after_retry)
        << ", orphan " << at(orphans_after_retry);
    }
    return s.str();
  }
};

// The state of one run after the child ended: the entries of the finished
// operations, and the operation that was cut, if any.
struct After {
  Model model;
  bool cut = false;
  Op cut_op;
  std::string cut_kind;
};

// What the index may hold for the cut operation's entry: its old content
// (or nothing, if there was none) or what the operation was writing.
bool allowed_cut_state(const After& a, const Record* got) {
  auto old = a.model.entries.find(a.cut_op.pair);
  if (!got) return true;  // a store not yet done, or a delete done
  const std::string& name = a.cut_op.pair.first;
  if (old != a.model.entries.end() && *got == record_of(name, old->second))
    return true;
  if (a.cut_op.store && *got == record_of(name, a.cut_op.entry)) return true;
  // Until a store of Bar converts the single entry of bar, a lookup of Bar
  // finds that entry, named as asked: its content has no name of its own.
  auto nameless = a.model.entries.find({lower(name), a.cut_op.pair.second});
  return nameless != a.model.entries.end() &&
         *got == record_of(name, nameless->second);
}

bool is_cut_pair(const After& a, const Pair& p) {
  return a.cut && a.cut_op.pair == p;
}

// The checks of one run, numbered.  check(i) runs check i in the checking
// child and prints one verdict line: "ok", "state" (an allowed state of the
// cut operation's entry), "dup" (a walk that returned an entry twice) or
// "fault: ...".
class Checker {
 public:
  Checker(const std::string& path, const After& a) : path_(path), a_(a) {
    for (const auto& [pair, e] : a.model.entries) pairs_.push_back(pair);
    if (a.cut && !a.model.entries.count(a.cut_op.pair))
      pairs_.push_back(a.cut_op.pair);
  }

  int size() const {
    return static_cast<int>(pairs_.size() + std::size(kPages)) + 1;
  }

  std::string check(man_gdbm_wrapper db, int i) const {
    if (i < static_cast<int>(pairs_.size())) return check_exact(db, pairs_[i]);
    i -= static_cast<int>(pairs_.size());
    if (i < static_cast<int>(std::size(kPages)))
      return check_all(db, kPages[i]);
    return check_walk(db);
  }

 private:
  // dblookup_exact, case-sensitive, on one entry.
  std::string check_exact(man_gdbm_wrapper db, const Pair& p) const {
    mandata* r = dblookup_exact(db, p.first.c_str(), p.second.c_str(), true);
    std::optional<Record> got;
    if (r) got = record_of(r);
    free_mandata_struct(r);
    if (is_cut_pair(a_, p))
      return allowed_cut_state(a_, got ? &*got : nullptr)
                 ? "state"
                 : "fault: " + describe_cut(got ? &*got : nullptr);
    Record want = record_of(p.first, a_.model.entries.at(p));
    if (!got)
      return "fault: finished entry " + p.first + "/" + p.second + " is gone";
    if (*got != want)
      return "fault: finished entry " + p.first + "/" + p.second + " is " +
             index_test::describe(*got);
    return "ok";
  }

  // dblookup_all of a page key: exactly the finished entries under it, and
  // the cut one in an allowed state.  (Asked by its page key, a lookup
  // names an entry stored without a name of its own by that key, which is
  // then its name.)
  std::string check_all(man_gdbm_wrapper db, const std::string& page) const {
    std::vector<Record> got =
        index_test::records_of(dblookup_all(db, page.c_str(), nullptr, false));
    return compare(got, [&](const Pair& p) { return lower(p.first) == page; });
  }

  // The whole index through the pattern walk.
  std::string check_walk(man_gdbm_wrapper db) const {
    std::vector<Record> got = index_test::records_of(
        dblookup_pattern(db, "*", nullptr, true, false, false));
    return compare(got, [](const Pair&) { return true; });
  }

  template <typename Wanted>
  std::string compare(const std::vector<Record>& got, Wanted wanted) const {
    std::map<Pair, int> seen;
    bool dup = false;
    for (const Record& r : got) {
      Pair p{r.name, r.ext};
      if (++seen[p] > 1) dup = true;
      if (!wanted(p)) return "fault: unexpected " + index_test::describe(r);
      if (is_cut_pair(a_, p)) {
        if (!allowed_cut_state(a_, &r)) return "fault: " + describe_cut(&r);
        continue;
      }
      auto it = a_.model.entries.find(p);
      if (it == a_.model.entries.end())
        return "fault: deleted or unknown " + index_test::describe(r);
      if (r != record_of(p.first, it->second))
        return "fault: wrong content " + index_test::describe(r);
    }
    for (const auto& [p, e] : a_.model.entries)
      if (wanted(p) && !is_cut_pair(a_, p) && !seen.count(p))
        return "fault: missing " + p.first + "/" + p.second;
    return dup ? "dup" : "ok";
  }

  std::string describe_cut(const Record* got) const {
    const Pair& p = a_.cut_op.pair;
    auto old = a_.model.entries.find(p);
    std::string out =
        "cut " + a_.cut_kind + " of " + p.first + "/" + p.second + " left " +
        (got ? index_test::describe(*got) : "nothing") + "; it was " +
        (old == a_.model.entries.end()
             ? "absent"
             : index_test::describe(record_of(p.first, old->second)));
    if (a_.cut_op.store)
      out += ", being replaced by " +
             index_test::describe(record_of(p.first, a_.cut_op.entry));
    return out;
  }

  std::string path_;
  const After& a_;
  std::vector<Pair> pairs_;
};

// Is err the report of a damaged index (a warning, then the fatal line)?
bool corruption_report(const std::string& err, const std::string& path) {
  std::string prefix = index_test::err_line("");
  prefix.pop_back();  // the newline
  std::istringstream in(err);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  if (lines.empty() || lines.size() > 2) return false;
  for (std::string& l : lines) {
    if (l.compare(0, prefix.size(), prefix) != 0) return false;
    l = l.substr(prefix.size());
  }
  const std::string& fatal = lines.back();
  if (fatal != "index cache " + path + " corrupt" &&
      fatal != "Database " + path + " corrupted; rebuild with vendrix --create")
    return false;
  if (lines.size() == 1) return true;
  const std::string& w = lines[0];
  return w.rfind("bad fetch on multi key ", 0) == 0 ||
         w.rfind("multi key ", 0) == 0 || w.rfind("only ", 0) == 0;
}

class store : public index_test::SeamTest {
 protected:
  // The parent watches the working child while it runs: each on a CPU of
  // its own, where the machine has two, or the child would run its whole
  // work in the parent's time slice.
  void SetUp() override {
    index_test::SeamTest::SetUp();
    cpu_set_t all;
    sched_getaffinity(0, sizeof saved_cpus, &saved_cpus);
    all = saved_cpus;
    int first = -1, second = -1;
    for (int c = 0; c < CPU_SETSIZE && second < 0; ++c)
      if (CPU_ISSET(c, &all)) (first < 0 ? first : second) = c;
    split_cpus = second >= 0;
    if (!split_cpus) return;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_SET(first, &mine);
    CPU_ZERO(&child_cpu);
    CPU_SET(second, &child_cpu);
    sched_setaffinity(0, sizeof mine, &mine);
  }
  void TearDown() override {
    sched_setaffinity(0, sizeof saved_cpus, &saved_cpus);
    index_test::SeamTest::TearDown();
  }

  // One run: a fresh index, the working child, its end as stop() says;
  // then every check.
  void run(unsigned seed, const std::function<void(pid_t, Journal*)>& stop,
           long stop_store, long stop_delete) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    current_seed = seed;
    std::vector<Op> ops = make_ops(seed);
    std::string path = dir.file("run" + std::to_string(seed) + ".db");
    {
      man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
      ASSERT_NE(db, nullptr);
      dbver_wr(db);
      man_gdbm_close(db);
    }
    auto* j = static_cast<Journal*>(mmap(nullptr, sizeof(Journal),
                                         PROT_READ | PROT_WRITE,
                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(j, MAP_FAILED);
    new (j) Journal{};
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (split_cpus) sched_setaffinity(0, sizeof child_cpu, &child_cpu);
      work(path, ops, j, stop_store, stop_delete);
    }
    stop(pid, j);
    int status = testutil::wait_child(pid, 60, "the working child");
    ++counts.runs;

    After a;
    int done = j->finished, begun = j->started;
    for (int i = 0; i < done; ++i) apply(a.model, ops[i]);
    if (begun > done) {
      a.cut = true;
      a.cut_op = ops[done];
      a.cut_kind = kind_of(a.model, a.cut_op);
    }
    if (getenv("CRASH_TRACE"))
      fprintf(stderr, "seed %u: done %d begun %d status %d\n", seed, done,
              begun, status);
    munmap(j, sizeof(Journal));
    bool ended_well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    bool stopped = (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
                   (WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_TRUE(ended_well || stopped) << "worker status " << status;
    if (ended_well) ++counts.completed;
    if (a.cut) {
      ++counts.cut;
      ++counts.cut_kinds[a.cut_kind];
    }
    check(path, a);
    unlink(path.c_str());
  }

  void check(const std::string& path, const After& a) {
    // A kill inside one of GDBM's own multi-write updates can leave a file
    // that GDBM 1.23 marks as needing recovery: every call then fails, and
    // the index does not open.  That is GDBM's to repair (gdbm_recover);
    // the checks then look at what the repair gives back.
    testutil::ChildResult probe = testutil::run_in_child([&] {
      gdbm_seam::Bypass bypass;
      GDBM_FILE f = gdbm_open(path.c_str(), 0, GDBM_WRITER, 0644, nullptr);
      if (!f) {
        printf("%s", gdbm_strerror(gdbm_errno));
        if (gdbm_check_syserr(gdbm_errno)) printf(": %s", strerror(errno));
        fflush(stdout);
        _exit(3);
      }
      if (!gdbm_needs_recovery(f)) {
        datum probe =
            gdbm_fetch(f, datum{const_cast<char*>(VER_KEY), sizeof VER_KEY});
        free(probe.dptr);
      }
      if (!gdbm_needs_recovery(f)) _exit(0);
      gdbm_recovery rcv = {};
      if (gdbm_recover(f, &rcv, GDBM_RCVR_FORCE) != 0 || rcv.failed_keys ||
          rcv.failed_buckets)
        _exit(4);
      gdbm_close(f);
      _exit(5);
    });
    if (probe.exited() && probe.exit_code() == 5) {
      ++counts.gdbm_recovered;
    } else if (probe.exited() &&
               (probe.exit_code() == 3 || probe.exit_code() == 4) && a.cut) {
      // Or GDBM refuses the file outright (seen: "Malformed avail_block"),
      // or its own recovery loses keys or buckets (seen once in some
      // thousand kills):
      // without its crash tolerance mode, GDBM 1.23 does not survive every
      // kill inside one of its updates.  Nothing this library writes can
      // prevent that; it is counted, and nothing is left to check.
      ++counts.gdbm_refused;
      return;
    } else if (!probe.exited() || probe.exit_code() != 0) {
      fault("GDBM cannot open or recover the file: " + probe.describe());
      return;
    }

    int dangling = 0, orphans = 0;
    if (references(path, &dangling, &orphans)) {
      if (a.cut && dangling) ++counts.dangling[a.cut_kind];
      if (a.cut && orphans) ++counts.orphans[a.cut_kind];
      if (!a.cut && (dangling || orphans))
        fault("references broken outside an operation");
    }

    Checker checker(path, a);
    for (int from = 0; from < checker.size();) {
      testutil::ChildResult r = testutil::run_in_child([&] {
        man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_READER);
        if (!db) _exit(3);
        for (int i = from; i < checker.size(); ++i) {
          printf("%s\n", checker.check(db, i).c_str());
          fflush(stdout);
        }
        man_gdbm_close(db);
      });
      if (r.exited() && r.exit_code() == 3) {
        ++counts.not_opened;
        fault("index does not open after " +
              (a.cut ? a.cut_kind : std::string("the last operation")));
        return;
      }
      std::istringstream lines(r.out);
      std::string verdict;
      while (std::getline(lines, verdict)) {
        int i = from++;
        bool exact =
            i < checker.size() - 1 - static_cast<int>(std::size(kPages));
        if (verdict == "ok") {
          ++(exact ? counts.entries_found : counts.lookups_clean);
        } else if (verdict == "state") {
          ++counts.cut_entry_states;
        } else if (verdict == "dup") {
          ++counts.walks_with_duplicates;
        } else {
          fault(verdict);
        }
      }
      if (r.exited() && r.exit_code() == 0) break;
      // The check after the last verdict ended the process.
      ++from;
      if (r.exited() && r.exit_code() == 2 && corruption_report(r.err, path)) {
        ++counts.corruption_reports;
      } else {
        fault("check ended: " + r.describe());
      }
    }
    if (a.cut) retry(path, a);
  }

  // Page keys listing a missing multi key, and multi keys no page key
  // lists, counted in a child behind the library's back; false when the
  // file would not open.
  bool references(const std::string& path, int* dangling, int* orphans) {
    testutil::ChildResult refs = testutil::run_in_child([&] {
      GDBM_FILE f;
      {
        gdbm_seam::Bypass bypass;
        f = gdbm_open(path.c_str(), 0, GDBM_READER, 0644, nullptr);
      }
      if (!f) _exit(3);
      index_test::References r =
          index_test::references(index_test::raw_dump(f));
      printf("%zu %zu\n", r.dangling.size(), r.orphans.size());
      gdbm_seam::Bypass bypass;
      gdbm_close(f);
    });
    return refs.exited() && refs.exit_code() == 0 &&
           sscanf(refs.out.c_str(), "%d %d", dangling, orphans) == 2;
  }

  // Run the cut operation again, as the next run of an indexer would: it
  // must succeed and leave every reference whole.
  void retry(const std::string& path, const After& a) {
    testutil::ChildResult r = testutil::run_in_child([&] {
      man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
      if (!db) _exit(3);
      const Op& op = a.cut_op;
      int result;
      if (op.store) {
        mandata m = index_test::to_mandata(op.entry);
        result = dbstore(db, &m, op.pair.first.c_str());
      } else {
        mandata info = {};
        info.ext = op.pair.second.c_str();
        result = dbdelete(db, op.pair.first.c_str(), &info);
      }
      man_gdbm_close(db);
      // A delete killed after its last write but before the journal saw it
      // end finds nothing left to delete.
      _exit(result == 0 || (!op.store && result == 1) ? 0 : 10 + result);
    });
    if (!r.exited() || r.exit_code() != 0) {
      fault("retry of the cut " + a.cut_kind + " ended: " + r.describe());
      return;
    }
    int dangling = 0, orphans = 0;
    if (!references(path, &dangling, &orphans)) {
      fault("index does not open after the retried " + a.cut_kind);
      return;
    }
    if (dangling) ++counts.dangling_after_retry[a.cut_kind];
    if (orphans) ++counts.orphans_after_retry[a.cut_kind];
  }

  testutil::TempDir dir = access("/dev/shm", W_OK) == 0
                              ? testutil::TempDir("/dev/shm", "crashsafety")
                              : testutil::TempDir("crashsafety");
  Counts counts;

  // What every run of a case must have left: an index that opens, that
  // GDBM takes without a recovery, whose walk meets no key twice, and whose
  // page keys and multi keys point at each other.  Each update is
  // published whole or not at all: GDBM never sees a file cut inside one
  // of its writes.
  void expect_every_run_left_a_sound_index() {
    printf("%s\n", counts.str().c_str());
    EXPECT_EQ(counts.not_opened, 0);
    EXPECT_EQ(counts.gdbm_recovered, 0);
    EXPECT_EQ(counts.gdbm_refused, 0);
    EXPECT_EQ(counts.corruption_reports, 0);
    EXPECT_EQ(counts.walks_with_duplicates, 0);
    EXPECT_EQ(Counts::total(counts.orphans), 0);
    EXPECT_EQ(Counts::total(counts.dangling), 0);
    EXPECT_EQ(Counts::total(counts.dangling_after_retry), 0);
    EXPECT_EQ(Counts::total(counts.orphans_after_retry), 0);
    EXPECT_TRUE(counts.faults.empty()) << testing::PrintToString(counts.faults);
  }
  cpu_set_t saved_cpus, child_cpu;
  bool split_cpus = false;
  unsigned current_seed = 0;

  void fault(const std::string& what) {
    counts.faults.push_back("seed " + std::to_string(current_seed) + ": " +
                            what);
  }
};

TEST_F(store, index_stays_usable_when_killed_at_random_moments) {
  // How long the work of a run takes, to spread the kills over it.
  long span_us = 0;
  run(
      1,
      [&span_us](pid_t pid, Journal* j) {
        // Left to be reaped by the run: only its end is waited for here.
        testutil::wait_until(
            [pid] {
              siginfo_t info = {};
              return waitid(P_PID, static_cast<id_t>(pid), &info,
                            WEXITED | WNOHANG | WNOWAIT) == 0 &&
                     info.si_pid == pid;
            },
            60, "the timed run's working child to end");
        span_us = j->work_us;
      },
      0, 0);
  ASSERT_GT(span_us, 0);
  // The kill comes when the child has begun a random operation, after a
  // random part of the time an operation takes: the parent spins meanwhile,
  // since sleeping would wake it too late.
  const long per_op_us = span_us / kOpsPerRun + 1;
  std::mt19937 rng(20240601);
  for (unsigned seed = 100; seed < 100 + kKilledRuns; ++seed) {
    int op = 1 + static_cast<int>(rng() % kOpsPerRun);
    long delay_us = static_cast<long>(rng() % (2 * per_op_us));
    run(
        seed,
        [op, delay_us](pid_t pid, Journal* j) {
          // A child that dies or stalls before it gets there fails the run
          // instead of hanging it.
          const long deadline = now_us() + 30 * 1000000L;
          while (j->started < op) {
            siginfo_t info = {};
            if (waitid(P_PID, static_cast<id_t>(pid), &info,
                       WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
              // Read again now that the child is gone: near the end of
              // the run it may have begun the operation and finished the
              // rest while this thread was not running.
              if (j->started < op)
                ADD_FAILURE()
                    << "the working child ended before operation " << op;
              return;
            }
            if (now_us() > deadline) {
              ADD_FAILURE() << "the working child never began operation " << op;
              break;
            }
          }
          long until = now_us() + delay_us;
          while (now_us() < until) {
          }
          kill(pid, SIGKILL);
        },
        0, 0);
  }
  expect_every_run_left_a_sound_index();
}

TEST_F(store, index_stays_usable_when_stopped_before_each_kind_of_write) {
  std::mt19937 rng(7);
  for (unsigned seed = 1000; seed < 1000 + kStoppedRuns; ++seed) {
    bool on_store = rng() % 3 != 0;
    long n = 1 + static_cast<long>(rng() % (on_store ? 150 : 50));
    run(
        seed, [](pid_t, Journal*) {}, on_store ? n : 0, on_store ? 0 : n);
  }
  expect_every_run_left_a_sound_index();
}

}  // namespace
