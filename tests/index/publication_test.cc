// SPDX-License-Identifier: GPL-3.0-or-later
// The write path of an index: a handle opened for writing works on a
// private file and publishes it whole, so that a writer killed at any
// point (inside GDBM included) leaves either the old index or the new one;
// readers are never refused while a writer works, and a writer never waits
// for readers.
//
// Kill points are system calls: this binary defines the calls that change
// a file (write, pwrite, ftruncate, fsync, msync, rename, copy_file_range
// ...), which take precedence over the C library's for GDBM and the index
// library alike.  Armed, the n-th of them ends the process with SIGKILL
// before it runs, so every step of an update session, GDBM's own writes
// included, gets cut.
#include <config.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gdbm_seam.h"
#include "index_testutil.h"

using index_test::Entry;
using index_test::RawDb;
using index_test::with_ext;

namespace kill_point {
// Armed in a child: the call number at which it dies (0: never), and the
// calls counted so far.
long die_at = 0;
long calls = 0;
bool counting = false;

void hit(int fd) {
  // Standard output and error are the test's, not the index's.
  if (!counting || (fd >= 0 && fd <= 2)) return;
  if (++calls == die_at) kill(getpid(), SIGKILL);
}
}  // namespace kill_point

// Visible to the shared libraries, GDBM's, which the build's hidden default
// would keep them from.
#define KILL_POINT __attribute__((visibility("default")))
extern "C" {
KILL_POINT ssize_t write(int fd, const void* buf, size_t n) {
  kill_point::hit(fd);
  return syscall(SYS_write, fd, buf, n);
}
KILL_POINT ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  kill_point::hit(fd);
  return syscall(SYS_pwrite64, fd, buf, n, at);
}
KILL_POINT ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  kill_point::hit(fd);
  return syscall(SYS_pwrite64, fd, buf, n, at);
}
KILL_POINT int ftruncate(int fd, off_t size) {
  kill_point::hit(fd);
  return static_cast<int>(syscall(SYS_ftruncate, fd, size));
}
KILL_POINT int ftruncate64(int fd, off_t size) {
  kill_point::hit(fd);
  return static_cast<int>(syscall(SYS_ftruncate, fd, size));
}
KILL_POINT int fsync(int fd) {
  kill_point::hit(fd);
  return static_cast<int>(syscall(SYS_fsync, fd));
}
KILL_POINT int fdatasync(int fd) {
  kill_point::hit(fd);
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}
KILL_POINT int msync(void* addr, size_t len, int flags) {
  kill_point::hit(-1);
  return static_cast<int>(syscall(SYS_msync, addr, len, flags));
}
KILL_POINT int rename(const char* from, const char* to) {
  kill_point::hit(-1);
  return static_cast<int>(syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}
KILL_POINT int renameat(int from_dir, const char* from, int to_dir,
                        const char* to) {
  kill_point::hit(-1);
  return static_cast<int>(syscall(SYS_renameat, from_dir, from, to_dir, to));
}
KILL_POINT ssize_t copy_file_range(int in, off_t* in_at, int out, off_t* out_at,
                                   size_t len, unsigned flags) {
  kill_point::hit(out);
  return syscall(SYS_copy_file_range, in, in_at, out, out_at, len, flags);
}
}

