// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "examples/pagetree.h"
#include "tests/examples/tree_fixture.h"
#include "testutil.h"

namespace {

using pagetree::PageName;

TEST(pagetree, parses_page_file_names) {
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
  int error;
  std::string warning;
  bool operator<(const Seen& o) const { return rel < o.rel; }
};

std::vector<Seen> walk(const std::string& tree, const std::string& lang,
                       pagetree::WalkReport* report) {
  pagetree::Hierarchy h;
  std::string err;
  EXPECT_TRUE(pagetree::open_hierarchy(tree, lang, &h, &err)) << err;
  std::vector<Seen> seen;
  pagetree::walk(
      h, 0,
      [&](pagetree::Page&& p) {
        seen.push_back({p.path.substr(tree.size() + 1), p.section, p.parts.name,
                        p.parts.ext, p.parts.comp, p.pointer, p.whatis, p.kind,
                        p.mtime.tv_sec, p.error, p.warning});
      },
      report);
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(pagetree, walks_one_hierarchy_with_links_and_skips_what_is_no_page) {
  testutil::TempDir dir("pagetree");
  const std::string t = dir.path();
  using tree_fixture::page;
  page(t, "man1/ls.1.gz", tree_fixture::source("ls", "list"), 1000, 5);
  page(t, "man1/README", "not a page", 1000);
  page(t, "man3/printf.3", tree_fixture::source("printf", "format"), 2000);
  tree_fixture::link(t, "man3/sprintf.3", "printf.3", 3000);
  tree_fixture::link(t, "man3/gone.3", "nowhere.3", 3000);
  tree_fixture::make_dirs(t + "/man3/subdir.3");
  // A link out of the hierarchy, as alternatives make them: a page of its
  // own name, since pointing to real-name would lead to no entry.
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
  EXPECT_EQ(got[0].kind, 'A');
  EXPECT_EQ(got[0].pointer, "");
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
  // README, the dangling link and the directory; the link is named.
  EXPECT_EQ(report.skipped, 3u);
  EXPECT_EQ(
      report.warnings,
      std::vector<std::string>{t + "/man3/gone.3: dangling link to nowhere.3"});

  pagetree::WalkReport de_report;
  std::vector<Seen> de = walk(t, "de", &de_report);
  ASSERT_EQ(de.size(), 1u);
  EXPECT_EQ(de[0].rel, "de/man1/ls.1.gz");
  EXPECT_EQ(de[0].whatis, "auflisten");

  EXPECT_EQ(pagetree::languages(t), std::vector<std::string>{"de"});
}

// The read function sees every page that fn gets, each once, on a reading
// thread and before fn: what the caller does there is done by the time the
// page reaches it.
TEST(pagetree, the_read_function_sees_each_page_first_on_a_reading_thread) {
  testutil::TempDir dir("pagetree");
  const std::string t = dir.path();
  for (int i = 0; i < 300; ++i)
    tree_fixture::page(t, "man1/p" + std::to_string(i) + ".1",
                       tree_fixture::source("p", "page"), 1000);
  tree_fixture::link(t, "man1/link.1", "p0.1", 1000);
  tree_fixture::page(t, "man1/README", "not a page", 1000);
  pagetree::Hierarchy h;
  std::string err;
  ASSERT_TRUE(pagetree::open_hierarchy(t, "", &h, &err)) << err;

  std::mutex m;
  std::map<std::string, int> read_count;
  bool read_on_caller = false;
  std::vector<std::string> unread_when_given;
  std::size_t given = 0;
  const std::thread::id caller = std::this_thread::get_id();
  pagetree::WalkReport report;
  pagetree::walk(
      h, 4,
      [&](pagetree::Page&& p) {
        std::lock_guard<std::mutex> lock(m);
        ++given;
        if (read_count.count(p.path) == 0) unread_when_given.push_back(p.path);
      },
      &report,
      [&](const pagetree::Page& p) {
        std::lock_guard<std::mutex> lock(m);
        ++read_count[p.path];
        if (std::this_thread::get_id() == caller) read_on_caller = true;
      });
  EXPECT_EQ(given, 301u);
  EXPECT_EQ(read_count.size(), 301u);
  EXPECT_TRUE(unread_when_given.empty()) << unread_when_given.front();
  EXPECT_FALSE(read_on_caller);
  for (const auto& [path, n] : read_count) EXPECT_EQ(n, 1) << path;
  EXPECT_EQ(report.skipped, 1u);
}

// jobs threads read the pages, beside the caller's, and the caller gets
// them in the order of their names, section by section, whatever order
// they were written in.
TEST(pagetree, jobs_threads_read_and_the_caller_gets_pages_in_name_order) {
  testutil::TempDir dir("pagetree-jobs");
  const std::string t = dir.path();
  std::vector<std::string> want;
  for (int i = 500; i-- > 0;) {
    const std::string name = "p" + std::to_string(i * 7 % 500);
    tree_fixture::page(t, "man1/" + name + ".1",
                       tree_fixture::source(name, "page"), 1000);
    want.push_back("man1/" + name + ".1");
  }
  tree_fixture::page(t, "man0p/zz.0p",
                     tree_fixture::source("zz", "first section"), 1000);
  std::sort(want.begin(), want.end());
  want.insert(want.begin(), "man0p/zz.0p");
  pagetree::Hierarchy h;
  std::string err;
  ASSERT_TRUE(pagetree::open_hierarchy(t, "", &h, &err)) << err;
  for (unsigned jobs : {1u, 3u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    std::mutex m;
    std::set<pid_t> readers;
    std::vector<std::string> got;
    pagetree::WalkReport report;
    pagetree::walk(
        h, jobs,
        [&](pagetree::Page&& p) { got.push_back(p.path.substr(t.size() + 1)); },
        &report,
        [&](const pagetree::Page&) {
          std::lock_guard<std::mutex> lock(m);
          readers.insert(gettid());
        });
    // At most jobs threads read pages, none of them the caller's.  How many
    // take part is the scheduler's affair: on a busy machine one may read
    // every page.  (The process's task list is no measure: a thread that
    // has been joined may stay in it for a moment.)
    EXPECT_LE(readers.size(), jobs);
    EXPECT_EQ(readers.count(gettid()), 0u);
    EXPECT_EQ(got, want);
  }
}

// The walking threads open and close their pages on descriptor tables of
// their own that hold none of the caller's descriptors but the standard
// three: a pipe that the caller closes during the walk ends for its reader
// at once, and standard error still reaches the caller's.
TEST(pagetree, walking_threads_hold_none_of_the_callers_descriptors) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a ThreadSanitizer build walks on the caller's table";
#endif
  testutil::TempDir dir("pagetree");
  const std::string t = dir.path();
  for (int i = 0; i < 200; ++i)
    tree_fixture::page(t, "man1/p" + std::to_string(i) + ".1",
                       tree_fixture::source("p", "page"), 1000);
  pagetree::Hierarchy h;
  std::string err;
  ASSERT_TRUE(pagetree::open_hierarchy(t, "", &h, &err)) << err;

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct stat pipe_st[2];
  ASSERT_EQ(fstat(fds[0], &pipe_st[0]), 0);
  ASSERT_EQ(fstat(fds[1], &pipe_st[1]), 0);
  bool closed = false;
  short revents = 0;
  std::atomic<int> pipe_seen{0}, stderr_missing{0};
  pagetree::WalkReport report;
  pagetree::walk(
      h, 4,
      [&](pagetree::Page&&) {
        if (closed) return;
        closed = true;
        close(fds[1]);
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 0) == 1) revents = p.revents;
      },
      &report,
      [&](const pagetree::Page&) {
        // The numbers may stand for the thread's own files (pages it
        // holds open): only the pipe itself counts.
        for (int i = 0; i < 2; ++i) {
          struct stat st;
          if (fstat(fds[i], &st) == 0 && st.st_dev == pipe_st[i].st_dev &&
              st.st_ino == pipe_st[i].st_ino)
            ++pipe_seen;
        }
        if (fcntl(2, F_GETFD) == -1) ++stderr_missing;
      });
  close(fds[0]);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(revents & POLLHUP) << "revents " << revents;
  EXPECT_EQ(pipe_seen.load(), 0);
  EXPECT_EQ(stderr_missing.load(), 0);
}

