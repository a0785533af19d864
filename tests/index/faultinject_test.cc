// SPDX-License-Identifier: GPL-3.0-or-later
// Fault injection on every GDBM call of the index operations: in each
// scenario, the n-th call of each kind fails in turn (n = 1 up to the number
// of such calls the scenario makes).  Every run ends either with the result
// and the file of a run without the fault, or with one of the reports that
// the failed call may lead to; never with a crash, a hang, a leak or a
// changed answer reported as success.
#include <config.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gdbm_seam.h"
#include "index_testutil.h"

using gdbm_seam::Call;
using index_test::Entry;
using index_test::err_line;
using index_test::store;
using index_test::with_ext;

namespace {

// What kind of operation a scenario runs: it decides which reports a failed
// call may end in.
enum class Op { store, remove, version, lookup, pattern };

struct Scenario {
  const char* name;
  Op op;
  // Fills the stamped template index.
  std::function<void(man_gdbm_wrapper)> setup;
  // Runs the operation on an open copy and describes its result.
  std::function<std::string(man_gdbm_wrapper)> run;
  bool stamped = true;  // the template carries the version stamp
};

std::string printable(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\t')
      out += "\\t";
    else if (c == '\0')
      out += "\\0";
    else
      out += c;
  }
  return out;
}

// The result, then every key and content of the file as it is now.
std::string outcome(man_gdbm_wrapper db, const std::string& result) {
  std::string out = result + "\n";
  for (const auto& [key, content] : index_test::raw_dump(db->file))
    out += printable(key) + " = " + printable(content) + "\n";
  return out;
}

Entry entry(const std::string& ext, long seconds, char id = 'A') {
  Entry e = with_ext(ext, "about " + ext);
  e.seconds = seconds;
  e.id = id;
  return e;
}

std::string stored(man_gdbm_wrapper db, const std::string& name,
                   const Entry& e) {
  return "dbstore " + std::to_string(store(db, name, e));
}

std::string deleted(man_gdbm_wrapper db, const std::string& name,
                    const std::string& ext) {
  mandata info = {};
  info.ext = ext.c_str();
  return "dbdelete " + std::to_string(dbdelete(db, name.c_str(), &info));
}

void two_entries(man_gdbm_wrapper db) {
  store(db, "foo", entry("1", 100));
  store(db, "Foo", entry("3", 100, 'B'));
  store(db, "bar", entry("8", 100));
}

const Scenario kScenarios[] = {
    {"store_into_empty_key", Op::store, [](man_gdbm_wrapper) {},
     [](man_gdbm_wrapper db) { return stored(db, "Foo", entry("1", 100)); }},
    {"store_replacing_a_single_entry", Op::store,
     [](man_gdbm_wrapper db) { store(db, "foo", entry("1", 100)); },
     [](man_gdbm_wrapper db) { return stored(db, "foo", entry("1", 200)); }},
    {"store_converting_to_multi_entry", Op::store,
     [](man_gdbm_wrapper db) { store(db, "foo", entry("1", 100)); },
     [](man_gdbm_wrapper db) { return stored(db, "Foo", entry("3", 100)); }},
    {"store_adding_to_multi_entry", Op::store, two_entries,
     [](man_gdbm_wrapper db) { return stored(db, "foo", entry("8", 100)); }},
    {"store_replacing_in_multi_entry", Op::store, two_entries,
     [](man_gdbm_wrapper db) {
       return stored(db, "Foo", entry("3", 200, 'B'));
     }},
    {"delete_single_entry", Op::remove,
     [](man_gdbm_wrapper db) { store(db, "foo", entry("1", 100)); },
     [](man_gdbm_wrapper db) { return deleted(db, "foo", "1"); }},
    {"delete_from_multi_entry", Op::remove,
     [](man_gdbm_wrapper db) {
       two_entries(db);
       store(db, "foo", entry("8", 100));
     },
     [](man_gdbm_wrapper db) { return deleted(db, "Foo", "3"); }},
    {"delete_last_of_multi_entry", Op::remove,
     [](man_gdbm_wrapper db) {
       two_entries(db);
       mandata info = {};
       info.ext = "3";
       dbdelete(db, "Foo", &info);
     },
     [](man_gdbm_wrapper db) { return deleted(db, "foo", "1"); }},
    {"version_write", Op::version, [](man_gdbm_wrapper) {},
     [](man_gdbm_wrapper db) {
       dbver_wr(db);
       return std::string("dbver_wr");
     },
     false},
    {"version_read", Op::version, [](man_gdbm_wrapper) {},
     [](man_gdbm_wrapper db) {
       return "dbver_rd " + std::to_string(dbver_rd(db));
     }},
    {"lookup_all", Op::lookup, two_entries,
     [](man_gdbm_wrapper db) {
       return index_test::describe(
           index_test::records_of(dblookup_all(db, "foo", nullptr, false)));
     }},
    {"lookup_exact", Op::lookup, two_entries,
     [](man_gdbm_wrapper db) {
       mandata* r = dblookup_exact(db, "FOO", "3", false);
       std::string out =
           r ? index_test::describe(index_test::record_of(r)) : "null";
       free_mandata_struct(r);
       return out;
     }},
    {"lookup_wildcard", Op::pattern, two_entries,
     [](man_gdbm_wrapper db) {
       return index_test::describe(index_test::records_of(
           dblookup_pattern(db, "*o*", nullptr, false, false, true)));
     }},
    {"lookup_regex_in_section", Op::pattern, two_entries,
     [](man_gdbm_wrapper db) {
       return index_test::describe(index_test::records_of(
           dblookup_pattern(db, "^[fb]", "3", true, true, false)));
     }},
};

