// SPDX-License-Identifier: GPL-3.0-or-later
// Real index files damaged the way disks and crashes damage them (random
// bytes overwritten, a run of garbage, a lost sector, a truncation; all
// seeded), then opened, every name looked up and every key walked, each
// operation in a child of its own.  Allowed outcomes: the index does not
// open (null), an operation returns, or it ends with one of the corruption
// reports, GDBM's fatal errors included (never GDBM's own exit with status
// 1, which callers would read as "nothing found").  Never a crash, a hang
// or a sanitizer report.
#include <config.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gdbm_seam.h"
#include "index_testutil.h"

using index_test::Entry;
using index_test::with_ext;

namespace {

constexpr int kFilesPerDamage = 50;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

enum class Damage { bytes, run, sector, truncation };
const Damage kDamages[] = {Damage::bytes, Damage::run, Damage::sector,
                           Damage::truncation};
const char* name_of(Damage d) {
  switch (d) {
    case Damage::bytes:
      return "random bytes";
    case Damage::run:
      return "a run of garbage";
    case Damage::sector:
      return "a zeroed sector";
    case Damage::truncation:
      return "truncation";
  }
  return "?";
}

std::string damaged(std::string data, Damage d, unsigned seed) {
  std::mt19937 rng(seed);
  auto at = [&](size_t span) { return rng() % (data.size() - span + 1); };
  switch (d) {
    case Damage::bytes:
      for (int n = 1 + static_cast<int>(rng() % 8); n > 0; --n)
        data[at(1)] = static_cast<char>(rng());
      break;
    case Damage::run: {
      size_t len = 16 + rng() % 241, from = at(len);
      for (size_t i = 0; i < len; ++i)
        data[from + i] = static_cast<char>(rng());
      break;
    }
    case Damage::sector: {
      size_t sector = rng() % (data.size() / 512);
      std::fill_n(data.begin() + static_cast<long>(sector * 512), 512, '\0');
      break;
    }
    case Damage::truncation:
      data.resize(rng() % data.size());
      break;
  }
  return data;
}

// What the operations of all files ended in.
struct Counts {
  int files = 0, opened_as_null = 0, clean = 0, corruption = 0;
  std::vector<std::string> crashes;  // none allowed
  // The corruption reports by what was found: GDBM failing a read for a
  // reason other than absence (no warning), a content that does not
  // decode, a listed multi key that cannot be fetched, a walk's key
  // without content.
  std::map<std::string, int> reports;

  void add(const Counts& o) {
    files += o.files;
    opened_as_null += o.opened_as_null;
    clean += o.clean;
    corruption += o.corruption;
    crashes.insert(crashes.end(), o.crashes.begin(), o.crashes.end());
    for (const auto& [what, n] : o.reports) reports[what] += n;
  }

  std::string str() const {
    std::ostringstream s;
    s << files << " damaged files: " << opened_as_null << " opened as null; "
      << clean << " operations returned, " << corruption
      << " ended with a corruption report, " << crashes.size() << " crashed";
    for (const auto& [what, n] : reports) s << "\n  " << what << ": " << n;
    return s.str();
  }
};

class gdbm_backend : public index_test::SeamTest {
 protected:
  void SetUp() override {
    index_test::SeamTest::SetUp();
    base = dir.file("base.db");
    path = dir.file("index.db");
    man_gdbm_wrapper db = man_gdbm_open_wrapper(base.c_str(), GDBM_NEWDB);
    ASSERT_NE(db, nullptr);
    dbver_wr(db);
    // Single entries, and pages listing several spellings and sections.
    for (int i = 0; i < 24; ++i) {
      Entry e = with_ext(i % 4 ? "1" : "8", "page number " + std::to_string(i));
      e.comp = i % 2 ? "gz" : "";
      names.push_back("page" + std::to_string(i));
      index_test::store(db, names.back(), e);
    }
    for (const char* page : {"ls", "printf", "open", "Intro"}) {
      for (const char* ext : {"1", "3", "3p"}) {
        for (std::string name : {std::string(page), std::string(page) + "X"}) {
          index_test::store(db, name, with_ext(ext, name + " in " + ext));
        }
      }
      names.push_back(page);
      names.push_back(std::string(page) + "X");
    }
    man_gdbm_close(db);
    clean_file = slurp(base);
    ASSERT_GT(clean_file.size(), 4096u);
  }