// Each page file is opened once: the descriptor that finds where its data
// lies is the one its description is read from.  The kernel counts the
// opens (inotify's IN_OPEN names the file of each; looking a name up, as
// stat and O_PATH do, is no open), over batches of several sizes.
TEST(pagetree, each_page_file_is_opened_once) {
  testutil::TempDir dir("pagetree-opens");
  const std::string t = dir.path();
  constexpr int kPages = 700;
  for (int i = 0; i < kPages; ++i)
    tree_fixture::page(t, "man1/p" + std::to_string(i) + ".1.gz",
                       tree_fixture::source("p", "page"), 1000);
  pagetree::Hierarchy h;
  std::string err;
  ASSERT_TRUE(pagetree::open_hierarchy(t, "", &h, &err)) << err;
  for (unsigned jobs : {1u, 4u}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (in < 0) GTEST_SKIP() << "no inotify: " << strerror(errno);
    ASSERT_GE(inotify_add_watch(in, (t + "/man1").c_str(), IN_OPEN), 0);
    std::size_t pages = 0, described = 0;
    pagetree::WalkReport report;
    pagetree::walk(
        h, jobs,
        [&](pagetree::Page&& p) {
          ++pages;
          described += p.whatis == "page";
        },
        &report);
    std::map<std::string, int> opens;
    alignas(struct inotify_event) char buf[65536];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
      for (char* at = buf; at < buf + n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(at);
        ASSERT_FALSE(e->mask & IN_Q_OVERFLOW);
        if (e->len > 0 && !(e->mask & IN_ISDIR)) ++opens[e->name];
        at += sizeof *e + e->len;
      }
    }
    close(in);
    EXPECT_EQ(pages, static_cast<std::size_t>(kPages));
    EXPECT_EQ(described, static_cast<std::size_t>(kPages));
    EXPECT_EQ(opens.size(), static_cast<std::size_t>(kPages));
    int more = 0;
    std::string example;
    for (const auto& [name, n] : opens) {
      if (n == 1) continue;
      if (more++ == 0) example = name + ": " + std::to_string(n);
    }
    EXPECT_EQ(more, 0) << "files opened more than once, such as " << example;
  }
}