// The failure each call kind is given: damage, never "not there", which a
// caller must believe.
struct Injection {
  Call call;
  gdbm_error error;
};
const Injection kInjections[] = {
    {Call::fetch, GDBM_FILE_READ_ERROR},   {Call::store, GDBM_FILE_WRITE_ERROR},
    {Call::remove, GDBM_FILE_WRITE_ERROR}, {Call::exists, GDBM_FILE_READ_ERROR},
    {Call::firstkey, GDBM_BAD_BUCKET},     {Call::nextkey, GDBM_BAD_BUCKET},
};

// The reports with which op may end when a call of kind fails on key.
std::set<std::string> allowed_reports(Op op, Call kind, const std::string& key,
                                      const std::string& file) {
  const std::string corrupt = err_line("index cache " + file + " corrupt");
  std::set<std::string> out;
  switch (kind) {
    case Call::fetch:
      if (op == Op::pattern) {
        out.insert(err_line("Database " + file +
                            " corrupted; rebuild with vendrix --create"));
        break;
      }
      out.insert(corrupt);
      if (op == Op::lookup)
        out.insert(err_line("bad fetch on multi key " + key) + corrupt);
      break;
    case Call::store:
      if (op == Op::version)
        out.insert(err_line("fatal: unable to insert version identifier into " +
                            file));
      else
        out.insert(err_line("cannot replace key " + key) + corrupt);
      break;
    case Call::remove:
      out.insert(err_line("cannot delete key " + key + ": " +
                          gdbm_strerror(GDBM_FILE_WRITE_ERROR) + ": " +
                          strerror(EIO)));
      break;
    case Call::firstkey:
    case Call::nextkey:
      out.insert(corrupt);
      break;
    case Call::exists:
      out.insert(err_line("multi key " + key + " does not exist") + corrupt);
      // Asked whether an unlisted multi key is an orphan to remove.
      out.insert(corrupt);
      break;
    default:
      break;
  }
  return out;
}

void copy_file(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  ASSERT_TRUE(in && out) << "cannot copy " << from << " to " << to;
}

// A C string's bytes as the seam logs a key: without the NUL.
std::string as_text(const std::string& key) { return std::string(key.c_str()); }

class gdbm_backend : public index_test::SeamTest {
 protected:
  void SetUp() override {
    index_test::SeamTest::SetUp();
    templ = dir.file("template.db");
    path = dir.file("index.db");
  }

  void make_template(const Scenario& s) {
    man_gdbm_wrapper db = man_gdbm_open_wrapper(templ.c_str(), GDBM_NEWDB);
    ASSERT_NE(db, nullptr);
    if (s.stamped) dbver_wr(db);
    s.setup(db);
    man_gdbm_close(db);
  }