namespace {

using Pair = std::pair<std::string, std::string>;  // (name, ext)

// One operation of an update session.
struct Op {
  bool store;
  std::string name;
  Entry entry;  // a store's entry; a delete reads only entry.ext
};

Entry page_entry(const std::string& ext, long seconds,
                 const std::string& whatis) {
  Entry e = with_ext(ext, whatis);
  e.seconds = seconds;
  e.comp = "gz";
  return e;
}

// The index before the session: single entries and pages listing several
// spellings and sections, as a package tree gives them.
std::vector<Op> base_ops() {
  std::vector<Op> ops;
  for (int i = 0; i < 300; ++i) {
    std::string name = "page" + std::to_string(i);
    ops.push_back({true, name,
                   page_entry(i % 5 ? "1" : "8", 100, name + " does things")});
    if (i % 7 == 0)
      ops.push_back({true, "Page" + std::to_string(i),
                     page_entry("3", 100, "the library call " + name)});
  }
  return ops;
}

// A package install, upgrade and removal in one session: new pages, newer
// versions of existing ones, new sections of existing names, deletions.
std::vector<Op> session_ops(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Op> ops;
  for (int i = 0; i < 40; ++i) {
    int kind = static_cast<int>(rng() % 4);
    int page = static_cast<int>(rng() % 300);
    std::string name = "page" + std::to_string(page);
    switch (kind) {
      case 0:  // a new page
        name = "new" + std::to_string(seed) + "_" + std::to_string(i);
        ops.push_back({true, name, page_entry("1", 200, name + ", new")});
        break;
      case 1:  // an upgrade
        ops.push_back({true, name,
                       page_entry(page % 5 ? "1" : "8", 200 + i,
                                  name + " upgraded " + std::to_string(i))});
        break;
      case 2:  // another section of a name: a conversion or an addition
        ops.push_back(
            {true, name, page_entry(i % 2 ? "5" : "1p", 200, name + " more")});
        break;
      default: {  // a removal
        Op op{false, name, {}};
        op.entry.ext = page % 5 ? "1" : "8";
        ops.push_back(op);
      }
    }
  }
  return ops;
}

void run_ops(man_gdbm_wrapper db, const std::vector<Op>& ops) {
  for (const Op& op : ops) {
    if (op.store) {
      index_test::store(db, op.name, op.entry);
    } else {
      mandata info = {};
      info.ext = op.entry.ext.c_str();
      dbdelete(db, op.name.c_str(), &info);
    }
  }
}

// Every key and content of the file at path, read with GDBM alone (no lock,
// no fatal-error function: a damaged file gives an error, not an exit);
// ok is false when GDBM will not open it, cannot fetch a key it walks, or
// marks it as needing recovery.
struct Dump {
  bool ok = false;
  std::string why;
  RawDb raw;
};

Dump dump(const std::string& path) {
  gdbm_seam::Bypass bypass;
  Dump d;
  GDBM_FILE f =
      gdbm_open(path.c_str(), 0, GDBM_READER | GDBM_NOLOCK, 0644, nullptr);
  if (!f) {
    d.why = std::string("open: ") + gdbm_strerror(gdbm_errno);
    return d;
  }
  d.ok = true;
  datum key = gdbm_firstkey(f);
  while (key.dptr) {
    datum content = gdbm_fetch(f, key);
    std::string k(key.dptr, static_cast<size_t>(key.dsize));
    if (!content.dptr) {
      d.ok = false;
      d.why = "key without content: " + k;
    } else {
      d.raw[k] = std::string(content.dptr, static_cast<size_t>(content.dsize));
    }
    free(content.dptr);
    datum next = gdbm_nextkey(f, key);
    free(key.dptr);
    key = next;
  }
  if (gdbm_errno != GDBM_ITEM_NOT_FOUND && gdbm_errno != GDBM_NO_ERROR) {
    d.ok = false;
    d.why = std::string("walk: ") + gdbm_strerror(gdbm_errno);
  }
  if (gdbm_needs_recovery(f)) {
    d.ok = false;
    d.why = "needs recovery";
  }
  gdbm_close(f);
  return d;
}

// GDBM's own tools, where installed, as an independent check of the
// file's structure: gdbm_dump must read every record.
bool have_gdbm_dump() {
  static const bool have =
      testutil::run_shell("command -v gdbm_dump >/dev/null && echo y").out ==
      "y\n";
  return have;
}

bool gdbm_dump_reads(const std::string& path) {
  testutil::ShellResult r = testutil::run_shell(
      "gdbm_dump '" + path + "' /dev/null >/dev/null 2>&1; echo $?");
  return r.out == "0\n";
}

void copy_file(const std::string& from, const std::string& to) {
  testutil::write_file(to, testutil::read_file(from));
}

// The names in dir.
std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      out.insert(e->d_name);
  closedir(d);
  return out;
}

class gdbm_backend : public index_test::SeamTest {};