// A caller that stores slower than the threads read keeps a bounded number
// of pages waiting in memory: the working threads wait for it, and every
// page still arrives, in order.
TEST(pagetree, the_reading_waits_for_a_slow_caller) {
  testutil::TempDir dir("pagetree");
  const std::string t = dir.path();
  constexpr int kPages = 20000;
  for (int i = 0; i < kPages; ++i)
    tree_fixture::page(t, "man1/p" + std::to_string(i) + ".1",
                       tree_fixture::source("p", "page"), 1000);
  pagetree::Hierarchy h;
  std::string err;
  ASSERT_TRUE(pagetree::open_hierarchy(t, "", &h, &err)) << err;

  // The first page is held until the threads have shown that they read
  // ahead of a caller that is not taking (a handshake, not a sleep sized for
  // some machine), and then until their reading stands still: with the
  // bound they wait for the caller, without it they read on to the end.
  std::atomic<int> read{0}, stored{0}, most_ahead{0};
  int given = 0, read_at_first = 0;
  pagetree::WalkReport report;
  pagetree::walk(
      h, 4,
      [&](pagetree::Page&&) {
        if (given++ == 0) {
          testutil::wait_until([&] { return read.load() >= 2000; }, 60,
                               "the threads to read 2000 pages ahead of a "
                               "caller that holds its first page");
          // Still: unchanged over a thousand checks, 0.1 ms or more apart.
          int seen = -1, unchanged = 0;
          testutil::wait_until(
              [&] {
                int now = read.load();
                if (now >= kPages / 2) return true;
                unchanged = now == seen ? unchanged + 1 : 0;
                seen = now;
                return unchanged >= 1000;
              },
              60, "the reading to stand still or pass half the pages");
          read_at_first = read.load();
        }
        ++stored;
      },
      &report,
      [&](const pagetree::Page&) {
        int ahead = ++read - stored.load();
        for (int m = most_ahead.load(); ahead > m;)
          if (most_ahead.compare_exchange_weak(m, ahead)) break;
      });
  EXPECT_EQ(given, kPages);
  EXPECT_EQ(read.load(), kPages);
  EXPECT_GE(read_at_first, 2000);
  EXPECT_LT(read_at_first, kPages / 2) << "the reading ran ahead unchecked";
  EXPECT_LT(most_ahead.load(), kPages / 2) << "the reading ran ahead later";
}

