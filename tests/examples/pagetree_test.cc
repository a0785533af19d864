#include <config.h>
// (gnulib's configuration comes before every other header)

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "examples/pagetree.h"
#include "examples/rmtree.h"
#include "tests/examples/tree_fixture.h"
#include "testutil.h"

namespace {

using pagetree::PageName;

TEST(pagetree, ParsesPageFileNames) {
  struct Case {
    const char* file;
    bool page;
    PageName want;
  };
  const Case cases[] = {
      {"ls.1.gz", true, {"ls", "1", "gz"}},
      {"ls.1", true, {"ls", "1", ""}},
      {"Algorithm::Diff.3pm.gz", true, {"Algorithm::Diff", "3pm", "gz"}},
      {"foo.bar.8.xz", true, {"foo.bar", "8", "xz"}},
      {"ssl.3ssl.bz2", true, {"ssl", "3ssl", "bz2"}},
      {"x.1.Z", true, {"x", "1", "Z"}},
      {"x.1.zst", true, {"x", "1", "zst"}},
      // Only a known compression extension is split off.
      {"foo.1.tar", true, {"foo.1", "tar", ""}},
      {"README", false, {}},
      {"foo.gz", false, {}},
      {".1.gz", false, {}},
      {"foo.", false, {}},
      {"foo..gz", false, {}},
      {"a\tb.1", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::optional<PageName> got = pagetree::parse_page_name(c.file);
    ASSERT_EQ(got.has_value(), c.page);
    if (!got) continue;
    EXPECT_EQ(got->name, c.want.name);
    EXPECT_EQ(got->ext, c.want.ext);
    EXPECT_EQ(got->comp, c.want.comp);
  }
}

struct Seen {
  std::string rel, section, name, ext, comp, pointer, whatis;
  char kind;
  time_t mtime;
  bool operator<(const Seen& o) const { return rel < o.rel; }
};

std::vector<Seen> walk(const std::string& tree, const std::string& lang,
                       pagetree::WalkReport* report) {
  std::vector<pagetree::Section> sections;
  std::string err;
  EXPECT_TRUE(pagetree::section_dirs(tree, lang, &sections, &err)) << err;
  std::vector<Seen> seen;
  pagetree::walk_sections(
      sections,
      [&](pagetree::Page&& p) {
        seen.push_back({p.path.substr(tree.size() + 1), p.section, p.parts.name,
                        p.parts.ext, p.parts.comp, p.pointer, p.whatis, p.kind,
                        p.mtime.tv_sec});
      },
      report);
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(pagetree, WalksOneHierarchyWithLinksAndSkipsWhatIsNoPage) {
  testutil::TempDir dir("pagetree");
  const std::string t = dir.path();
  using tree_fixture::page;
  page(t, "man1/ls.1.gz", tree_fixture::source("ls", "list"), 1000, 5);
  page(t, "man1/README", "not a page", 1000);
  page(t, "man3/printf.3", tree_fixture::source("printf", "format"), 2000);
  tree_fixture::link(t, "man3/sprintf.3", "printf.3", 3000);
  tree_fixture::link(t, "man3/gone.3", "nowhere.3", 3000);
  tree_fixture::make_dirs(t + "/man3/subdir.3");
  // A link out of the hierarchy, as alternatives make them.
  page(t, "elsewhere/real-name.1.gz", tree_fixture::source("x", "alt"), 4000);
  tree_fixture::link(t, "man1/alt.1.gz", t + "/elsewhere/real-name.1.gz", 4500);
  page(t, "de/man1/ls.1.gz", tree_fixture::source("ls", "auflisten"), 1000);
  page(t, "notes.txt", "", 1000);
  // A link to a file that is not named as a page stands for the page.
  page(t, "elsewhere/README", tree_fixture::source("x", "own page"), 4000);
  tree_fixture::link(t, "man1/own.1", t + "/elsewhere/README", 4600);
  // A tab in a directory name would split the stored fields.
  page(t, "man\t9/tab.9", "", 1000);

  pagetree::WalkReport report;
  std::vector<Seen> got = walk(t, "", &report);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].rel, "man1/alt.1.gz");
  EXPECT_EQ(got[0].kind, 'B');
  EXPECT_EQ(got[0].pointer, "real-name");
  EXPECT_EQ(got[0].mtime, 4500);    // the link's own time
  EXPECT_EQ(got[0].whatis, "alt");  // read through the link
  EXPECT_EQ(got[1].rel, "man1/ls.1.gz");
  EXPECT_EQ(got[1].kind, 'A');
  EXPECT_EQ(got[1].section, "1");
  EXPECT_EQ(got[1].comp, "gz");
  EXPECT_EQ(got[1].whatis, "list");
  EXPECT_EQ(got[1].pointer, "");
  EXPECT_EQ(got[2].rel, "man1/own.1");
  EXPECT_EQ(got[2].kind, 'A');
  EXPECT_EQ(got[2].pointer, "");
  EXPECT_EQ(got[2].mtime, 4600);
  EXPECT_EQ(got[2].whatis, "own page");
  EXPECT_EQ(got[3].rel, "man3/printf.3");
  EXPECT_EQ(got[3].comp, "");
  EXPECT_EQ(got[3].mtime, 2000);
  EXPECT_EQ(got[4].rel, "man3/sprintf.3");
  EXPECT_EQ(got[4].kind, 'B');
  EXPECT_EQ(got[4].pointer, "printf");
  EXPECT_EQ(got[4].section, "3");
  // README, the dangling link and the directory.
  EXPECT_EQ(report.skipped, 3u);
  EXPECT_TRUE(report.warnings.empty());

  pagetree::WalkReport de_report;
  std::vector<Seen> de = walk(t, "de", &de_report);
  ASSERT_EQ(de.size(), 1u);
  EXPECT_EQ(de[0].rel, "de/man1/ls.1.gz");
  EXPECT_EQ(de[0].whatis, "auflisten");

  EXPECT_EQ(pagetree::languages(t), std::vector<std::string>{"de"});
}

TEST(pagetree, UnreadableHierarchiesAreReported) {
  testutil::TempDir dir("pagetree");
  tree_fixture::page(dir.path(), "doc/readme.1", "", 1);
  std::vector<pagetree::Section> sections;
  std::string err;
  EXPECT_FALSE(
      pagetree::section_dirs(dir.file("missing"), "", &sections, &err));
  EXPECT_EQ(err, "cannot read manual tree " + dir.file("missing") +
                     ": No such file or directory");
  EXPECT_FALSE(pagetree::section_dirs(dir.path(), "", &sections, &err));
  EXPECT_EQ(err, "no section directories (man*) in " + dir.path());
  EXPECT_FALSE(pagetree::section_dirs(dir.path(), "fr", &sections, &err));
  EXPECT_EQ(err, "cannot read manual tree " + dir.path() +
                     "/fr: No such file or directory");
}

TEST(rmtree, RemovesNestedTreesWithoutFollowingLinks) {
  testutil::TempDir outside("rmtree");
  testutil::write_file(outside.file("keep"), "kept");
  tree_fixture::make_dirs(outside.file("victim/a/b"));
  testutil::write_file(outside.file("victim/index.db"), "x");
  testutil::write_file(outside.file("victim/a/b/deep"), "x");
  ASSERT_EQ(symlink(outside.file("keep").c_str(),
                    outside.file("victim/a/link").c_str()),
            0);
  ASSERT_EQ(
      symlink(outside.path().c_str(), outside.file("victim/dirlink").c_str()),
      0);
  // Enough names to need several directory reads.
  for (int i = 0; i < 300; ++i) {
    testutil::write_file(
        outside.file("victim/file-with-a-long-name-" + std::to_string(i)), "");
  }
  EXPECT_EQ(rmtree::remove_tree(outside.file("victim").c_str()), 0);
  struct stat st;
  EXPECT_NE(lstat(outside.file("victim").c_str(), &st), 0);
  EXPECT_EQ(testutil::read_file(outside.file("keep")), "kept");

  errno = 0;
  EXPECT_EQ(rmtree::remove_tree(outside.file("victim").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