// Kill counts over a campaign.
struct KillCounts {
  int kills = 0, old_state = 0, new_state = 0;
  int retried = 0, retried_to_new = 0, left_files = 0;
  std::vector<std::string> faults;
  std::string str() const {
    std::ostringstream s;
    s << kills << " kills: " << old_state << " left the old index, "
      << new_state << " the new one, " << faults.size() << " anything else; "
      << retried << " sessions retried, " << retried_to_new
      << " gave the new index; " << left_files
      << " times a file of a killed writer stayed after the retry";
    return s.str();
  }
};

// One kill campaign: a session of seed on the base index, cut before each
// of its file-changing system calls in turn, with GDBM's flags flags.
void campaign(const testutil::TempDir& dir, unsigned seed, int flags,
              KillCounts* counts, long max_kills) {
  SCOPED_TRACE("seed " + std::to_string(seed) + ", flags " +
               std::to_string(flags));
  const std::string base = dir.file("base.db");
  const std::string path = dir.file("index.db");
  {
    unlink(base.c_str());
    man_gdbm_wrapper db = man_gdbm_open_wrapper(base.c_str(), GDBM_NEWDB);
    ASSERT_NE(db, nullptr);
    dbver_wr(db);
    run_ops(db, base_ops());
    man_gdbm_close(db);
  }
  const std::vector<Op> ops = session_ops(seed);
  auto session = [&] {
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), flags);
    if (!db) _exit(3);
    run_ops(db, ops);
    man_gdbm_close(db);
  };
  const Dump before = dump(base);
  ASSERT_TRUE(before.ok) << before.why;
  // The uncut session, counting its calls.
  auto* shared =
      static_cast<long*>(mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  copy_file(base, path);
  testutil::ChildResult whole = testutil::run_in_child(
      [&] {
        kill_point::counting = true;
        session();
        kill_point::counting = false;
        *shared = kill_point::calls;
      },
      testutil::ChildEnd::quick_exit);
  ASSERT_TRUE(whole.exited() && whole.exit_code() == 0) << whole.describe();
  const long points = *shared;
  munmap(shared, sizeof(long));
  const Dump after = dump(path);
  ASSERT_TRUE(after.ok) << after.why;
  ASSERT_NE(after.raw, before.raw);
  ASSERT_GT(points, 1);

  for (long n = 1; n <= points && n <= max_kills; ++n) {
    SCOPED_TRACE("killed before call " + std::to_string(n) + " of " +
                 std::to_string(points));
    for (const std::string& f : names_in(dir.path()))
      if (f != "base.db") unlink(dir.file(f).c_str());
    copy_file(base, path);
    testutil::ChildResult cut = testutil::run_in_child(
        [&] {
          kill_point::counting = true;
          kill_point::die_at = n;
          session();
        },
        testutil::ChildEnd::quick_exit);
    ++counts->kills;
    if (!cut.signaled() || cut.term_signal() != SIGKILL) {
      counts->faults.push_back("not killed: " + cut.describe());
      continue;
    }
    const Dump got = dump(path);
    bool structure = got.ok && (!have_gdbm_dump() || gdbm_dump_reads(path));
    if (structure && got.raw == before.raw) {
      ++counts->old_state;
    } else if (structure && got.raw == after.raw) {
      ++counts->new_state;
      continue;
    } else {
      counts->faults.push_back(
          "seed " + std::to_string(seed) + " call " + std::to_string(n) + ": " +
          (!got.ok ? got.why
           : !structure
               ? "gdbm_dump cannot read it"
               : std::to_string(got.raw.size()) + " keys, neither old (" +
                     std::to_string(before.raw.size()) + ") nor new (" +
                     std::to_string(after.raw.size()) + ")"));
      continue;
    }
    // The next writer runs the session again and publishes its result.
    ++counts->retried;
    testutil::ChildResult again =
        testutil::run_in_child(session, testutil::ChildEnd::quick_exit);
    const Dump healed = dump(path);
    if (again.exited() && again.exit_code() == 0 && healed.ok &&
        healed.raw == after.raw)
      ++counts->retried_to_new;
    else
      counts->faults.push_back("retry: " + again.describe() + " " + healed.why);
    for (const std::string& f : names_in(dir.path()))
      if (f != "base.db" && f != "index.db" && f != "index.db.lock") {
        ++counts->left_files;
        break;
      }
  }
}