// A page, link or stub named as one of the names of a NAME section of
// several lines gets that name's line; any other name the first line's.
TEST(pagetree, each_file_gets_the_description_of_its_names_line) {
  testutil::TempDir dir("pagetree");
  const std::string t = dir.path();
  using tree_fixture::page;
  const std::string hostname =
      ".SH NAME\nhostname \\- show or set the host name\n.br\n"
      "domainname \\- show or set the NIS domain name\n.br\n"
      "dnsdomainname \\- show the DNS domain name\n.SH SYNOPSIS\n";
  page(t, "man1/hostname.1.gz", hostname, 10);
  tree_fixture::link(t, "man1/domainname.1.gz", "hostname.1.gz", 20);
  page(t, "man1/dnsdomainname.1", ".so man1/hostname.1\n", 20);
  tree_fixture::link(t, "man1/nodename.1.gz", "hostname.1.gz", 20);
  page(t, "man5/ext2.5",
       ".SH NAME\next2 \\- the second\n.br\next4 \\- the fourth\n", 10);
  page(t, "man5/ext4.5", ".so man5/ext2.5\n", 10);
  page(t, "man5/EXT2.5", ".SH NAME\nfoo \\- first\n.br\next2 \\- second\n", 10);
  pagetree::WalkReport report;
  std::vector<Seen> got = walk(t, "", &report);
  std::vector<std::pair<std::string, std::string>> described;
  for (const Seen& s : got) described.emplace_back(s.rel, s.whatis);
  EXPECT_EQ(described,
            (std::vector<std::pair<std::string, std::string>>{
                {"man1/dnsdomainname.1", "show the DNS domain name"},
                {"man1/domainname.1.gz", "show or set the NIS domain name"},
                {"man1/hostname.1.gz", "show or set the host name"},
                {"man1/nodename.1.gz", "show or set the host name"},
                // Its own name's line, in another case.
                {"man5/EXT2.5", "second"},
                {"man5/ext2.5", "the second"},
                {"man5/ext4.5", "the fourth"},
            }));
}