  // The scenario on a fresh copy, in this process, without faults: its
  // outcome, and the keys of its calls of each kind.
  std::string clean_run(const Scenario& s,
                        std::vector<std::vector<std::string>>& keys) {
    copy_file(templ, path);
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
    EXPECT_NE(db, nullptr);
    if (!db) return "";
    gdbm_seam::reset();
    std::string out = outcome(db, s.run(db));
    keys.clear();
    for (int k = 0; k < gdbm_seam::kCallKinds; ++k)
      keys.push_back(gdbm_seam::keys(static_cast<Call>(k)));
    gdbm_seam::reset();
    man_gdbm_close(db);
    return out;
  }

  testutil::ChildResult faulty_run(const Scenario& s, Injection inj, long n) {
    copy_file(templ, path);
    return testutil::run_in_child(
        [&] {
          man_gdbm_wrapper db =
              man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
          if (!db) _exit(99);
          gdbm_seam::reset();
          gdbm_seam::fail_nth(inj.call, n, inj.error);
          std::string out = outcome(db, s.run(db));
          fputs(out.c_str(), stdout);
          man_gdbm_close(db);
        },
        testutil::ChildEnd::exit, 30);
  }

  testutil::TempDir dir{"faultinject"};
  std::string templ, path;
};

TEST_F(gdbm_backend, every_failing_call_ends_in_a_report_or_changes_nothing) {
  int runs = 0, reports = 0, unaffected = 0;
  for (const Scenario& s : kScenarios) {
    SCOPED_TRACE(s.name);
    make_template(s);
    std::vector<std::vector<std::string>> keys;
    const std::string clean = clean_run(s, keys);
    ASSERT_FALSE(clean.empty());
    for (const Injection& inj : kInjections) {
      const std::vector<std::string>& calls = keys[static_cast<int>(inj.call)];
      for (size_t n = 1; n <= calls.size(); ++n) {
        SCOPED_TRACE(std::string(gdbm_seam::call_name(inj.call)) + " #" +
                     std::to_string(n) + " on [" + printable(calls[n - 1]) +
                     "]");
        testutil::ChildResult r = faulty_run(s, inj, static_cast<long>(n));
        ++runs;
        if (r.exited() && r.exit_code() == 0 && r.err.empty()) {
          // A failure that changed nothing is fine; any other answer given
          // as success is not.
          EXPECT_EQ(r.out, clean) << "a failed call changed the outcome";
          ++unaffected;
          continue;
        }
        std::set<std::string> allowed =
            allowed_reports(s.op, inj.call, as_text(calls[n - 1]), path);
        EXPECT_TRUE(r.exited() && r.exit_code() == 2 && allowed.count(r.err))
            << r.describe();
        EXPECT_EQ(r.out, "") << "output before the fatal report";
        ++reports;
      }
    }
  }
  printf("%d faulty runs: %d fatal reports, %d without effect\n", runs, reports,
         unaffected);
}

// Opening: a failure of the open itself or of its probe of the version key
// (other than the key's absence) gives no handle, and nothing stays open.
TEST_F(gdbm_backend, failing_open_or_probe_gives_no_handle) {
  make_template(kScenarios[0]);
  copy_file(templ, path);
  const Injection cases[] = {{Call::open, GDBM_FILE_OPEN_ERROR},
                             {Call::fetch, GDBM_FILE_READ_ERROR},
                             {Call::fetch, GDBM_BAD_BUCKET}};
  for (const Injection& c : cases) {
    SCOPED_TRACE(gdbm_seam::call_name(c.call));
    int fds = testutil::count_open_fds();
    gdbm_seam::reset();
    gdbm_seam::fail_nth(c.call, 1, c.error);
    EXPECT_EQ(man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER), nullptr);
    EXPECT_EQ(gdbm_seam::count(Call::close), c.call == Call::open ? 0 : 1);
    EXPECT_EQ(testutil::count_open_fds(), fds);
  }
  gdbm_seam::reset();
  // The file is untouched and opens again.
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(dbver_rd(db), 0);
  man_gdbm_close(db);
}

}  // namespace