TEST_F(gdbm_backend, writer_killed_at_any_call_leaves_old_or_new_index) {
  testutil::TempDir dir("killcampaign");
  KillCounts counts;
  // GDBM without its memory map writes through system calls, each a kill
  // point inside its updates; with the map (its default) its changes are
  // stores into memory, cut at its remaps, syncs and the library's calls.
  const struct {
    unsigned seed;
    int flags;
  } runs[] = {{1, GDBM_WRITER | GDBM_NOMMAP},
              {2, GDBM_WRITER | GDBM_NOMMAP},
              {3, GDBM_WRCREAT | GDBM_NOMMAP},
              {4, GDBM_WRITER},
              {5, GDBM_WRITER}};
  for (const auto& r : runs) campaign(dir, r.seed, r.flags, &counts, 400);
  printf("%s\n", counts.str().c_str());
  int partial = 0;
  for (const std::string& f : counts.faults)
    partial += f.find("neither old") != std::string::npos;
  printf("of the other outcomes: %d a part of the session, %zu damaged\n",
         partial, counts.faults.size() - static_cast<size_t>(partial));
  EXPECT_GT(counts.kills, 300);
  EXPECT_TRUE(counts.faults.empty())
      << counts.faults.size() << " faults, first: "
      << (counts.faults.empty() ? "" : counts.faults.front());
  EXPECT_EQ(counts.retried, counts.retried_to_new);
  EXPECT_EQ(counts.left_files, 0);
}

// An index of pages whose descriptions say which version wrote them.
std::string versioned_index(const testutil::TempDir& dir, int version) {
  std::string path = dir.file("index.db");
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
  EXPECT_NE(db, nullptr);
  dbver_wr(db);
  for (int i = 0; i < 50; ++i)
    index_test::store(
        db, "page" + std::to_string(i),
        page_entry("1", version, "version " + std::to_string(version)));
  man_gdbm_close(db);
  return path;
}

// What the readers saw, in memory shared with them.
struct ReaderBoard {
  std::atomic<int> stop;
  std::atomic<int> writer_open;  // the writer holds its handle
  std::atomic<long> lookups;     // while the writer held it
  std::atomic<long> refused;     // opens that failed
  std::atomic<long> wrong;       // answers that were neither version
  std::atomic<long> new_seen;    // lookups that saw the published update
};

long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// A reader: opens, looks a page up, checks that the answer is one whole
// version, closes; again and again until told to stop.  hold_ms keeps the
// index open between lookups, as a long search does.
[[noreturn]] void read_loop(const std::string& path, ReaderBoard* b,
                            unsigned seed, int hold_ms) {
  std::mt19937 rng(seed);
  while (!b->stop) {
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_READER);
    if (!db) {
      ++b->refused;
      continue;
    }
    long until = now_ms() + hold_ms;
    do {
      std::string name = "page" + std::to_string(rng() % 50);
      mandata* m = dblookup_exact(db, name.c_str(), "1", true);
      bool writer = b->writer_open;
      if (!m || (m->mtime.tv_sec != 1 && m->mtime.tv_sec != 2) ||
          strcmp(m->whatis, m->mtime.tv_sec == 1 ? "version 1" : "version 2") !=
              0)
        ++b->wrong;
      else if (m->mtime.tv_sec == 2)
        ++b->new_seen;
      if (writer) ++b->lookups;
      free_mandata_struct(m);
    } while (now_ms() < until && !b->stop);
    man_gdbm_close(db);
  }
  _exit(0);
}

struct Readers {
  std::vector<pid_t> pids;
  ReaderBoard* board;
  explicit Readers(ReaderBoard* b) : board(b) {}
  void start(const std::string& path, int n, int hold_ms) {
    fflush(stdout);
    fflush(stderr);
    for (int i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0)
        read_loop(path, board, 100u + static_cast<unsigned>(i), hold_ms);
      pids.push_back(pid);
    }
  }
  ~Readers() {
    board->stop = 1;
    for (pid_t pid : pids) {
      // A reader ends within one lookup of the stop; a stuck one is killed.
      long deadline = now_ms() + 10000;
      int status;
      while (waitpid(pid, &status, WNOHANG) == 0) {
        if (now_ms() > deadline) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          break;
        }
        usleep(1000);
      }
    }
  }
};

