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

// A copy of the machine's manual tree made for one test, links, times and
// all: a package upgrade beside the run changes nothing that the test
// compares.  "" when the machine has none.
std::string snapshot_of_manual_tree(const testutil::TempDir& dir) {
  struct stat st;
  if (stat("/usr/share/man", &st) != 0) return {};
  const std::string copy = dir.file("man");
  std::string cmd = "cp -a /usr/share/man '" + copy + "'";
  if (system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "cannot copy /usr/share/man";
    return {};
  }
  return copy;
}

// Every page file of the machine's manual tree (a copy of it) is found
// again by the lookup command's code, in the index of its hierarchy, with
// its kind, compression and time.
TEST(indextool, every_page_of_the_manual_tree_is_found_again) {
  testutil::TempDir snapshot("indextool-tree");
  const std::string tree = snapshot_of_manual_tree(snapshot);
  std::vector<pagetree::Section> sections;
  std::string err;
  if (tree.empty() || !pagetree::section_dirs(tree, "", &sections, &err)) {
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
  testutil::TempDir snapshot("indextool-tree");
  const std::string tree = snapshot_of_manual_tree(snapshot);
  pagetree::Hierarchy h;
  std::string err;
  if (tree.empty() || !pagetree::open_hierarchy(tree, "", &h, &err)) {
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

// The index is a function of the tree's contents: two copies of one tree,
// written in opposite orders, one of them synced (its files have extents)
// and the other not (delayed allocation leaves them without), indexed with
// one thread and with several, give the same file byte for byte.  Pages
// that list the same further name (CoDel in both codel pages) are stored
// in the order of their file names, so the same one wins it.
TEST(indextool, index_is_a_function_of_the_trees_contents) {
  testutil::TempDir dir("indextool-determinism");
  struct File {
    std::string rel, text;
  };
  std::vector<File> files;
  for (int i = 0; i < 400; ++i) {
    std::string n = "page" + std::to_string(i * 7919 % 400);
    files.push_back({"man8/" + n + ".8", tree_fixture::source(n, "page " + n)});
  }
  files.push_back({"man8/tc-fq_codel.8",
                   tree_fixture::source("CoDel, FQ_CoDel", "Fair Queuing")});
  files.push_back(
      {"man8/tc-codel.8", tree_fixture::source("CoDel", "Controlled-Delay")});
  files.push_back({"man8/tc-cake.8", tree_fixture::source("CAKE", "cake")});
  auto copy = [&](const std::string& root, bool forward, bool synced) {
    std::vector<File> order = files;
    if (!forward) std::reverse(order.begin(), order.end());
    for (const File& f : order) {
      // Sizes vary so that the files do not lie in one block each.
      tree_fixture::page(root, f.rel,
                         f.text + std::string(f.rel.size() * 97, '\n'),
                         1700000000);
    }
    if (synced) sync();
  };
  const std::string a = dir.file("a"), b = dir.file("b");
  copy(b, false, false);
  copy(a, true, true);
  struct Build {
    std::string tree;
    unsigned jobs;
  };
  std::string first_bytes, first_dump;
  for (const Build& build :
       {Build{a, 1}, Build{b, 8}, Build{b, 1}, Build{a, 0}}) {
    SCOPED_TRACE(build.tree + " with " + std::to_string(build.jobs) + " jobs");
    indextool::IndexOptions opts;
    opts.jobs = build.jobs;
    std::string db = dir.file("index" + std::to_string(build.jobs) +
                              build.tree.substr(build.tree.size() - 1) + ".db");
    indextool::IndexSummary sum =
        indextool::index_hierarchy(build.tree, "", db, opts);
    EXPECT_EQ(sum.pages, files.size());
    std::string dump = dump_of(db);
    EXPECT_NE(
        dump.find("CoDel(8) sec=8 kind=C comp=- mtime=2023-11-14T22:13:20."
                  "000000000Z pointer=tc-codel filter=-: Controlled-Delay"),
        std::string::npos)
        << dump.substr(0, 2000);
    std::string bytes = testutil::read_file(db);
    if (first_bytes.empty()) {
      first_bytes = bytes;
      first_dump = dump;
      continue;
    }
    EXPECT_EQ(dump, first_dump);
    EXPECT_TRUE(bytes == first_bytes) << "the files differ in their bytes";
  }
}

}  // namespace