  // Operation i on the open index: the name lookups, then the key walk,
  // then the pattern walk over every entry.
  int operations() const { return static_cast<int>(names.size()) * 2 + 2; }
  void operate(man_gdbm_wrapper db, int i) const {
    int n = static_cast<int>(names.size());
    if (i < n) {
      gl_list_free(dblookup_all(db, names[i].c_str(), nullptr, false));
    } else if (i < 2 * n) {
      free_mandata_struct(dblookup_exact(db, names[i - n].c_str(), "3", true));
    } else if (i == 2 * n) {
      for (datum k = man_gdbm_firstkey(db); k.dptr;) {
        datum next = man_gdbm_nextkey(db, k);
        free(k.dptr);
        k = next;
      }
    } else {
      gl_list_free(dblookup_pattern(db, "*", nullptr, false, false, true));
    }
  }

  bool corruption_report(const std::string& err) const {
    const std::string corrupt =
        index_test::err_line("index cache " + path + " corrupt");
    const std::string walk = index_test::err_line(
        "Database " + path + " corrupted; rebuild with vendrix --create");
    std::string prefix = index_test::err_line("");
    prefix.pop_back();
    auto ends_with = [&](const std::string& tail) {
      return err.size() >= tail.size() &&
             err.compare(err.size() - tail.size(), tail.size(), tail) == 0;
    };
    const std::string& tail = ends_with(corrupt) ? corrupt : walk;
    if (!ends_with(tail)) return false;
    std::string warning = err.substr(0, err.size() - tail.size());
    if (warning.empty()) return true;
    // One warning before it, of those that name what was found damaged.
    if (warning.back() != '\n' || warning.find('\n') != warning.size() - 1)
      return false;
    for (const char* w : {"bad fetch on multi key ", "multi key ", "only "})
      if (warning.rfind(prefix + w, 0) == 0) return true;
    // GDBM's fatal error, reported against the file.
    return warning.rfind(prefix + "cannot read index " + path + ": ", 0) == 0;
  }

  std::string report_kind(const std::string& err) const {
    for (const char* w : {"bad fetch on multi key ", "only "})
      if (err.find(": " + std::string(w)) < err.find('\n'))
        return w[0] == 'b' ? "listed multi key not fetched"
                           : "content does not decode";
    if (err.find("Database ") != std::string::npos)
      return "walked key without content";
    if (err.find(": cannot read index ") < err.find('\n'))
      return "GDBM's fatal error";
    return "GDBM read failed by damage";
  }

  // Every operation on the file at path, each in a child: a child carries
  // on with the next one until an operation ends the process.
  void exercise(Counts& counts, const std::string& what) {
    ++counts.files;
    for (int from = 0; from < operations();) {
      testutil::ChildResult r = testutil::run_in_child(
          [&] {
            man_gdbm_wrapper db =
                man_gdbm_open_wrapper(path.c_str(), GDBM_READER);
            if (!db) _exit(3);
            for (int i = from; i < operations(); ++i) {
              operate(db, i);
              printf("done\n");
              fflush(stdout);
            }
            man_gdbm_close(db);
          },
          testutil::ChildEnd::exit, 60);
      if (r.exited() && r.exit_code() == 3) {
        ++counts.opened_as_null;
        return;
      }
      for (size_t at = 0; (at = r.out.find("done\n", at)) != std::string::npos;
           at += 5) {
        ++counts.clean;
        ++from;
      }
      if (r.exited() && r.exit_code() == 0) return;
      ++from;  // the operation that ended the child
      if (r.exited() && r.exit_code() == 2 && corruption_report(r.err)) {
        ++counts.corruption;
        ++counts.reports[report_kind(r.err)];
      } else
        counts.crashes.push_back(what + ", operation " +
                                 std::to_string(from - 1) + ": " +
                                 r.describe());
    }
  }

  testutil::TempDir dir{"damaged"};
  std::string base, path, clean_file;
  std::vector<std::string> names;
};

TEST_F(gdbm_backend,
       every_operation_on_a_damaged_file_returns_or_reports_damage) {
  // The undamaged file first: every operation returns.
  spit(path, clean_file);
  Counts undamaged;
  exercise(undamaged, "the undamaged file");
  ASSERT_EQ(undamaged.clean, operations()) << undamaged.str();

  Counts counts;
  for (Damage d : kDamages) {
    Counts of_kind;
    for (unsigned seed = 1; seed <= kFilesPerDamage; ++seed) {
      spit(path, damaged(clean_file, d, seed));
      exercise(of_kind,
               std::string(name_of(d)) + ", seed " + std::to_string(seed));
    }
    printf("%s: %s\n", name_of(d), of_kind.str().c_str());
    counts.add(of_kind);
  }
  printf("all: %s\n", counts.str().c_str());
  EXPECT_TRUE(counts.crashes.empty()) << testing::PrintToString(counts.crashes);
  // The damage has to reach the library now and then, or this tests nothing.
  EXPECT_GT(counts.corruption, 0);
}

}  // namespace