ReaderBoard* new_board() {
  void* p = mmap(nullptr, sizeof(ReaderBoard), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : new (p) ReaderBoard{};
}

TEST_F(gdbm_backend, readers_are_never_refused_while_a_writer_updates) {
  testutil::TempDir dir("readers");
  std::string path = versioned_index(dir, 1);
  ReaderBoard* b = new_board();
  ASSERT_NE(b, nullptr);
  {
    Readers readers(b);
    readers.start(path, 8, 0);
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
    ASSERT_NE(db, nullptr) << gdbm_strerror(gdbm_errno);
    b->writer_open = 1;
    for (int i = 0; i < 50; ++i)
      index_test::store(db, "page" + std::to_string(i),
                        page_entry("1", 2, "version 2"));
    // The readers go on while the writer holds its handle, until each has
    // had its turns (or the deadline says they cannot).
    long deadline = now_ms() + 20000;
    while (b->lookups < 2000 && b->refused < 2000 && now_ms() < deadline)
      usleep(1000);
    b->writer_open = 0;
    man_gdbm_close(db);
    // After the publication, readers that open anew see the new version.
    deadline = now_ms() + 20000;
    long seen = b->new_seen;
    while (b->new_seen < seen + 1000 && now_ms() < deadline) usleep(1000);
  }
  printf(
      "%ld lookups while the writer worked, %ld opens refused, %ld wrong "
      "answers, %ld answers of the published update\n",
      b->lookups.load(), b->refused.load(), b->wrong.load(),
      b->new_seen.load());
  EXPECT_GE(b->lookups, 2000);
  EXPECT_EQ(b->refused, 0);
  EXPECT_EQ(b->wrong, 0);
  EXPECT_GT(b->new_seen, 0);
  munmap(b, sizeof(ReaderBoard));
}

TEST_F(gdbm_backend, writer_starts_at_once_among_looping_readers) {
  testutil::TempDir dir("starved");
  std::string path = versioned_index(dir, 1);
  ReaderBoard* b = new_board();
  ASSERT_NE(b, nullptr);
  long waited_ms = -1;
  {
    Readers readers(b);
    // Readers that keep the index open most of the time, as long searches
    // and a busy system do.
    readers.start(path, 8, 20);
    usleep(100000);
    long start = now_ms();
    man_gdbm_wrapper db = nullptr;
    while (!db && now_ms() < start + 1000)
      db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
    if (db) waited_ms = now_ms() - start;
    ASSERT_NE(db, nullptr) << "no writer within 1 s: "
                           << gdbm_strerror(gdbm_errno);
    for (int i = 0; i < 50; ++i)
      index_test::store(db, "page" + std::to_string(i),
                        page_entry("1", 2, "version 2"));
    man_gdbm_close(db);
  }
  printf("the writer waited %ld ms among 8 looping readers\n", waited_ms);
  EXPECT_EQ(b->wrong, 0);
  munmap(b, sizeof(ReaderBoard));
}

// A string of length bytes that costs no more than two mebibytes: the same
// pages mapped again and again, the last piece with the terminating NUL.
class HugeText {
 public:
  explicit HugeText(size_t length) {
    const size_t piece = 1 << 20;
    size_t pieces = length / piece + 1;
    size_ = pieces * piece;
    void* area = mmap(nullptr, size_, PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return;
    int full = memfd_create("huge-full", MFD_CLOEXEC);
    int last = memfd_create("huge-last", MFD_CLOEXEC);
    std::string bytes(piece, 'w');
    bool ok =
        full >= 0 && last >= 0 &&
        ::pwrite(full, bytes.data(), piece, 0) == static_cast<ssize_t>(piece);
    bytes.resize(length % piece);
    bytes.push_back('\0');
    bytes.resize(piece, 'w');
    ok = ok &&
         ::pwrite(last, bytes.data(), piece, 0) == static_cast<ssize_t>(piece);
    char* base = static_cast<char*>(area);
    for (size_t i = 0; ok && i < pieces; ++i)
      ok = mmap(base + i * piece, piece, PROT_READ, MAP_SHARED | MAP_FIXED,
                i + 1 < pieces ? full : last, 0) != MAP_FAILED;
    if (full >= 0) close(full);
    if (last >= 0) close(last);
    if (ok)
      text_ = base;
    else
      munmap(area, size_);
  }
  ~HugeText() {
    if (text_) munmap(text_, size_);
  }
  const char* get() const { return text_; }

 private:
  char* text_ = nullptr;
  size_t size_ = 0;
};

TEST_F(gdbm_backend, content_beyond_gdbm_int_size_is_refused_unwritten) {
  testutil::TempDir dir;
  std::string path = dir.file("index.db");
  {
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
    ASSERT_NE(db, nullptr);
    dbver_wr(db);
    index_test::store(db, "foo", with_ext("1", "foo one"));
    man_gdbm_close(db);
  }
  const Dump before = dump(path);
  ASSERT_TRUE(before.ok);
  // Key and content together one byte over what an int counts, and far
  // over it; as a new page, as a second entry (a conversion writes the
  // old entry first) and as a replacement.
  Entry e = with_ext("1");
  e.seconds = 500;
  const size_t fixed = index_test::content_of("-", e).size() + sizeof "bar";
  struct Case {
    const char* what;
    std::string name;
    std::string ext;
    size_t length;
  } cases[] = {
      {"new page, one byte too many", "bar", "1", size_t{INT_MAX} + 1 - fixed},
      {"new page", "bar", "1", size_t{INT_MAX} + 4096},
      {"second entry of a page", "foo", "8", size_t{INT_MAX} + 4096},
      {"replacement", "foo", "1", size_t{INT_MAX} + 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HugeText text(c.length);
    ASSERT_NE(text.get(), nullptr);
    testutil::ChildResult r = testutil::run_in_child(
        [&] {
          man_gdbm_wrapper db =
              man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
          if (!db) _exit(3);
          Entry big = with_ext(c.ext);
          big.seconds = 500;
          mandata m = index_test::to_mandata(big);
          m.whatis = text.get();
          int result = dbstore(db, &m, c.name.c_str());
          man_gdbm_close(db);
          _exit(result == 2 ? 0 : 10 + result);
        },
        testutil::ChildEnd::quick_exit, 120);
    EXPECT_TRUE(r.exited() && r.exit_code() == 0) << r.describe();
    const Dump after = dump(path);
    EXPECT_TRUE(after.ok) << after.why;
    EXPECT_EQ(after.raw, before.raw);
  }
}

TEST_F(gdbm_backend, gdbm_fatal_error_after_open_names_the_file) {
  // A file cut short where its buckets lie: it opens, and a lookup then
  // meets the cut inside GDBM, which calls its fatal-error function.
  testutil::TempDir dir;
  std::string path = dir.file("big.db");
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
  ASSERT_NE(db, nullptr);
  for (int i = 0; i < 3000; ++i)
    index_test::store(db, "page" + std::to_string(i), with_ext("1", "x"));
  man_gdbm_close(db);
  const std::string whole = testutil::read_file(path);
  int tried = 0;
  for (size_t cut = whole.size() * 9 / 10; cut > whole.size() / 4;
       cut -= whole.size() / 10) {
    testutil::write_file(path, whole.substr(0, cut));
    testutil::ChildResult r = testutil::run_in_child([&] {
      man_gdbm_wrapper d = man_gdbm_open_wrapper(path.c_str(), GDBM_READER);
      if (!d) _exit(3);
      for (int i = 0; i < 3000; ++i)
        gl_list_free(dblookup_all(d, ("page" + std::to_string(i)).c_str(),
                                  nullptr, false));
      man_gdbm_close(d);
    });
    if (r.exited() && r.exit_code() == 3) continue;
    ++tried;
    SCOPED_TRACE("cut at " + std::to_string(cut));
    EXPECT_TRUE(r.exited()) << r.describe();
    EXPECT_EQ(r.exit_code(), 2) << r.describe();
    std::string warning =
        index_test::err_line("cannot read index " + path + ": ");
    warning.pop_back();
    EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
    std::string fatal =
        index_test::err_line("index cache " + path + " corrupt");
    EXPECT_TRUE(
        r.err.size() > fatal.size() &&
        r.err.compare(r.err.size() - fatal.size(), fatal.size(), fatal) == 0)
        << r.err;
  }
  EXPECT_GT(tried, 0);
}

}  // namespace
