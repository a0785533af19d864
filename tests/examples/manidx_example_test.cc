// SPDX-License-Identifier: GPL-3.0-or-later
// The example program end to end: its commands run as a user runs them, as
// a separate process, on small manual trees made here.  (The indexer on the
// machine's own manual tree is tested in-process, in indextool_test.cc.)
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <fcntl.h>
#include <gdbm.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "examples/indextool.h"
#include "examples/pagetree.h"
#include "tests/examples/tree_fixture.h"
#include "testutil.h"

namespace {

const std::string kProgram = "manidx-example";
const std::string kPrefix = kProgram + ": ";

// Run the example with args; TMPDIR, when given, is set for it.
testutil::ChildResult run(const std::vector<std::string>& args,
                          const std::string& tmpdir = "") {
  return testutil::run_in_child([&] {
    if (!tmpdir.empty()) setenv("TMPDIR", tmpdir.c_str(), 1);
    unsetenv("MAN_DEBUG");
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::exec_target(MANIDX_EXAMPLE, argv);
    perror("exec");
    _exit(127);
  });
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> out = lines(text);
  std::sort(out.begin(), out.end());
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The entries of the fixture tree, as the program prints them.
const std::string kLs =
    "ls(1) sec=1 kind=A comp=gz mtime=2020-09-13T12:26:40.000000123Z pointer=- "
    "filter=-: list directory contents";
const std::string kList =
    "list(1) sec=1 kind=B comp=gz mtime=2020-09-13T12:31:40.000000000Z "
    "pointer=ls "
    "filter=-: list directory contents";
const std::string kPrintf1 =
    "printf(1) sec=1 kind=A comp=- mtime=2020-09-13T12:28:20.000000000Z "
    "pointer=- "
    "filter=-: format and print data";
const std::string kPrintf3 =
    "printf(3) sec=3 kind=A comp=gz mtime=2020-09-13T12:30:00.000000000Z "
    "pointer=- "
    "filter=-: formatted output conversion";
// Listed in the NAME section of printf(3): a name of its own.
const std::string kFprintf3 =
    "fprintf(3) sec=3 kind=C comp=gz mtime=2020-09-13T12:30:00.000000000Z "
    "pointer=printf filter=-: formatted output conversion";
const std::string kFoo1 =
    "foo(1) sec=1 kind=A comp=- mtime=2020-09-13T12:33:20.000000000Z pointer=- "
    "filter=-: lower-case foo";
const std::string kFooUpper1 =
    "Foo(1) sec=1 kind=A comp=- mtime=2020-09-13T12:35:00.000000000Z pointer=- "
    "filter=-: capital foo";
const std::string kFooAll3 =
    "FOO(3) sec=3 kind=A comp=gz mtime=2020-09-13T12:36:40.000000000Z "
    "pointer=- "
    "filter=-: shouting foo";
const std::string kSsl =
    "ssl(3ssl) sec=3 kind=A comp=bz2 mtime=2020-09-13T12:38:20.000000000Z "
    "pointer=- "
    "filter=-:";

// The same in the default, short form.
const std::string kLsShort = "ls (1) - list directory contents";
const std::string kListShort = "list (1) - list directory contents";
const std::string kPrintf1Short = "printf (1) - format and print data";
const std::string kPrintf3Short = "printf (3) - formatted output conversion";

class manidx_example : public ::testing::Test {
 protected:
  void SetUp() override {
    using tree_fixture::page;
    using tree_fixture::source;
    const std::string& t = tree_.path();
    page(t, "man1/ls.1.gz", source("ls", "list directory contents"), 1600000000,
         123);
    page(t, "man1/printf.1", source("printf", "format and print data"),
         1600000100);
    page(t, "man3/printf.3.gz",
         source("printf, fprintf", "formatted output conversion"), 1600000200);
    tree_fixture::link(t, "man1/list.1.gz", "ls.1.gz", 1600000300);
    page(t, "man1/foo.1", source("foo", "lower-case foo"), 1600000400);
    page(t, "man1/Foo.1", source("Foo", "capital foo"), 1600000500);
    page(t, "man3/FOO.3.gz", source("FOO", "shouting foo"), 1600000600);
    page(t, "man3/ssl.3ssl.bz2", "not read", 1600000700);
    page(t, "man1/README", "no page", 1600000000);
    page(t, "de/man1/ls.1.gz", source("ls", "Verzeichnisinhalte auflisten"),
         1600000800);
    page(t, "fr/man1/ls.1", source("ls", "lister le contenu"), 1600000900);
    db_ = out_.file("index.db");
  }

  void index() {
    testutil::ChildResult r = run({"index", tree_.path(), db_});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
  }

  testutil::TempDir tree_{"example-tree"};
  testutil::TempDir out_{"example-out"};
  std::string db_;
};

TEST_F(manidx_example,
       index_reports_pages_and_keys_and_dump_lists_every_entry) {
  testutil::ChildResult r = run({"index", tree_.path(), db_});
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  // Not a terminal: no progress line.
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(lines(r.out).size(), 1u) << r.out;
  EXPECT_EQ(
      r.out.rfind("indexed " + tree_.path() +
                      ": 8 pages, 1 further name, 6 page keys, ",
                  0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find(" s (1 other file skipped)\n"), std::string::npos)
      << r.out;

  // Sorted key order: FOO\t3, Foo\t1, foo\t1 (multi keys), fprintf, list,
  // ls, printf\t1, printf\t3, ssl.
  r = run({"dump", db_});
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(lines(r.out),
            (std::vector<std::string>{kFooAll3, kFooUpper1, kFoo1, kFprintf3,
                                      kList, kLs, kPrintf1, kPrintf3, kSsl}));
}

// Standard error of index run on a pseudo-terminal with COLUMNS set.
std::string index_on_terminal(const std::string& tree, const std::string& db,
                              const std::string& columns, int* status,
                              const char* term = "xterm") {
  int master, slave;
  EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(master);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(slave, 2);
    setenv("COLUMNS", columns.c_str(), 1);
    unsetenv("MANWIDTH");
    if (term != nullptr) {
      setenv("TERM", term, 1);
    } else {
      unsetenv("TERM");
    }
    testutil::exec_target(MANIDX_EXAMPLE, {kProgram, "index", tree, db});
    _exit(127);
  }
  close(slave);
  std::string got;
  // Read until EIO, once the program has closed the terminal.
  *status = testutil::collect(pid, master, &got, 60, "index on a terminal");
  return got;
}

TEST_F(manidx_example,
       index_keeps_a_progress_line_with_its_count_on_a_terminal) {
  const std::string& t = tree_.path();
  // The path gives way from its start, then the words, never the count.
  const std::pair<std::size_t, std::string> cases[] = {
      {300, "indexing " + t + ": 1 page"},
      {30, "indexing ..." + t.substr(t.size() - 9) + ": 1 page"},
      {12, "1 page"},
      {5, "1"},
  };
  for (const auto& [columns, first] : cases) {
    SCOPED_TRACE("COLUMNS=" + std::to_string(columns));
    int status = 0;
    std::string err =
        index_on_terminal(t, db_, std::to_string(columns), &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Shown at the first page, at most one column less than the width.
    EXPECT_LT(first.size(), columns);
    EXPECT_EQ(err.rfind("\r" + first + "\033[K", 0), 0u)
        << ::testing::PrintToString(err);
    // Cleared at the end, so that the summary on standard output stands
    // alone.
    ASSERT_GE(err.size(), 4u);
    EXPECT_EQ(err.substr(err.size() - 4), "\r\033[K");
    EXPECT_EQ(err.find('\n'), std::string::npos);
  }
}

// A terminal that cannot erase a line, or whose kind is not known, gets no
// progress line; a path is cut by characters, not inside one.
TEST_F(manidx_example, progress_line_only_where_it_can_be_erased) {
  for (const char* term :
       {"dumb", "unknown", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(term ? std::string("TERM=") + term : "no TERM");
    int status = 0;
    std::string err = index_on_terminal(tree_.path(), db_, "80", &status, term);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(err, "");
  }
  testutil::TempDir dir("example-progress");
  const std::string t = dir.file("\xc3\xa9t\xc3\xa9\xc3\xa9t\xc3\xa9");
  tree_fixture::page(t, "man1/ls.1", tree_fixture::source("ls", "list"),
                     1600000000);
  int status = 0;
  // "indexing ..." and ": 1 page" leave 9 columns of 29 for the path: its
  // last six characters (ten bytes) and the three ASCII ones before them.
  std::string err = index_on_terminal(t, db_, "30", &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string tail = t.substr(t.size() - 13);
  EXPECT_EQ(err.rfind("\rindexing ..." + tail + ": 1 page\033[K", 0), 0u)
      << ::testing::PrintToString(err);
}

TEST_F(manidx_example, lookup_matches_names_and_sections) {
  index();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;  // sorted
  };
  // The name as asked for fills in where the index keeps none.
  std::string ls_upper = kLs;
  ls_upper.replace(0, 2, "LS");
  const Case cases[] = {
      {{"ls"}, {kLs}},
      {{"LS"}, {ls_upper}},
      {{"printf"}, {kPrintf1, kPrintf3}},
      {{"printf", "3"}, {kPrintf3}},
      {{"foo"}, {kFooAll3, kFooUpper1, kFoo1}},
      {{"--match-case", "foo"}, {kFoo1}},
      {{"foo", "3"}, {kFooAll3}},
      {{"ssl", "3"}, {kSsl}},
      {{"--exact", "ssl", "3"}, {}},
      {{"--exact", "ssl", "3ssl"}, {kSsl}},
      {{"--exact", "--match-case", "Foo", "1"}, {kFooUpper1}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"lookup", "--long", db_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    testutil::ChildResult r = run(args);
    EXPECT_EQ(sorted_lines(r.out), c.want);
    if (c.want.empty()) {
      EXPECT_EQ(r.exit_code(), 1) << r.describe();
      EXPECT_EQ(r.err, kPrefix + "nothing found for " + c.args[1] + "\n");
    } else {
      EXPECT_EQ(r.exit_code(), 0) << r.describe();
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST_F(manidx_example, lookup_and_search_print_name_section_description) {
  index();
  EXPECT_EQ(run({"lookup", db_, "printf"}).out,
            kPrintf1Short + "\n" + kPrintf3Short + "\n");
  EXPECT_EQ(run({"lookup", "--exact", db_, "ls", "1"}).out, kLsShort + "\n");
  EXPECT_EQ(run({"search", db_, "l*"}).out,
            kListShort + "\n" + kLsShort + "\n");
  // No description: no dash.
  EXPECT_EQ(run({"search", db_, "ssl"}).out, "ssl (3ssl)\n");
}

TEST_F(manidx_example, search_matches_patterns_in_key_order) {
  index();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> want;  // in output order
  };
  const Case cases[] = {
      {{"l*"}, {kList, kLs}},
      {{"l?"}, {kLs}},
      {{"f*"}, {kFooAll3, kFooUpper1, kFoo1, kFprintf3}},
      {{"--match-case", "F*"}, {kFooAll3, kFooUpper1}},
      {{"--regex", "rint"}, {kFprintf3, kPrintf1, kPrintf3}},
      {{"--regex", "^(ls|list)$"}, {kList, kLs}},
      {{"--section", "3", "*"}, {kFooAll3, kFprintf3, kPrintf3, kSsl}},
      {{"--section=3ssl", "*"}, {kSsl}},
      // Section or extension exactly, no prefix of either.
      {{"--section", "3ss", "*"}, {}},
      {{"director*"}, {}},
      {{"--descriptions", "director*"}, {kList, kLs}},
      {{"--descriptions", "--regex", "output conv"}, {kFprintf3, kPrintf3}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"search", "--long", db_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    testutil::ChildResult r = run(args);
    EXPECT_EQ(lines(r.out), c.want);
    EXPECT_EQ(r.exit_code(), c.want.empty() ? 1 : 0) << r.describe();
  }
}

// Wildcard searches of descriptions find words with letters beyond ASCII
// in a UTF-8 locale, as the regular expression does; --match-case holds
// for them too.
TEST(manidx_example_words, description_search_finds_words_of_any_script) {
  using tree_fixture::page;
  using tree_fixture::source;
  testutil::TempDir tree("example-words"), out("example-words-out");
  const std::string t = tree.path(), db = out.file("index.db");
  page(t, "man5/anacrontab.5",
       source("anacrontab", "configuration file for anacron"), 1600000000);
  page(t, "man5/crontab.5", source("crontab", "the FILE of cron"), 1600000000);
  page(t, "man5/dienst.5",
       source("dienst", "Konfigurationsdatei f\xc3\xbcr den Dienst"),
       1600000000);
  page(t, "man5/fajl.5",
       source("fajl",
              "\xd0\xbd\xd0\xb0\xd1\x81\xd1\x82\xd1\x80\xd0\xbe\xd0\xb9\xd0\xba"
              "\xd0\xb0 "
              "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb\xd0\xbe\xd0\xb2"),
       1600000000);
  page(t, "man5/fairu.5",
       source("fairu",
              "\xe8\xa8\xad\xe5\xae\x9a\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3"
              "\x83\xab"),
       1600000000);
  testutil::ChildResult r = run({"index", t, db});
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> names;  // the entries' names, in order
  };
  const Case cases[] = {
      {{"--descriptions", "*f\xc3\xbcr*"}, {"dienst"}},
      {{"--descriptions", "--regex", "f\xc3\xbcr"}, {"dienst"}},
      {{"--descriptions", "*\xd0\xa4\xd0\x90\xd0\x99\xd0\x9b*"}, {"fajl"}},
      {{"--descriptions", "*\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab*"},
       {"fairu"}},
      {{"--descriptions", "*FILE*"}, {"anacrontab", "crontab"}},
      {{"--descriptions", "--match-case", "*FILE*"}, {"crontab"}},
      {{"--descriptions", "--match-case", "*file*"}, {"anacrontab"}},
      {{"--descriptions", "--match-case", "cr*"}, {"crontab"}},
      {{"--descriptions", "--match-case", "*F\xc3\x9cR*"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"search", db};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    testutil::ChildResult got = testutil::run_in_child([&] {
      setenv("LC_ALL", "C.UTF-8", 1);
      std::vector<std::string> argv = {kProgram};
      argv.insert(argv.end(), args.begin(), args.end());
      testutil::exec_target(MANIDX_EXAMPLE, argv);
      _exit(127);
    });
    std::vector<std::string> names;
    for (const std::string& l : lines(got.out))
      names.push_back(l.substr(0, l.find(' ')));
    EXPECT_EQ(names, c.names) << got.out;
    EXPECT_EQ(got.exit_code(), c.names.empty() ? 1 : 0) << got.describe();
  }
}

// Every name that a NAME section lists is found under its own key, as kind
// C pointing to the page that lists it, with that page's description; a
// page file or link of the same name and extension keeps its own entry
// whether it comes before or after the page that lists it (sections are
// walked in order: man1 before man8).
TEST(manidx_example_names, every_name_of_a_name_section_is_looked_up) {
  using tree_fixture::page;
  using tree_fixture::source;
  testutil::TempDir tree{"example-names"}, out{"example-names-out"};
  const std::string& t = tree.path();
  page(t, "man1/systemd.1",
       source("systemd, init", "systemd system and service manager"),
       1600000000);
  page(t, "man3/funopen.3",
       ".Dd x\n.Dt FUNOPEN 3\n.Sh NAME\n.Nm funopen ,\n.Nm fropen ,\n"
       ".Nm fwopen\n.Nd open a stream\n.Sh SYNOPSIS\n",
       1600000100);
  page(t, "man3/err.3.gz",
       source("\\fBerr\\fP, verr, warn, warnc, warnc", "error messages"),
       1600000200);
  page(t, "mann/ttk_button.n",
       source("ttk::button, ttk::label", "widgets"), 1600000300);
  // C before A, A before C, C before B, B before C.
  page(t, "man1/lister.1", source("lister, own", "lists own"), 1600000400);
  page(t, "man8/own.1", source("own", "a page of its own"), 1600000500);
  page(t, "man1/first.1", source("first", "first page"), 1600000600);
  page(t, "man8/late.1", source("late, first", "late lister"), 1600000700);
  page(t, "man1/apropos.1", source("apropos, whatis", "search"), 1600000800);
  tree_fixture::link(t, "man8/whatis.1", "../man1/apropos.1", 1600000900);
  page(t, "man1/hello.1", source("hello", "greets"), 1600001000);
  tree_fixture::link(t, "man1/hi.1", "hello.1", 1600001100);
  page(t, "man8/greet.1", source("greet, hi", "greets too"), 1600001200);
  std::string db = out.file("index.db");
  testutil::ChildResult r = run({"index", t, db});
  ASSERT_EQ(r.exit_code(), 0) << r.describe();

  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"init",
       {"init(1) sec=1 kind=C comp=- mtime=2020-09-13T12:26:40.000000000Z "
        "pointer=systemd filter=-: systemd system and service manager"}},
      {"systemd",
       {"systemd(1) sec=1 kind=A comp=- mtime=2020-09-13T12:26:40.000000000Z "
        "pointer=- filter=-: systemd system and service manager"}},
      {"fropen",
       {"fropen(3) sec=3 kind=C comp=- mtime=2020-09-13T12:28:20.000000000Z "
        "pointer=funopen filter=-: open a stream"}},
      {"fwopen",
       {"fwopen(3) sec=3 kind=C comp=- mtime=2020-09-13T12:28:20.000000000Z "
        "pointer=funopen filter=-: open a stream"}},
      {"warnc",
       {"warnc(3) sec=3 kind=C comp=gz mtime=2020-09-13T12:30:00.000000000Z "
        "pointer=err filter=-: error messages"}},
      {"ttk::label",
       {"ttk::label(n) sec=n kind=C comp=- "
        "mtime=2020-09-13T12:31:40.000000000Z pointer=ttk_button filter=-: "
        "widgets"}},
      {"own",
       {"own(1) sec=8 kind=A comp=- mtime=2020-09-13T12:35:00.000000000Z "
        "pointer=- filter=-: a page of its own"}},
      {"first",
       {"first(1) sec=1 kind=A comp=- mtime=2020-09-13T12:36:40.000000000Z "
        "pointer=- filter=-: first page"}},
      {"whatis",
       {"whatis(1) sec=8 kind=B comp=- mtime=2020-09-13T12:41:40.000000000Z "
        "pointer=apropos filter=-: search"}},
      {"hi",
       {"hi(1) sec=1 kind=B comp=- mtime=2020-09-13T12:45:00.000000000Z "
        "pointer=hello filter=-: greets"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = run({"lookup", "--long", db, c.name});
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(lines(r.out), c.want);
  }
  // A name listed twice, or a page's own name in its list, is one entry.
  EXPECT_EQ(run({"search", db, "warn*"}).out,
            "warn (3) - error messages\nwarnc (3) - error messages\n");
  EXPECT_EQ(run({"search", "--regex", db, "^(init|systemd|err)$"}).out,
            "err (3) - error messages\n"
            "init (1) - systemd system and service manager\n"
            "systemd (1) - systemd system and service manager\n");
}

TEST_F(manidx_example, language_hierarchies_get_their_own_index) {
  std::string de = out_.file("de.db"), fr = out_.file("fr.db");
  ASSERT_EQ(run({"index", "--lang", "de", tree_.path(), de}).exit_code(), 0);
  ASSERT_EQ(run({"index", "--lang=fr", tree_.path(), fr}).exit_code(), 0);
  testutil::ChildResult r = run({"dump", de});
  EXPECT_EQ(r.out,
            "ls(1) sec=1 kind=A comp=gz mtime=2020-09-13T12:40:00.000000000Z "
            "pointer=- "
            "filter=-: Verzeichnisinhalte auflisten\n");
  r = run({"lookup", "--long", fr, "ls"});
  EXPECT_EQ(r.out,
            "ls(1) sec=1 kind=A comp=- mtime=2020-09-13T12:41:40.000000000Z "
            "pointer=- "
            "filter=-: lister le contenu\n");
}

TEST_F(manidx_example, delete_removes_one_entry_by_its_stored_name) {
  index();
  struct stat before, after;
  ASSERT_EQ(stat(db_.c_str(), &before), 0);
  testutil::ChildResult r = run({"delete", db_, "FOO", "1"});
  EXPECT_EQ(r.exit_code(), 1) << r.describe();
  EXPECT_EQ(r.err, kPrefix + "no entry FOO(1) in " + db_ + "\n");
  // Nothing deleted, nothing published: the same file, and no DB.new.
  ASSERT_EQ(stat(db_.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(exists(db_ + ".new"));

  r = run({"delete", db_, "foo", "1"});
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  // Published in one step: a new file in DB's place.
  ASSERT_EQ(stat(db_.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_FALSE(exists(db_ + ".new"));
  EXPECT_EQ(sorted_lines(run({"lookup", "--long", db_, "foo"}).out),
            (std::vector<std::string>{kFooAll3, kFooUpper1}));

  r = run({"delete", db_, "foo", "1"});
  EXPECT_EQ(r.exit_code(), 1) << r.describe();

  ASSERT_EQ(run({"delete", db_, "ls", "1"}).exit_code(), 0);
  EXPECT_EQ(run({"lookup", db_, "ls"}).exit_code(), 1);
  EXPECT_EQ(lines(run({"dump", db_}).out),
            (std::vector<std::string>{kFooAll3, kFooUpper1, kFprintf3, kList,
                                      kPrintf1, kPrintf3, kSsl}));
}

// An index of another format, written with GDBM directly.
void write_gdbm(const std::string& path,
                const std::vector<std::pair<std::string, std::string>>& kv) {
  GDBM_FILE f = gdbm_open(path.c_str(), 0, GDBM_NEWDB, 0644, nullptr);
  ASSERT_NE(f, nullptr);
  for (const auto& [k, v] : kv) {
    datum key = {const_cast<char*>(k.c_str()), static_cast<int>(k.size() + 1)};
    datum val = {const_cast<char*>(v.c_str()), static_cast<int>(v.size() + 1)};
    ASSERT_EQ(gdbm_store(f, key, val, GDBM_REPLACE), 0);
  }
  gdbm_close(f);
}

TEST_F(manidx_example,
       bad_input_gives_a_message_by_cause_and_a_failure_status) {
  std::string text = out_.file("text.db"), old = out_.file("old.db"),
              unstamped = out_.file("unstamped.db"), empty = out_.file("empty"),
              note = out_.file("note.txt");
  testutil::write_file(text, std::string(5000, 'x'));
  // Too short for GDBM's header: each command calls it what it is.
  testutil::write_file(note, "hello\n");
  write_gdbm(old, {{"$version$", "2.4.0"}});
  write_gdbm(unstamped, {{"ls", "-\t1\t1\t0\t0\tA\t-\t-\t-\t"}});
  tree_fixture::make_dirs(empty);
  index();

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // after the program name
  };
  const Case cases[] = {
      {{"index", out_.file("missing"), out_.file("x.db")},
       1,
       "cannot read manual tree " + out_.file("missing") +
           ": No such file or directory"},
      {{"index", empty, out_.file("x.db")},
       1,
       "no section directories (man*) in " + empty},
      {{"index", "--lang", "it", tree_.path(), out_.file("x.db")},
       1,
       "cannot read manual tree " + tree_.path() +
           "/it: No such file or directory"},
      {{"index", tree_.path(), out_.file("no/such/dir.db")},
       1,
       "cannot create index " + out_.file("no/such/dir.db") +
           ": No such file or directory"},
      {{"index", tree_.path(), text},
       1,
       text + " is not an index file; use --force to replace it"},
      {{"index", tree_.path(), unstamped},
       1,
       unstamped + " is a GDBM file without an index's version stamp; use "
                   "--force to replace it"},
      {{"index", tree_.path(), empty},
       1,
       empty + " is not a regular file; use --force to replace it"},
      {{"index", "--jobs", "0", tree_.path(), out_.file("x.db")},
       2,
       "--jobs needs a number from 1 to 1024, not 0\nusage: " + kProgram +
           " index [--lang LANG] [--jobs N] [--force] TREE DB\nTry '" +
           kProgram + " index --help' for more."},
      {{"lookup", out_.file("missing.db"), "ls"},
       1,
       "cannot open index " + out_.file("missing.db") +
           ": No such file or directory"},
      {{"dump", empty}, 1, empty + " is not an index file"},
      {{"dump", text}, 1, text + " is not an index file"},
      {{"lookup", note, "ls"}, 1, note + " is not an index file"},
      {{"index", tree_.path(), note},
       1,
       note + " is not an index file; use --force to replace it"},
      {{"lookup", old, "ls"},
       1,
       old + " is an index of version 2.4.0, not 2.5.0; rebuild it with: " +
           kProgram + " index TREE " + old},
      {{"search", unstamped, "*"},
       1,
       unstamped + " has no version stamp: not an index of version 2.5.0"},
      {{"delete", old, "ls", "1"},
       1,
       old + " is an index of version 2.4.0, not 2.5.0; rebuild it with: " +
           kProgram + " index TREE " + old},
      // A usage error, as the library's own check makes it.
      {{"search", "--regex", db_, "a(b"},
       2,
       "invalid regular expression a(b: Unmatched ( or \\("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testutil::ChildResult r = run(c.args);
    EXPECT_EQ(r.exit_code(), c.status) << r.describe();
    EXPECT_EQ(r.err, kPrefix + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists(out_.file("x.db")));
  EXPECT_FALSE(exists(out_.file("x.db.new")));
  EXPECT_EQ(testutil::read_file(text), std::string(5000, 'x'));

  // --force replaces what is no index.
  testutil::ChildResult r = run({"index", "--force", tree_.path(), text});
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(run({"lookup", text, "ls"}).out, kLsShort + "\n");
}

// Why an index does not open, said by cause: GDBM's own code where it has
// one, errno where the file system refused.
TEST_F(manidx_example, open_failures_are_worded_by_cause) {
  index();
  ASSERT_EQ(chmod(out_.path().c_str(), 0755), 0);
  const std::string hint = "; rebuild it with: " + kProgram + " index TREE ";
  std::string cut = out_.file("cut.db");
  std::string full = testutil::read_file(db_);
  testutil::write_file(cut, full.substr(0, full.size() / 2));
  testutil::ChildResult r = run({"lookup", cut, "ls"});
  EXPECT_EQ(r.exit_code(), 1) << r.describe();
  EXPECT_EQ(r.err, kPrefix + cut +
                       " is truncated or damaged (Malformed database file "
                       "header)" +
                       hint + cut + "\n");

  // The same index as another architecture writes it: GDBM's magic number
  // in the other byte order, or the variant of 32-bit offsets.
  uint32_t own;
  memcpy(&own, full.data(), sizeof own);
  const struct {
    const char* name;
    uint32_t magic;
    const char* why;
  } foreign[] = {
      {"swapped.db", __builtin_bswap32(own),
       " was made on a machine of the other byte order"},
      {"offsets32.db", 0x13579acdu,
       " was made on a machine with another file offset size"},
  };
  for (const auto& f : foreign) {
    SCOPED_TRACE(f.name);
    std::string data = full;
    memcpy(&data[0], &f.magic, sizeof f.magic);
    std::string path = out_.file(f.name);
    testutil::write_file(path, data);
    r = run({"lookup", path, "ls"});
    EXPECT_EQ(r.exit_code(), 1) << r.describe();
    EXPECT_EQ(r.err, kPrefix + path + f.why + hint + path + "\n");
  }

  // Another program writing the index holds its lock.
  GDBM_FILE writer = gdbm_open(db_.c_str(), 0, GDBM_WRITER, 0644, nullptr);
  ASSERT_NE(writer, nullptr);
  r = run({"lookup", db_, "ls"});
  gdbm_close(writer);
  EXPECT_EQ(r.exit_code(), 1) << r.describe();
  EXPECT_EQ(r.err,
            kPrefix + db_ + " is locked by another program; try again later\n");

  // Root reads any file; nobody cannot read one of mode 000.
  ASSERT_EQ(chmod(db_.c_str(), 0), 0);
  r = testutil::run_in_child([&] {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(126);
    testutil::exec_target(MANIDX_EXAMPLE, {kProgram, "lookup", db_, "ls"});
    _exit(127);
  });
  chmod(db_.c_str(), 0644);
  EXPECT_EQ(r.exit_code(), 1) << r.describe();
  EXPECT_EQ(r.err,
            kPrefix + "cannot open index " + db_ + ": Permission denied\n");
}

TEST_F(manidx_example, control_characters_of_an_index_show_escaped) {
  std::string db = out_.file("odd.db");
  write_gdbm(db,
             {{"$version$", "2.5.0"},
              {"two\nlines", "-\t1\t1\t5\t7\tA\t-\t-\t-\tsay \x1b[31mred"}});
  testutil::ChildResult r = run({"dump", db});
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out,
            "two\\x0alines(1) sec=1 kind=A comp=- "
            "mtime=1970-01-01T00:00:05.000000007Z "
            "pointer=- filter=-: say \\x1b[31mred\n");
}

TEST_F(manidx_example, usage_errors_print_the_usage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;    // the first line, "" for none
    std::string usage;  // the usage line that follows
  };
  const std::string program = "usage: " + kProgram + " COMMAND";
  const std::string lookup = "usage: " + kProgram + " lookup ";
  const Case cases[] = {
      {{}, "", program},
      {{"frobnicate"}, kPrefix + "unknown command frobnicate", program},
      {{"lookup", "db"}, kPrefix + "missing argument", lookup},
      {{"lookup", "db", "a", "b", "c"}, kPrefix + "too many arguments", lookup},
      {{"search", "--bogus", "db", "x"},
       kPrefix + "unknown option --bogus",
       "usage: " + kProgram + " search "},
      {{"search", "db", "x", "--section"},
       kPrefix + "option --section needs a value",
       "usage: " + kProgram + " search "},
      {{"index", "--exact", "a", "b"},
       kPrefix + "unknown option --exact",
       "usage: " + kProgram + " index "},
      {{"dump", "-x", "db"},
       kPrefix + "unknown option -x",
       "usage: " + kProgram + " dump "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testutil::ChildResult r = run(c.args);
    EXPECT_EQ(r.exit_code(), 2) << r.describe();
    EXPECT_EQ(r.out, "");
    std::string want = c.err.empty() ? c.usage : c.err + "\n" + c.usage;
    EXPECT_EQ(r.err.rfind(want, 0), 0u) << r.err;
  }

  // Started by its path, it still calls itself by its name.
  testutil::ChildResult r = testutil::run_in_child([&] {
    testutil::exec_target(MANIDX_EXAMPLE, {MANIDX_EXAMPLE, "lookup"});
    _exit(127);
  });
  EXPECT_EQ(r.exit_code(), 2) << r.describe();
  EXPECT_EQ(r.err, kPrefix + "missing argument\nusage: " + kProgram +
                       " lookup [--exact] [--match-case] [--long] DB NAME "
                       "[SECTION]\nTry '" + kProgram +
                       " lookup --help' for more.\n");
}

// --help for the program and for each command, on standard output with
// status 0, naming the options and the exit statuses.
TEST_F(manidx_example, help_and_version) {
  testutil::ChildResult r = run({"--help"});
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.out.rfind("usage: " + kProgram + " COMMAND", 0), 0u);
  for (const char* command :
       {"index", "lookup", "search", "delete", "dump", "demo"}) {
    EXPECT_NE(r.out.find(std::string("\n  ") + command + " "),
              std::string::npos)
        << command;
  }
  EXPECT_NE(r.out.find(indextool::kExitStatusText), std::string::npos);
  EXPECT_EQ(run({"-h"}).out, r.out);

  const std::pair<const char*, std::vector<const char*>> commands[] = {
      {"index", {"--lang", "--jobs", "--force"}},
      {"lookup", {"--exact", "--match-case", "--long"}},
      {"search",
       {"--regex", "--descriptions", "--section", "--match-case", "--long"}},
      {"delete", {}},
      {"dump", {}},
      {"demo", {"--interactive", "--jobs"}},
  };
  for (const auto& [command, options] : commands) {
    SCOPED_TRACE(command);
    for (const char* help : {"--help", "-h"}) {
      r = run({command, help});
      EXPECT_EQ(r.exit_code(), 0) << r.describe();
      EXPECT_EQ(r.out.rfind("usage: " + kProgram + " " + command + " ", 0), 0u)
          << r.out;
      for (const char* o : options) {
        EXPECT_NE(r.out.find(std::string("  ") + o + " "), std::string::npos)
            << o;
      }
      EXPECT_NE(r.out.find(indextool::kExitStatusText), std::string::npos);
    }
  }
  r = run({"--version"});
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.out.rfind(kProgram + " ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("(index format 2.5.0)\n"), std::string::npos) << r.out;
}

// The manual page documents every command, option and exit status that
// --help shows, and passes mandoc's lint.
TEST_F(manidx_example, manual_page_documents_every_command_option_and_status) {
  std::string page = testutil::read_file(MANIDX_EXAMPLE_PAGE);
  ASSERT_NE(page, "");
  std::string help = run({"--help"}).out;
  for (const char* command :
       {"index", "lookup", "search", "delete", "dump", "demo"}) {
    EXPECT_NE(page.find(std::string(".Cm ") + command + "\n"),
              std::string::npos)
        << command;
    help += run({command, "--help"}).out;
  }
  std::regex option("--([a-z-]+)");
  std::set<std::string> options;
  for (std::sregex_iterator it(help.begin(), help.end(), option), end;
       it != end; ++it) {
    options.insert((*it)[1]);
  }
  EXPECT_GT(options.size(), 10u);
  for (std::string o : options) {
    std::string escaped;
    for (char c : o)
      escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(page.find("Fl \\-" + escaped), std::string::npos) << "--" << o;
  }
  for (int status = 0; status <= 4; ++status) {
    EXPECT_NE(page.find(".It " + std::to_string(status) + "\n"),
              std::string::npos)
        << status;
  }
  // At warning level, as the man_lint test does: the style level looks up
  // every cross-reference in the machine's manual tree, where the library's
  // own pages are not installed.
  testutil::ShellResult lint = testutil::run_shell(
      "command -v mandoc >/dev/null || exit 77; mandoc "
      "-Tlint -Wwarning '" MANIDX_EXAMPLE_PAGE "' 2>&1");
  if (WIFEXITED(lint.status) && WEXITSTATUS(lint.status) == 77) {
    GTEST_SKIP() << "mandoc is not installed";
  }
  EXPECT_EQ(lint.out, "");
  EXPECT_TRUE(WIFEXITED(lint.status) && WEXITSTATUS(lint.status) == 0);
}

// The "index directory: PATH (" line of the demo's output.
std::string index_dir_of(const std::string& out) {
  const std::string tag = "index directory: ";
  std::size_t at = out.find(tag);
  if (at == std::string::npos) return "";
  at += tag.size();
  return out.substr(at, out.find(" (", at) - at);
}

TEST_F(manidx_example, demo_indexes_every_hierarchy_and_removes_its_directory) {
  testutil::TempDir tmp("example-tmp");
  testutil::ChildResult r = run({"demo", tree_.path()}, tmp.path());
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  std::string dir = index_dir_of(r.out);
  EXPECT_EQ(dir.rfind(tmp.path() + "/manidx-demo-", 0), 0u) << r.out;
  EXPECT_FALSE(exists(dir));
  EXPECT_NE(r.out.find("\nindexed C: 8 pages, 1 further name, 6 page keys, "),
            std::string::npos);
  EXPECT_NE(r.out.find("\nindexed de: 1 page, 1 page key, "),
            std::string::npos);
  EXPECT_NE(r.out.find("\nindexed fr: 1 page, 1 page key, "),
            std::string::npos);
  EXPECT_NE(r.out.find("\ntotal: 10 pages in 3 hierarchies, "),
            std::string::npos);
  EXPECT_NE(r.out.find("\n$ lookup printf\n" + kPrintf1Short + "\n" +
                       kPrintf3Short + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("\n$ lookup --exact --long printf 1\n" + kPrintf1 + "\n"),
      std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n$ search 'ls*'\n" + kLsShort + "\n"),
            std::string::npos);
  EXPECT_EQ(r.err, "");
}

// The demo in interactive mode, with pipes on both ends.
class Interactive {
 public:
  // Standard error goes to the file tmpdir/stderr.
  Interactive(const std::string& tree, const std::string& tmpdir)
      : err_path_(tmpdir + "/stderr") {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[0]);
      close(in[1]);
      close(out[0]);
      close(out[1]);
      int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      setenv("TMPDIR", tmpdir.c_str(), 1);
      testutil::exec_target(MANIDX_EXAMPLE,
                            {kProgram, "demo", "--interactive", tree});
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Interactive() {
    if (to_ >= 0) close(to_);
    close(from_);
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Everything up to and with the next prompt; "" on end of file or after
  // 30 seconds.
  std::string until_prompt() {
    std::string got;
    while (got.size() < 2 || got.compare(got.size() - 2, 2, "> ") != 0) {
      struct pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) return "";
      char c;
      if (read(from_, &c, 1) != 1) return "";
      got += c;
    }
    output_ += got;
    return got;
  }
  void send(const std::string& text) {
    ASSERT_EQ(write(to_, text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    close(to_);
    to_ = -1;
  }
  int wait() {
    int status = testutil::wait_child(pid_, 60, "the interactive demo");
    reaped_ = true;
    return status;
  }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }
  std::string errors() const {
    return testutil::target_stderr(testutil::read_file(err_path_));
  }

 private:
  std::string err_path_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST_F(manidx_example, interactive_demo_answers_queries_until_end_of_input) {
  testutil::TempDir tmp("example-tmp");
  Interactive demo(tree_.path(), tmp.path());
  ASSERT_NE(demo.until_prompt(), "");
  std::string dir = index_dir_of(demo.output());
  ASSERT_TRUE(exists(dir + "/index.db")) << demo.output();
  const std::pair<const char*, std::string> queries[] = {
      {"printf 3\n", kPrintf3Short + "\n"},
      {"  ls  \n", kLsShort + "\n"},
      {"l*\n", kListShort + "\n" + kLsShort + "\n"},
      {"/^pr\n", kPrintf1Short + "\n" + kPrintf3Short + "\n"},
      {"?director*\n", kListShort + "\n" + kLsShort + "\n"},
      {"nosuch\n", "  (nothing found)\n"},
      {"/a(\n", ""},  // reported on standard error, and the session goes on
  };
  for (const auto& [query, answer] : queries) {
    SCOPED_TRACE(query);
    demo.send(query);
    EXPECT_EQ(demo.until_prompt(), answer + "> ");
  }
  demo.close_input();
  int status = demo.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(exists(dir));
  EXPECT_EQ(demo.errors(),
            kPrefix + "invalid regular expression a(: Unmatched ( or \\(\n");
}

TEST_F(manidx_example, fatal_signals_remove_the_demo_directory) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    testutil::TempDir tmp("example-tmp");
    Interactive demo(tree_.path(), tmp.path());
    ASSERT_NE(demo.until_prompt(), "");
    std::string dir = index_dir_of(demo.output());
    ASSERT_TRUE(exists(dir + "/index.db")) << demo.output();
    ASSERT_TRUE(exists(dir + "/de.db"));
    ASSERT_EQ(kill(demo.pid(), sig), 0);
    int status = demo.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_FALSE(exists(dir));
  }
}

}  // namespace

// A tree of awkward pages, one per case, indexed by nobody so that a page
// of mode 000 cannot be read: each page that cannot be read is named, the
// count follows, and the status says the index was written without them.
TEST_F(manidx_example, index_names_each_page_it_cannot_read_and_counts_them) {
  testutil::TempDir dir("example-awkward");
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string t = dir.file("tree");
  using tree_fixture::page;
  page(t, "man1/ok.1", tree_fixture::source("ok", "fine"), 1600000000);
  page(t, "man1/secret.1", tree_fixture::source("secret", "hidden"),
       1600000000);
  ASSERT_EQ(chmod((t + "/man1/secret.1").c_str(), 0), 0);
  page(t, "man1/zeros.1", std::string(8192, '\0'), 1600000000);
  page(t, "man1/huge.1",
       tree_fixture::source("huge", "big page") + std::string(4 << 20, 'x') +
           "\n",
       1600000000);
  // Outside the hierarchy: a page of its own name, read through the link.
  page(t, "../elsewhere/real.1", tree_fixture::source("real", "alternative"),
       1600000000);
  tree_fixture::link(t, "man1/alt.1", "../../elsewhere/real.1", 1600000100);
  // Links that lead nowhere: each named, then counted with what is no page.
  tree_fixture::link(t, "man1/gone.1", "removed.1", 1600000100);
  tree_fixture::link(t, "man1/away.1.gz", "../man8/uninstalled.8.gz",
                     1600000100);
  page(t, "man1/README", "no page", 1600000000);
  const std::string db = dir.file("index.db");
  testutil::ChildResult r = testutil::run_in_child([&] {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(126);
    testutil::exec_target(MANIDX_EXAMPLE, {kProgram, "index", t, db});
    _exit(127);
  });
  EXPECT_EQ(r.exit_code(), indextool::kUnreadablePages) << r.describe();
  EXPECT_EQ(r.err,
            kPrefix + "cannot read " + t +
                "/man1/secret.1: Permission denied\n" + kPrefix + t +
                "/man1/away.1.gz: dangling link to ../man8/uninstalled.8.gz\n" +
                kPrefix + t + "/man1/gone.1: dangling link to removed.1\n" +
                kPrefix +
                "1 page could not be read: indexed without "
                "description\n");
  EXPECT_NE(r.out.find(" (3 other files skipped)\n"), std::string::npos)
      << r.out;
  r = run({"dump", db});
  EXPECT_EQ(sorted_lines(r.out),
            (std::vector<std::string>{
                "alt(1) sec=1 kind=A comp=- mtime=2020-09-13T12:28:20."
                "000000000Z pointer=- filter=-: alternative",
                "huge(1) sec=1 kind=A comp=- mtime=2020-09-13T12:26:40."
                "000000000Z pointer=- filter=-: big page",
                "ok(1) sec=1 kind=A comp=- mtime=2020-09-13T12:26:40."
                "000000000Z pointer=- filter=-: fine",
                // The name that page lists, which only the link leads to.
                "real(1) sec=1 kind=C comp=- mtime=2020-09-13T12:28:20."
                "000000000Z pointer=alt filter=-: alternative",
                "secret(1) sec=1 kind=A comp=- mtime=2020-09-13T12:26:40."
                "000000000Z pointer=- filter=-:",
                "zeros(1) sec=1 kind=A comp=- mtime=2020-09-13T12:26:40."
                "000000000Z pointer=- filter=-:",
            }));
}

// Every compression of the trees of the common distributions, made with
// their own tools.
TEST_F(manidx_example, index_reads_pages_of_every_compression) {
  testutil::TempDir dir("example-comp");
  const std::string t = dir.file("tree");
  const std::pair<const char*, const char*> kinds[] = {
      {"", ""},
      {"gz", "gzip -n"},
      {"bz2", "bzip2"},
      {"xz", "xz"},
      {"lzma", "xz --format=lzma"},
      {"zst", "zstd -q"},
  };
  std::vector<std::string> want;
  for (const auto& [ext, tool] : kinds) {
    std::string name = std::string("c") + (*ext ? ext : "plain");
    std::string plain = t + "/man1/" + name + ".1";
    tree_fixture::page(t, "man1/" + name + ".1",
                       tree_fixture::source(name, "packed with " + name), 1);
    if (*ext) {
      std::string cmd = std::string(tool) + " -c '" + plain + "' > '" + plain +
                        "." + ext + "' && rm '" + plain + "'";
      ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    }
    want.push_back(name + " (1) - packed with " + name);
  }
  std::string db = dir.file("index.db");
  testutil::ChildResult r = run({"index", t, db});
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  std::sort(want.begin(), want.end());
  EXPECT_EQ(lines(run({"search", db, "c*"}).out), want);

  // libarchive is opened only where a page needs it: a lookup or a search
  // loads neither it nor what it pulls in, while indexing the tree above
  // (which has pages only libarchive reads) does.
  auto loaded_objects = [&](const std::vector<std::string>& args) {
    testutil::ChildResult r = testutil::run_in_child([&] {
      setenv("LD_DEBUG", "files", 1);
      unsetenv("MAN_DEBUG");
      std::vector<std::string> argv = {kProgram};
      argv.insert(argv.end(), args.begin(), args.end());
      testutil::exec_target(MANIDX_EXAMPLE, argv);
      _exit(127);
    });
    EXPECT_NE(r.exit_code(), 127) << r.describe();
    return r.err;
  };
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"lookup", db, "cxz"},
        std::vector<std::string>{"search", "--descriptions", db, "packed*"}}) {
    std::string err = loaded_objects(args);
    EXPECT_EQ(err.find("libarchive"), std::string::npos) << args[0] << err;
    EXPECT_EQ(err.find("libicu"), std::string::npos) << args[0] << err;
  }
  EXPECT_NE(loaded_objects({"index", t, dir.file("again.db")}).find(
                "libarchive"),
            std::string::npos);
}

namespace {

// Rebuilds over an existing index: the index of a small tree (old) stands
// in DB, and index runs on a larger tree (new) over it.  Whatever stops a
// run, DB holds either old's bytes or, after a run that finished, the new
// index; never anything in between.
class manidx_example_rebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    const std::string old_tree = dir_.file("old"), new_tree = dir_.file("new");
    for (int i = 0; i < kPages; ++i) {
      std::string n = "page" + std::to_string(i);
      std::string sec = std::to_string(1 + i % 8);
      std::string rel = "man" + sec + "/" + n + "." + sec;
      tree_fixture::page(new_tree, rel, tree_fixture::source(n, "new " + n),
                         1600000000 + i);
      if (i < 50) {
        tree_fixture::page(old_tree, rel, tree_fixture::source(n, "old " + n),
                           1500000000 + i);
      }
    }
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    db_ = dir_.file("index.db");
    testutil::ChildResult r = run({"index", old_tree, db_});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    old_bytes_ = testutil::read_file(db_);
    old_dump_ = run({"dump", db_}).out;
    ASSERT_EQ(lines(old_dump_).size(), 50u);
  }

  // DB is still the old index, answering lookups as before, and no
  // DB.new is left.
  void expect_old_index(bool new_file_gone = true) {
    EXPECT_TRUE(testutil::read_file(db_) == old_bytes_) << "DB changed";
    EXPECT_EQ(run({"dump", db_}).out, old_dump_);
    EXPECT_EQ(run({"lookup", db_, "page7"}).out, "page7 (8) - old page7\n");
    if (new_file_gone) {
      EXPECT_FALSE(exists(db_ + ".new"));
    }
  }

  std::vector<std::string> index_new() {
    return {kProgram, "index", dir_.file("new"), db_};
  }

  static constexpr int kPages = 2000;
  testutil::TempDir dir_{"example-rebuild"};
  std::string db_, old_bytes_, old_dump_;
};

// Wait for the child pid until seconds have passed; then kill it and
// return false (the test has then failed, saying so).
bool wait_for(pid_t pid, int* status, int seconds) {
  *status = testutil::wait_child(pid, seconds, "the index command");
  return *status != -1;
}

// Runs ended by a signal at chosen points: once the new file is claimed,
// after the first page, half way, after the last page (before the rename)
// and after the rename.  The indexer runs in a forked child, which sends
// itself the signal from the indexer's progress callback.
TEST_F(manidx_example_rebuild, a_killed_index_leaves_the_old_index_as_it_was) {
  constexpr std::size_t kCommitted = static_cast<std::size_t>(-1);
  const std::size_t points[] = {0, 1, kPages / 2, kPages, kCommitted};
  int killed = 0;
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    for (std::size_t point : points) {
      SCOPED_TRACE(std::string(strsignal(sig)) + " at " +
                   (point == kCommitted ? std::string("the end")
                                        : "page " + std::to_string(point)));
      testutil::ChildResult r = testutil::run_in_child([&] {
        indextool::IndexOptions opts;
        opts.on_progress = [&](std::size_t pages) {
          if (pages == point) raise(sig);
        };
        indextool::IndexSummary s =
            indextool::index_hierarchy(dir_.file("new"), "", db_, opts);
        if (point == kCommitted && s.replaced) raise(sig);
        _exit(0);  // not reached
      });
      ASSERT_TRUE(r.signaled() && r.term_signal() == sig) << r.describe();
      if (point == kCommitted) {
        // Killed after the rename: the new index is complete.
        EXPECT_EQ(lines(run({"dump", db_}).out).size(),
                  static_cast<std::size_t>(kPages));
        EXPECT_FALSE(exists(db_ + ".new"));
        testutil::write_file(db_, old_bytes_);
        continue;
      }
      ++killed;
      // Only SIGKILL, which nothing can catch, may leave DB.new behind.
      expect_old_index(sig != SIGKILL);
    }
  }
  EXPECT_GT(killed, 0);
  // A stale DB.new from a killed run is no obstacle and is gone after the
  // next run.
  testutil::write_file(db_ + ".new", "left by a killed run");
  testutil::ChildResult r = run({"index", dir_.file("new"), db_});
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_FALSE(exists(db_ + ".new"));
  EXPECT_EQ(run({"lookup", db_, "page7"}).out, "page7 (8) - new page7\n");
}

TEST_F(manidx_example_rebuild, a_run_meeting_another_at_work_leaves_its_file) {
  // Another run holds the index's writer lock (the library's flock on
  // DB.lock) and builds DB.new: this one must give up and, at its exit,
  // leave that run's file alone.
  const std::string other = db_ + ".new";
  testutil::write_file(other, "being written by another run");
  int fd = open((db_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  testutil::ChildResult r = run({"index", dir_.file("new"), db_});
  EXPECT_EQ(r.exit_code(), indextool::kFailure) << r.describe();
  EXPECT_EQ(r.err, kPrefix + db_ +
                       " is being written by another run; try again later\n");
  EXPECT_EQ(testutil::read_file(other), "being written by another run");
  close(fd);
  expect_old_index(false);
}

TEST_F(manidx_example_rebuild,
       an_unreadable_section_directory_keeps_the_old_index) {
  const std::string man3 = dir_.file("new/man3");
  ASSERT_EQ(chmod(man3.c_str(), 0), 0);
  // nobody may replace the index (a writer needs write permission on it).
  ASSERT_EQ(chmod(db_.c_str(), 0666), 0);
  testutil::ChildResult r = testutil::run_in_child([&] {
    // Root reads any directory; nobody cannot.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(126);
    testutil::exec_target(MANIDX_EXAMPLE, index_new());
    _exit(127);
  });
  chmod(man3.c_str(), 0755);
  EXPECT_EQ(r.exit_code(), indextool::kUnreadableDirs) << r.describe();
  EXPECT_EQ(r.err, kPrefix + "cannot read directory " + man3 +
                       ": Permission denied\n" + kPrefix +
                       "1 directory could not be read: " + db_ +
                       " left as it was\n");
  // Read, not indexed: the summary does not claim a new index.
  EXPECT_EQ(r.out.rfind("read " + dir_.file("new") + ": ", 0), 0u) << r.out;
  expect_old_index();
}

TEST_F(manidx_example_rebuild, too_few_descriptors_keep_the_old_index) {
  for (rlim_t limit : {4, 5, 6}) {
    SCOPED_TRACE("ulimit -n " + std::to_string(limit));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own once threads
    // start (it probes memory through a pipe) and ends the process when it
    // gets none; only the run that fails before any thread says something.
    if (limit > 4) {
      printf("skipped under the sanitizers: ulimit -n %u\n",
             static_cast<unsigned>(limit));
      continue;
    }
#endif
    testutil::ChildResult r = testutil::run_in_child([&] {
      // Only the standard descriptors, as in a shell.
      close_range(3, ~0U, 0);
      struct rlimit rl = {limit, limit};
      if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(126);
      testutil::exec_target(MANIDX_EXAMPLE, index_new());
      _exit(127);
    });
    EXPECT_TRUE(r.exit_code() == indextool::kFailure ||
                r.exit_code() == indextool::kUnreadableDirs)
        << r.describe();
    EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << r.err;
    expect_old_index();
  }
}

TEST_F(manidx_example_rebuild, a_full_file_system_keeps_the_old_index) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testutil::MountNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no mount namespace: " << ns.error();
  const std::string mnt = dir_.file("small");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  // Room for the old index and not for the new one.
  std::size_t room = old_bytes_.size() + 64 * 1024;
  ASSERT_EQ(ns.run_command({"mount", "-t", "tmpfs", "-o",
                            "size=" + std::to_string(room), "tmpfs", mnt}),
            0);
  const std::string db = mnt + "/index.db", tree = dir_.file("new");
  int status = ns.run([&] {
    testutil::write_file(db, old_bytes_);
    pid_t pid = fork();
    if (pid == 0) {
      int err = open((mnt + "/../full.err").c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      testutil::exec_target(MANIDX_EXAMPLE, {kProgram, "index", tree, db});
      _exit(127);
    }
    int st = testutil::wait_child(pid, 60, "index on a full file system");
    if (!WIFEXITED(st)) return 100 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    if (WEXITSTATUS(st) == 0) return 99;
    struct stat s;
    if (lstat((db + ".new").c_str(), &s) == 0) return 98;
    if (testutil::read_file(db) != old_bytes_) return 97;
    return WEXITSTATUS(st);
  });
  std::string err = testutil::read_file(dir_.file("full.err"));
  EXPECT_TRUE(status == indextool::kFailure || status == 2)
      << "status " << status << ": " << err;
  // The message is GDBM's own where its write fails ("gdbm fatal: ..."),
  // ours where the final sync does.
  EXPECT_NE(err, "");
}

// Demos ended at chosen points of their output: by the reader going away
// after line k (demo | head -k), or by a signal once line k has come.  The
// demo flushes after each step, so each k is a later point of the run.
TEST_F(manidx_example, demo_leaves_no_directory_whenever_it_ends) {
  testutil::TempDir tmp("example-tmp");
  testutil::ChildResult full = run({"demo", tree_.path()}, tmp.path());
  ASSERT_EQ(full.exit_code(), 0) << full.describe();
  const std::size_t n = lines(full.out).size();
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (std::size_t k = 1; k <= n; ++k) {
    for (int how = 0; how < 2; ++how) {
      SCOPED_TRACE("line " + std::to_string(k) +
                   (how == 0 ? ", reader gone" : ", signal"));
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      pid_t pid = fork();
      if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 2);
        setenv("TMPDIR", tmp.path().c_str(), 1);
        testutil::exec_target(MANIDX_EXAMPLE, {kProgram, "demo", tree_.path()});
        _exit(127);
      }
      close(out[1]);
      std::size_t seen = 0;
      char c;
      while (seen < k && read(out[0], &c, 1) == 1) {
        if (c == '\n') ++seen;
      }
      if (how == 1) kill(pid, signals[k % 3]);
      close(out[0]);
      int status;
      ASSERT_TRUE(wait_for(pid, &status, 30)) << "hangs";
      if (how == 0) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(tmp.path())) {
        left.push_back(e.path());
      }
      EXPECT_EQ(left, std::vector<std::string>{}) << status;
    }
  }
}

}  // namespace

namespace {

// Run a shell command; its output, and whether it succeeded.
bool shell(const std::string& cmd, std::string* out = nullptr) {
  testutil::ShellResult r = testutil::run_shell(cmd);
  if (out != nullptr) *out = std::move(r.out);
  return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// The manual pages of Debian's packages, unpacked under root/ of dir.  The
// .deb files are fetched with apt-get download into a cache that later runs
// reuse ($XDG_CACHE_HOME or ~/.cache, manutil/debs), so that a run reads the
// same pages as the one before it and costs no download; false with *log
// set when a package cannot be fetched.
bool unpack_packages(const std::vector<std::string>& packages,
                     const std::string& dir, std::string* log) {
  const char* xdg = getenv("XDG_CACHE_HOME");
  const char* home = getenv("HOME");
  const std::string cache =
      (xdg && *xdg ? std::string(xdg)
                   : std::string(home && *home ? home : "/tmp") + "/.cache") +
      "/manutil/debs";
  // apt's download user writes into the cache; the tests that run at once
  // fetch one after the other, under a lock.
  std::string fetch = "mkdir -p '" + cache + "' && exec 9>'" + cache +
                      "/.lock' && flock 9 && cd '" + cache +
                      "' && chmod 777 . && ";
  for (const std::string& p : packages) {
    fetch += "{ ls " + p +
             "_*.deb >/dev/null 2>&1 || timeout 180 apt-get download " + p +
             "; } && ";
  }
  if (!shell(fetch + "true 2>&1", log)) return false;
  std::string extract = "cd '" + cache + "' && ";
  for (const std::string& p : packages) {
    extract += "for f in " + p + "_*.deb; do dpkg-deb -x \"$f\" '" + dir +
               "/root' || exit 1; done && ";
  }
  if (!shell(extract + "true 2>&1", log)) {
    ADD_FAILURE() << "cannot unpack the packages: " << *log;
    return false;
  }
  return true;
}

// The words of a description, letters and digits only: mandoc's output
// drops or spaces out punctuation ("sysctl 8" for "sysctl(8)"), turns
// quotes and dashes into other characters, keeps no-break spaces, and
// prints "?" for each byte of a character that a page writes raw (it
// reads pages as ASCII), so any such byte and "?" count as one letter,
// and blanks beside them as none (mandoc keeps the blank before an mdoc
// line's closing "?", which the macros set close).
std::vector<std::string> words_of(std::string s) {
  for (const char* junk : {"\xc2\xa0", "\xe2\x80\x90", "\xe2\x80\x93",
                           "\xe2\x80\x94", "\xe2\x80\x98", "\xe2\x80\x99",
                           "\xe2\x80\x9c", "\xe2\x80\x9d"}) {
    for (std::size_t at; (at = s.find(junk)) != std::string::npos;) {
      s.replace(at, strlen(junk), " ");
    }
  }
  auto wide = [](char c) {
    return static_cast<unsigned char>(c) >= 0x80 || c == '?';
  };
  std::string tight;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool beside = (i > 0 && wide(s[i - 1])) || (i + 1 < s.size() && wide(s[i + 1]));
    if (s[i] == ' ' && beside) continue;
    tight += s[i];
  }
  std::vector<std::string> out;
  std::string w;
  for (unsigned char c : tight) {
    if (c >= 0x80 || c == '?') {
      w += '?';
    } else if (isalnum(c)) {
      w += static_cast<char>(c);
    } else if (!w.empty()) {
      out.push_back(std::move(w));
      w.clear();
    }
  }
  if (!w.empty()) out.push_back(std::move(w));
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The reader on real pages: Debian's manual pages of several languages and
// generators (man-pages in English and translated, BSD mdoc pages, pod2man
// pages and their po4a translations, Tcl's, iproute2's), fetched with
// apt-get download, against mandoc's
// makewhatis as the peer.  Each page file of a hierarchy, as mandoc lists
// it, gets the description mandoc gives, word for word, and every name
// mandoc lists is found by lookup.  In the translated hierarchies, where
// mandoc does not know the headings, every page has a description in
// which no roff is left.
TEST(manidx_example_real_pages, descriptions_and_names_as_mandoc_reads_them) {
  if (!shell("command -v apt-get && command -v dpkg-deb && "
             "command -v makewhatis && command -v mapropos")) {
    GTEST_SKIP() << "needs apt-get, dpkg-deb and mandoc's makewhatis";
  }
  if (testutil::target_command(MANIDX_EXAMPLE, {kProgram}).file !=
      MANIDX_EXAMPLE) {
    GTEST_SKIP() << "13,000 pages under an emulator take too long; the "
                    "native stages compare them";
  }
  testutil::TempDir dir("example-real-pages");
  const std::string d = dir.path();
  std::string log;
  if (!unpack_packages(
          {"manpages", "manpages-fr", "manpages-de", "manpages-es",
           "manpages-ja", "libbsd-dev", "libssl-doc", "freebsd-manpages",
           "tcl8.6-doc", "ranger", "po4a", "iproute2", "manpages-ru"},
          d, &log)) {
    GTEST_SKIP() << "the packages cannot be fetched: " << log;
  }
  const std::string tree = d + "/root/usr/share/man";

  struct Lang {
    const char* lang;
    double share;  // of the files that must read as mandoc reads them
  };
  for (const Lang& l : {Lang{"", 0.999}, Lang{"fr", 0.995}, Lang{"de", 0.995},
                        Lang{"es", 0.995}, Lang{"ja", 0.995}, Lang{"ru", 0.995},
                        Lang{"it", 0.995}}) {
    const std::string lang = l.lang;
    SCOPED_TRACE("hierarchy " + (lang.empty() ? std::string("C") : lang));
    const std::string h = lang.empty() ? tree : tree + "/" + lang;
    const std::string db = d + "/" + (lang.empty() ? "C" : lang) + ".db";
    std::vector<std::string> args = {"index", tree, db};
    if (!lang.empty()) args = {"index", "--lang", lang, tree, db};
    testutil::ChildResult r = run(args);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    r = run({"dump", db});
    ASSERT_EQ(r.exit_code(), 0) << r.describe();

    // Our entries: the description of each page file, and every key.
    std::map<std::string, std::string> ours;  // file, description
    std::set<std::string> keys;
    std::size_t files = 0, described = 0;
    std::vector<std::string> leftovers;
    for (const std::string& line : lines(r.out)) {
      // name(ext) sec=S kind=K comp=C mtime=M pointer=P filter=F: text
      // (split by hand: a regular expression per line is slow under the
      // sanitizers)
      std::size_t sec = line.find(") sec="), open = line.rfind('(', sec);
      std::size_t kind = line.find(" kind=", sec);
      std::size_t comp = line.find(" comp=", kind);
      std::size_t mtime = line.find(" mtime=", comp);
      std::size_t colon = line.find(':', line.find(" filter=", mtime));
      ASSERT_TRUE(open != std::string::npos && mtime != std::string::npos &&
                  colon != std::string::npos)
          << line;
      std::string name = line.substr(0, open);
      keys.insert(lower(name));
      if (line.compare(kind + 6, 1, "C") == 0) continue;
      std::string ext = line.substr(open + 1, sec - open - 1);
      std::string section = line.substr(sec + 6, kind - sec - 6);
      std::string c = line.substr(comp + 6, mtime - comp - 6);
      std::string text = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
      ours[h + "/man" + section + "/" + name + "." + ext +
           (c == "-" ? "" : "." + c)] = text;
      ++files;
      if (!text.empty()) ++described;
      for (const char* roff : {"\\f", "\\(", "\\[", "\\*", "\\-", "\\s"}) {
        if (text.find(roff) != std::string::npos) leftovers.push_back(line);
      }
    }
    EXPECT_EQ(leftovers, std::vector<std::string>{});

    // mandoc's: a record per page, with its files (-w) in the same order.
    ASSERT_TRUE(shell("makewhatis -T utf8 '" + h + "' 2>&1", &log)) << log;
    std::string listed, paths;
    ASSERT_TRUE(shell("mapropos -M '" + h + "' . 2>/dev/null", &listed));
    ASSERT_TRUE(shell("mapropos -M '" + h + "' -w . 2>/dev/null", &paths));
    std::vector<std::string> recs = lines(listed), files_of = lines(paths);
    ASSERT_EQ(recs.size(), files_of.size());
    ASSERT_GT(recs.size(), lang.empty() ? 2000u : 20u);
    // names(sections) - description
    std::size_t compared = 0, agreed = 0;
    std::vector<std::string> differ, unnamed;
    for (std::size_t i = 0; i < recs.size(); ++i) {
      const std::string& line = recs[i];
      std::size_t dash = line.find(") - ");
      std::size_t end = dash == std::string::npos ? line.rfind(')') : dash;
      std::size_t open = line.rfind('(', end);
      ASSERT_TRUE(end != std::string::npos && open != std::string::npos)
          << line;
      const std::string names = line.substr(0, open);
      const std::string theirs =
          dash == std::string::npos ? std::string() : line.substr(dash + 4);
      auto it = ours.find(files_of[i]);
      ASSERT_NE(it, ours.end()) << "not indexed: " << files_of[i];
      std::istringstream list(names);
      for (std::string n; std::getline(list, n, ',');) {
        n = n.substr(n.find_first_not_of(' '));
        // pod2man's quoted names are found unquoted.
        if (n.size() > 2 && n.front() == '"' && n.back() == '"') {
          n = n.substr(1, n.size() - 2);
        }
        if (!keys.count(lower(n))) unnamed.push_back(n + " of " + files_of[i]);
      }
      // mandoc found no description, or took names for it (a heading it
      // does not know): nothing to compare with.
      std::vector<std::string> name_words = words_of(names);
      std::vector<std::string> b = words_of(theirs);
      if (std::all_of(b.begin(), b.end(), [&](const std::string& w) {
            return std::find(name_words.begin(), name_words.end(), w) !=
                   name_words.end();
          })) {
        continue;
      }
      ++compared;
      // Compared as the letters alone: where mandoc drops punctuation
      // between characters it cannot print, no word boundary is left.
      std::string a, z;
      for (const std::string& w : words_of(it->second)) a += w;
      for (const std::string& w : b) z += w;
      // mandoc cuts long descriptions, and prints a Tcl page's trailing
      // ".BS" argument ("... channels 0").
      bool cut = z.size() >= 40 && a.compare(0, z.size(), z) == 0;
      bool tcl = z == a + "0";
      if (a == z || cut || tcl) {
        ++agreed;
      } else {
        if (differ.size() < 400) {
          differ.push_back(files_of[i].substr(h.size() + 1) + ": ours [" +
                           it->second + "], mandoc's [" + theirs + "]");
        }
      }
    }
    EXPECT_EQ(unnamed, std::vector<std::string>{});
    // mandoc reads the English headings: nearly every page compares.
    if (lang.empty()) {
      EXPECT_GT(compared, 2000u);
    }
    if (compared > 0) {
      EXPECT_GE(static_cast<double>(agreed), l.share * compared)
          << agreed << " of " << compared << " agree; the first of the others:\n"
          << [&] {
               std::string all;
               for (const std::string& x : differ) all += x + "\n";
               return all;
             }();
    }
    EXPECT_GE(static_cast<double>(described), l.share * files)
        << described << " of " << files << " page files have a description";
  }
}

namespace {

// The example run in C.UTF-8, as a user of these hierarchies would.
testutil::ChildResult run_utf8(const std::vector<std::string>& args) {
  return testutil::run_in_child([&] {
    setenv("LC_ALL", "C.UTF-8", 1);
    unsetenv("MAN_DEBUG");
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    testutil::exec_target(MANIDX_EXAMPLE, argv);
    _exit(127);
  });
}

// The names of the entries that a search prints, sorted.
std::vector<std::string> names_found(const std::vector<std::string>& args) {
  testutil::ChildResult r = run_utf8(args);
  std::vector<std::string> out;
  for (const std::string& l : lines(r.out))
    out.push_back(l.substr(0, l.find(" (")));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The pages behind the reader's past faults, fetched into the cache: each
// gets what its source declares.
// ranger(1) has no NAME section; po4a's translated pod pages write
// "Module: text" with a dash inside a word (ru) or pod2man's \*(-- (it);
// tc-bfifo(8) and hostname(1) give each name a line of its own; lber-types(3)
// and the SQL pages name "struct berval" and "CREATE TABLE".  Wildcard
// searches of descriptions find what regular expressions find, in German,
// Russian and Japanese, and --match-case holds for them.
TEST(manidx_example_real_pages, descriptions_as_the_pages_declare_them) {
  if (!shell("command -v apt-get && command -v dpkg-deb")) {
    GTEST_SKIP() << "needs apt-get and dpkg-deb";
  }
  if (testutil::target_command(MANIDX_EXAMPLE, {kProgram}).file !=
      MANIDX_EXAMPLE) {
    GTEST_SKIP() << "the native stages read these pages";
  }
  testutil::TempDir dir("example-declared");
  const std::string d = dir.path();
  std::string log;
  if (!unpack_packages(
          {"ranger", "po4a", "iproute2", "libldap-dev", "manpages-zh",
           "manpages-de", "manpages-ru", "manpages-ja"},
          d, &log)) {
    GTEST_SKIP() << "the packages cannot be fetched: " << log;
  }
  const std::string tree = d + "/root/usr/share/man";

  auto index = [&](const std::string& lang) {
    const std::string db = d + "/" + (lang.empty() ? "C" : lang) + ".db";
    std::vector<std::string> args = {"index", tree, db};
    if (!lang.empty()) args = {"index", "--lang", lang, tree, db};
    testutil::ChildResult r = run_utf8(args);
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    return db;
  };
  const std::string c = index(""), ru = index("ru"), it = index("it"),
                    zh = index("zh_CN"), ja = index("ja"), de = index("de");

  struct Declared {
    const std::string* db;
    const char* name;
    const char* section;
    const char* line;  // as lookup prints it
  };
  const Declared declared[] = {
      {&c, "ranger", "1", "ranger (1)"},
      {&ru, "Locale::Po4a::Dia", "3pm",
       "Locale::Po4a::Dia (3pm) - \xd0\xbf\xd1\x80\xd0\xb5\xd0\xbe\xd0\xb1\xd1"
       "\x80\xd0\xb0\xd0\xb7\xd0\xbe\xd0\xb2\xd0\xb0\xd0\xbd\xd0\xb8\xd0\xb5 "
       "\xd0\xbd\xd0\xb5\xd1\x81\xd0\xb6\xd0\xb0\xd1\x82\xd1\x8b\xd1\x85 \xd0"
       "\xb4\xd0\xb8\xd0\xb0\xd0\xb3\xd1\x80\xd0\xb0\xd0\xbc\xd0\xbc Dia \xd0"
       "\xb8\xd0\xb7/\xd0\xb2 PO-\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb\xd1\x8b"},
      {&ru, "Locale::Po4a::Chooser", "3pm",
       "Locale::Po4a::Chooser (3pm) - \xd1\x83\xd0\xbf\xd1\x80\xd0\xb0\xd0\xb2"
       "\xd0\xbb\xd0\xb5\xd0\xbd\xd0\xb8\xd0\xb5 \xd0\xbc\xd0\xbe\xd0\xb4\xd1"
       "\x83\xd0\xbb\xd1\x8f\xd0\xbc\xd0\xb8 \xd1\x84\xd0\xbe\xd1\x80\xd0\xbc"
       "\xd0\xb0\xd1\x82\xd0\xbe\xd0\xb2 po4a"},
      {&it, "Locale::Po4a::RubyDoc", "3pm",
       "Locale::Po4a::RubyDoc (3pm) - Converte dati Ruby Document da/a file "
       "PO"},
      {&c, "bfifo", "8", "bfifo (8) - Byte limited First In, First Out queue"},
      {&c, "pfifo", "8",
       "pfifo (8) - Packet limited First In, First Out queue"},
      {&c, "struct berval", "3",
       "struct berval (3) - OpenLDAP LBER types and allocation functions"},
      {&zh, "CREATE TABLE", "7",
       "CREATE TABLE (7) - \xe5\xae\x9a\xe4\xb9\x89\xe4\xb8\x80\xe4\xb8\xaa"
       "\xe6\x96\xb0\xe8\xa1\xa8"},
      {&zh, "domainname", "1",
       "domainname (1) - \xe6\x98\xbe\xe7\xa4\xba\xe6\x88\x96\xe8\xae\xbe\xe7"
       "\xbd\xae\xe7\xb3\xbb\xe7\xbb\x9f\xe7\x9a\x84NIS/YP\xe5\x9f\x9f\xe5\x90"
       "\x8d"},
      // A link to hostname.1.gz, named as a line of its NAME section.
      {&ja, "domainname", "1",
       "domainname (1) - \xe3\x82\xb7\xe3\x82\xb9\xe3\x83\x86\xe3\x83\xa0\xe3"
       "\x81\xae NIS/YP \xe3\x83\x89\xe3\x83\xa1\xe3\x82\xa4\xe3\x83\xb3\xe5"
       "\x90\x8d\xe3\x82\x92\xe8\xa1\xa8\xe7\xa4\xba\xe3\x83\xbb\xe8\xa8\xad"
       "\xe5\xae\x9a\xe3\x81\x99\xe3\x82\x8b"},
      {&ja, "nodename", "1",
       "nodename (1) - \xe3\x82\xb7\xe3\x82\xb9\xe3\x83\x86\xe3\x83\xa0\xe3\x81"
       "\xae DECnet \xe3\x83\x8e\xe3\x83\xbc\xe3\x83\x89\xe5\x90\x8d\xe3\x82"
       "\x92\xe8\xa1\xa8\xe7\xa4\xba\xe3\x83\xbb\xe8\xa8\xad\xe5\xae\x9a\xe3"
       "\x81\x99\xe3\x82\x8b"},
  };
  for (const Declared& e : declared) {
    SCOPED_TRACE(std::string(e.name) + "(" + e.section + ")");
    testutil::ChildResult r =
        run_utf8({"lookup", "--exact", *e.db, e.name, e.section});
    EXPECT_EQ(r.out, std::string(e.line) + "\n") << r.describe();
  }

  struct Search {
    const std::string* db;
    const char* wildcard;
    const char* regex;
  };
  const Search searches[] = {
      {&de, "*f\xc3\xbcr*", "f\xc3\xbcr"},
      {&ru, "*\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb*",
       "\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb"},
      {&ja, "*\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab*",
       "\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab"},
  };
  for (const Search& s : searches) {
    SCOPED_TRACE(s.wildcard);
    std::vector<std::string> by_word =
        names_found({"search", "--descriptions", *s.db, s.wildcard});
    EXPECT_GT(by_word.size(), 10u);
    EXPECT_EQ(by_word, names_found({"search", "--descriptions", "--regex",
                                    *s.db, s.regex}));
  }
  // In its case: "configuration file" is no match for FILE.
  std::vector<std::string> upper =
      names_found({"search", "--descriptions", "--match-case", c, "*FILE*"});
  std::vector<std::string> any =
      names_found({"search", "--descriptions", c, "*FILE*"});
  EXPECT_LT(upper.size(), any.size());
  EXPECT_EQ(upper,
            names_found({"search", "--descriptions", "--regex", "--match-case",
                         c, "(^|[^[:alpha:]_])[[:alpha:]_]*FILE"}));
}