TEST(pagetree, unreadable_hierarchies_are_reported) {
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

// Each case a page of its own: the stubs of real trees name their target
// from the hierarchy's root (".so man7/queue.7"), sometimes from their own
// directory, often without the target's compression extension.
TEST(pagetree, so_stubs_become_links_to_the_page_they_include) {
  testutil::TempDir dir("pagetree");
  const std::string t = dir.path();
  using tree_fixture::page;
  page(t, "man7/queue.7.gz", tree_fixture::source("queue", "list macros"), 10);
  page(t, "man3/queue.3", ".so man7/queue.7\n", 20);
  page(t, "man3/slist.3", ".so queue.3\n", 30);  // stub to a stub
  page(t, "man3/same.3", ".so man3/queue.3\n", 30);
  page(t, "man3/loop1.3", ".so man3/loop2.3\n", 40);
  page(t, "man3/loop2.3", ".so man3/loop1.3\n", 40);
  page(t, "man3/self.3", ".so man3/self.3\n", 40);
  page(t, "man3/gone.3", ".so man3/nowhere.3\n", 50);
  page(t, "outside.7", tree_fixture::source("outside", "not a section"), 60);
  page(t, "man3/out.3", ".so outside.7\n", 60);
  page(t, "man3/up.3", ".so ../outside.7\n", 60);
  // Included through a link out of the tree, as alternatives make them.
  page(t, "alternatives/select.7", tree_fixture::source("x", "pick"), 70);
  tree_fixture::link(t, "man7/select.7", "../alternatives/select.7", 70);
  page(t, "man7/table.7", ".so man7/select.7\n", 70);

  pagetree::WalkReport report;
  std::vector<Seen> got = walk(t, "", &report);
  struct Want {
    const char* rel;
    char kind;
    const char* pointer;
    const char* whatis;
    const char* warning;  // after the page's path
  };
  const Want want[] = {
      {"man3/gone.3", 'A', "", "", ": .so man3/nowhere.3: no such page in "},
      {"man3/loop1.3", 'A', "", "", ": .so man3/loop1.3: includes itself"},
      {"man3/loop2.3", 'A', "", "", ": .so man3/loop2.3: includes itself"},
      {"man3/out.3", 'A', "", "", ": .so outside.7: no such page in "},
      {"man3/queue.3", 'B', "queue", "list macros", ""},
      {"man3/same.3", 'B', "queue", "list macros", ""},
      {"man3/self.3", 'A', "", "", ": .so man3/self.3: includes itself"},
      {"man3/slist.3", 'B', "queue", "list macros", ""},
      {"man3/up.3", 'A', "", "", ": .so ../outside.7: no such page in "},
      {"man7/queue.7.gz", 'A', "", "list macros", ""},
      {"man7/select.7", 'A', "", "pick", ""},
      {"man7/table.7", 'B', "select", "pick", ""},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].rel);
    EXPECT_EQ(got[i].rel, want[i].rel);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].pointer, want[i].pointer);
    EXPECT_EQ(got[i].whatis, want[i].whatis);
    EXPECT_EQ(got[i].error, 0);
    std::string w = want[i].warning;
    if (w.empty()) {
      EXPECT_EQ(got[i].warning, "");
    } else {
      EXPECT_EQ(got[i].warning.rfind(t + "/" + want[i].rel + w, 0), 0u)
          << got[i].warning;
    }
  }
}

TEST(pagetree, unreadable_pages_and_directories_are_reported) {
  // Root reads files of mode 000, so the walk runs as nobody then.
  testutil::TempDir dir("pagetree");
  const std::string t = dir.path();
  ASSERT_EQ(chmod(t.c_str(), 0755), 0);
  tree_fixture::page(t, "man1/secret.1", tree_fixture::source("s", "x"), 10);
  tree_fixture::page(t, "man1/open.1", tree_fixture::source("o", "fine"), 10);
  tree_fixture::page(t, "man8/hidden.8", tree_fixture::source("h", "x"), 10);
  ASSERT_EQ(chmod((t + "/man1/secret.1").c_str(), 0), 0);
  ASSERT_EQ(chmod((t + "/man8").c_str(), 0), 0);
  testutil::ChildResult r = testutil::run_in_child([&] {
    if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
    pagetree::WalkReport report;
    std::vector<Seen> got = walk(t, "", &report);
    bool ok = got.size() == 2 && got[0].rel == "man1/open.1" &&
              got[0].whatis == "fine" && got[0].error == 0 &&
              got[1].rel == "man1/secret.1" && got[1].error == EACCES &&
              got[1].whatis.empty() && report.warnings.size() == 1;
    for (const Seen& s : got)
      printf("%s %d [%s]\n", s.rel.c_str(), s.error, s.whatis.c_str());
    for (const std::string& w : report.warnings) printf("%s\n", w.c_str());
    fflush(stdout);
    _exit(ok ? 0 : 1);
  });
  chmod((t + "/man8").c_str(), 0755);
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_NE(
      r.out.find("cannot read directory " + t + "/man8: Permission denied\n"),
      std::string::npos)
      << r.out;
}

}  // namespace
