// SPDX-License-Identifier: GPL-3.0-or-later
// The indexer in-process on the machine's own manual tree: every page
// found again, and the same file whatever the number of threads.
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "examples/indextool.h"
#include "examples/namesection.h"
#include "examples/pagetree.h"
#include "tests/examples/tree_fixture.h"
#include "testutil.h"

namespace {

// got starts with want, where a kind of '?' in want stands for A or B.
bool matches(const std::string& got, const std::string& want) {
  if (got.size() < want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    bool any_kind =
        want[i] == '?' && i >= 5 && want.compare(i - 5, 5, "kind=") == 0;
    if (any_kind ? got[i] != 'A' && got[i] != 'B' : got[i] != want[i]) {
      return false;
    }
  }
  return true;
}

std::string utc_date(time_t t) {
  struct tm tm;
  char buf[32];
  gmtime_r(&t, &tm);
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Every page file of the machine's manual tree is found again by the
// lookup command's code, in the index of its hierarchy, with its kind,
// compression and time.
TEST(indextool, every_page_of_the_manual_tree_is_found_again) {
  const std::string tree = "/usr/share/man";
  std::vector<pagetree::Section> sections;
  std::string err;
  if (!pagetree::section_dirs(tree, "", &sections, &err)) {
    GTEST_SKIP() << "no manual tree here: " << err;
  }
  std::vector<std::string> hierarchies = {""};
  for (const std::string& l : pagetree::languages(tree))
    hierarchies.push_back(l);

  testutil::TempDir out("example-real");
  std::size_t files = 0;
  for (const std::string& lang : hierarchies) {
    SCOPED_TRACE("hierarchy " + (lang.empty() ? std::string("C") : lang));
    std::string db_path = out.file((lang.empty() ? "index" : lang) + ".db");
    indextool::IndexSummary sum =
        indextool::index_hierarchy(tree, lang, db_path, {});
    EXPECT_TRUE(sum.replaced);
    EXPECT_EQ(sum.unreadable_dirs, 0u);

    // The page files, found here without the walker: (name, ext) to the
    // files that carry them; several only where one hierarchy holds a page
    // more than once with different compressions.
    std::map<std::pair<std::string, std::string>, std::vector<std::string>>
        want;
    std::string root = lang.empty() ? tree : tree + "/" + lang;
    std::set<std::string> real_sections;
    for (const auto& dir : std::filesystem::directory_iterator(root)) {
      if (dir.path().filename().string().compare(0, 3, "man") == 0 &&
          dir.is_directory()) {
        real_sections.insert(std::filesystem::canonical(dir.path()).string());
      }
    }
    for (const auto& dir : std::filesystem::directory_iterator(root)) {
      std::string sect = dir.path().filename();
      if (sect.compare(0, 3, "man") != 0 || !dir.is_directory()) continue;
      for (const auto& f : std::filesystem::directory_iterator(dir.path())) {
        if (!f.is_regular_file()) continue;  // links followed
        auto parts = pagetree::parse_page_name(f.path().filename().string());
        if (!parts) continue;
        struct stat st;
        ASSERT_EQ(lstat(f.path().c_str(), &st), 0);
        // A link counts as one to another page when it leads to a file
        // named as a page in a section directory of the hierarchy.
        bool link_to_page = false;
        if (S_ISLNK(st.st_mode)) {
          std::filesystem::path to = std::filesystem::canonical(f.path());
          link_to_page = pagetree::parse_page_name(to.filename().string()) &&
                         real_sections.count(to.parent_path().string());
        }
        // A ".so" stub is a link too, where its target is found; which
        // targets are is the walk's own business, tested on its fixtures.
        bool stub =
            !link_to_page &&
            !namesection::read_page(f.path().string()).so_target.empty();
        std::ostringstream line;
        line << parts->name << "(" << parts->ext << ") sec=" << sect.substr(3)
             << " kind="
             << (link_to_page ? 'B'
                 : stub       ? '?'
                              : 'A')
             << " comp=" << (parts->comp.empty() ? "-" : parts->comp)
             << " mtime=" << utc_date(st.st_mtim.tv_sec) << "."
             << std::to_string(1000000000 + st.st_mtim.tv_nsec).substr(1)
             << "Z ";
        want[{parts->name, parts->ext}].push_back(line.str());
        ++files;
      }
    }
    EXPECT_EQ(sum.pages, [&] {
      std::size_t n = 0;
      for (auto& [k, v] : want) n += v.size();
      return n;
    }());

    man_gdbm_wrapper db = indextool::open_index(db_path.c_str(), GDBM_READER);
    std::size_t missing = 0;
    for (const auto& [key, candidates] : want) {
      char* buf = nullptr;
      size_t len = 0;
      FILE* mem = open_memstream(&buf, &len);
      std::size_t n = indextool::lookup(mem, db, key.first.c_str(),
                                        key.second.c_str(), true, true);
      fclose(mem);
      std::string got(buf, len);
      free(buf);
      bool ok = n == 1 && std::any_of(candidates.begin(), candidates.end(),
                                      [&](const std::string& c) {
                                        return matches(got, c);
                                      });
      if (!ok && ++missing <= 10) {
        ADD_FAILURE() << key.first << "(" << key.second << "): got [" << got
                      << "], want one of [" << candidates[0] << "...]";
      }
    }
    EXPECT_EQ(missing, 0u);
    man_gdbm_close(db);
  }
  EXPECT_GT(files, 0u);
}

// Once the new index is in place, its DB.new is another run's business: a
// run that claims it meanwhile must not lose it to this process's
// exit-time cleanup.
TEST(indextool, the_cleanup_leaves_a_new_file_that_a_later_run_claimed) {
  testutil::TempDir dir("indextool-claim");
  const std::string tree = dir.file("tree"), db = dir.file("index.db");
  tree_fixture::page(tree, "man1/ls.1", tree_fixture::source("ls", "list"),
                     1600000000);
  testutil::ChildResult r = testutil::run_in_child([&] {
    indextool::IndexSummary s = indextool::index_hierarchy(tree, "", db, {});
    if (!s.replaced) _exit(10);
    // What a second run does between this one's rename and its exit.
    testutil::write_file(db + ".new", "claimed by a later run");
    exit(0);  // the cleanup runs
  });
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(testutil::read_file(db + ".new"), "claimed by a later run");
}

// A write open on a full file system (no room for the library's private
// copy) says so; it is no damage of the index, which stays as it was.
TEST(indextool, a_full_file_system_is_said_as_such) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testutil::MountNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no private mount namespace: " << ns.error();
  testutil::TempDir dir("indextool-full");
  std::string out;
  ASSERT_EQ(ns.run_command({"mount", "-t", "tmpfs", "-o", "size=256k",
                            "tmpfs", dir.path()},
                           &out),
            0)
      << out;
  const std::string tree = dir.file("tree"), db = dir.file("index.db");
  testutil::ChildResult r = testutil::run_in_child([&] {
    if (!ns.enter()) _exit(120);
    tree_fixture::page(tree, "man1/ls.1", tree_fixture::source("ls", "list"),
                       1600000000);
    indextool::IndexSummary s = indextool::index_hierarchy(tree, "", db, {});
    if (!s.replaced) _exit(121);
    int fill = open(dir.file("filler").c_str(), O_WRONLY | O_CREAT, 0600);
    std::string block(4096, 'x');
    while (write(fill, block.data(), block.size()) > 0) {
    }
    close(fill);
    man_gdbm_close(indextool::open_index(db.c_str(), GDBM_WRITER));
    _exit(122);
  });
  EXPECT_EQ(r.exit_code(), indextool::kFailure) << r.describe();
  const std::string want =
      ": cannot open index " + db + ": No space left on device\n";
  EXPECT_TRUE(r.err.size() > want.size() &&
              r.err.compare(r.err.size() - want.size(), want.size(), want) == 0)
      << r.err;
}

std::string dump_of(const std::string& db_path) {
  man_gdbm_wrapper db = indextool::open_index(db_path.c_str(), GDBM_READER);
  char* buf = nullptr;
  size_t len = 0;
  FILE* mem = open_memstream(&buf, &len);
  indextool::dump(mem, db);
  fclose(mem);
  man_gdbm_close(db);
  std::string out(buf, len);
  free(buf);
  return out;
}

// The pages are read by many threads but stored by one in walk order, and
// the directories are ordered in batches cut from their listings alone: the
// same keys, the same contents, the same bytes with one thread, a few, and
// one per CPU (0), in directories much larger than a batch (man1, man3).
TEST(indextool, index_is_the_same_whatever_the_number_of_threads) {
  const std::string tree = "/usr/share/man";
  pagetree::Hierarchy h;
  std::string err;
  if (!pagetree::open_hierarchy(tree, "", &h, &err)) {
    GTEST_SKIP() << "no manual tree here: " << err;
  }
  testutil::TempDir out("indextool-jobs");
  indextool::IndexOptions one;
  one.jobs = 1;
  std::string a = out.file("one.db");
  indextool::IndexSummary sa = indextool::index_hierarchy(tree, "", a, one);
  EXPECT_GT(sa.pages, 0u);
  std::string da = dump_of(a);
  std::string bytes_a = testutil::read_file(a);
  for (unsigned jobs : {2u, 8u, 0u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    indextool::IndexOptions opts;
    opts.jobs = jobs;
    std::string b = out.file("jobs" + std::to_string(jobs) + ".db");
    indextool::IndexSummary sb = indextool::index_hierarchy(tree, "", b, opts);
    EXPECT_EQ(sa.pages, sb.pages);
    EXPECT_EQ(da, dump_of(b));
    EXPECT_TRUE(bytes_a == testutil::read_file(b))
        << "the files differ in their bytes";
  }
  // One entry per page file or link, which the further names of NAME
  // sections (kind C) never displace; of those, some share a name and
  // extension with a page or with each other.
  std::size_t pages = 0, names = 0;
  std::istringstream in(da);
  for (std::string line; std::getline(in, line);) {
    (line.find(" kind=C ") != std::string::npos ? names : pages) += 1;
  }
  EXPECT_EQ(pages, sa.pages);
  EXPECT_GT(names, 0u);
  EXPECT_LE(names, sa.names);
}

}  // namespace
