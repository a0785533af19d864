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
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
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
// Or the call before which the file system mounted there loses its power.
long power_cut_at = 0;
const char* power_cut_mount = nullptr;

// Shut the file system down as a power cut does (xfs_io's shutdown without
// -f: the log is not flushed), then die.
[[noreturn]] void cut_power() {
  counting = false;
  pid_t pid = fork();
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execlp("xfs_io", "xfs_io", "-x", "-c", "shutdown", power_cut_mount,
           static_cast<char*>(nullptr));
    _exit(127);
  }
  testutil::wait_child(pid, 60, "xfs_io shutdown");
  kill(getpid(), SIGKILL);
  _exit(1);
}

// Before a power cut, the kernel writes dirty data back when it likes:
// before a seeded third of the calls, all of the file system's is written.
unsigned writeback_seed = 0;

void hit(int fd) {
  // Standard output and error are the test's, not the index's.
  if (!counting || (fd >= 0 && fd <= 2)) return;
  ++calls;
  if (calls == die_at) kill(getpid(), SIGKILL);
  if (calls == power_cut_at) cut_power();
  if (power_cut_at) {
    writeback_seed = writeback_seed * 1103515245u + 12345u;
    if ((writeback_seed >> 16) % 3 == 0) {
      int dir = open(power_cut_mount, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir >= 0) {
        syncfs(dir);
        close(dir);
      }
    }
  }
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

// Whether the index at path, dumped as got, is whole: read to its end by
// the dump and, where installed, by gdbm_dump.
bool whole_file(const Dump& got, const std::string& path) {
  return got.ok && (!have_gdbm_dump() || gdbm_dump_reads(path));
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
              KillCounts* counts, long stride) {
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

  for (long n = 1; n <= points; n += stride) {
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
    bool structure = whole_file(got, path);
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
  // Under a user-mode emulator, where every child runs some ten times
  // slower, every fifth point.
  const bool emulated =
      testutil::target_command("/bin/true", {"true"}).file != "/bin/true";
#if defined(__SANITIZE_ADDRESS__)
  const bool sanitized = true;
#else
  const bool sanitized = false;
#endif
  // And under AddressSanitizer, every third.
  const long stride = emulated ? 5 : sanitized ? 3 : 1;
  for (const auto& r : runs) campaign(dir, r.seed, r.flags, &counts, stride);
  printf("%s\n", counts.str().c_str());
  int partial = 0;
  for (const std::string& f : counts.faults)
    partial += f.find("neither old") != std::string::npos;
  printf("of the other outcomes: %d a part of the session, %zu damaged\n",
         partial, counts.faults.size() - static_cast<size_t>(partial));
  EXPECT_GT(counts.kills, 300 / stride);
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

// Waits for the child pid up to ms milliseconds, then kills it and fails
// the test; its wait status, or -1 where it could not be waited for (which
// no WIFEXITED or WIFSIGNALED check takes for an ending).
int wait_or_kill(pid_t pid, long ms) {
  return testutil::wait_child(pid, static_cast<int>((ms + 999) / 1000),
                              "child " + std::to_string(pid));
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
    // A reader ends within one lookup of the stop; a stuck one is killed.
    for (pid_t pid : pids) wait_or_kill(pid, 10000);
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

namespace {

// The state of one entry of the index at path, as a new reader sees it:
// its description, or "" when it is not there.
std::string whatis_of(const std::string& path, const char* name) {
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_READER);
  if (!db) return "<no index>";
  mandata* m = dblookup_exact(db, name, "1", true);
  std::string out = m ? m->whatis : "";
  free_mandata_struct(m);
  man_gdbm_close(db);
  return out;
}

std::string whatis_in(man_gdbm_wrapper db, const char* name) {
  mandata* m = dblookup_exact(db, name, "1", true);
  std::string out = m ? m->whatis : "";
  free_mandata_struct(m);
  return out;
}

TEST_F(gdbm_backend, a_write_handle_is_seen_by_others_only_once_published) {
  testutil::TempDir dir;
  const std::string path = dir.file("index.db");
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
  ASSERT_NE(db, nullptr);
  dbver_wr(db);
  index_test::store(db, "foo", with_ext("1", "first"));
  // A new index is not there before it is published; the handle sees its
  // own store at once.
  EXPECT_EQ(whatis_in(db, "foo"), "first");
  // Nor is the private file: nobody can open it by a name.
  EXPECT_EQ(access(path.c_str(), F_OK), -1);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"index.db.lock"}));
  EXPECT_EQ(man_gdbm_commit(db), 0);
  EXPECT_EQ(whatis_of(path, "foo"), "first");
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"index.db", "index.db.lock"}));

  // An update: a reader open before the publication keeps its version.
  man_gdbm_wrapper reader = man_gdbm_open_wrapper(path.c_str(), GDBM_READER);
  ASSERT_NE(reader, nullptr);
  db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
  ASSERT_NE(db, nullptr);
  Entry second = with_ext("1", "second");
  second.seconds = 200;
  index_test::store(db, "foo", second);
  EXPECT_EQ(whatis_in(db, "foo"), "second");
  EXPECT_EQ(whatis_of(path, "foo"), "first");
  man_gdbm_close(db);
  EXPECT_EQ(whatis_of(path, "foo"), "second");
  EXPECT_EQ(whatis_in(reader, "foo"), "first");
  man_gdbm_close(reader);

  // Abandoned: nothing of it is published, nothing of it stays, nor what
  // a writer killed earlier left.
  // A private file has a name only from just before its publication, or
  // where the file system has no unnamed files; an earlier version's name
  // goes too.  Names of the same shape that are not private files stay.
  for (const char* left : {".new", ".new.Ab3dE6f_", ".new.-9zZ0aQx"})
    testutil::write_file(path + left, "left by a killed writer");
  testutil::write_file(path + ".new.short", "another program's file");
  ASSERT_EQ(symlink("index.db.new.Ab3dE6f_", (path + ".new.linkLink").c_str()),
            0);
  db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
  ASSERT_NE(db, nullptr);
  Entry third = with_ext("1", "third");
  third.seconds = 300;
  index_test::store(db, "foo", third);
  man_gdbm_abandon(db);
  EXPECT_EQ(whatis_of(path, "foo"), "second");
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"index.db", "index.db.lock",
                                   "index.db.new.short",
                                   "index.db.new.linkLink"}));
  unlink((path + ".new.short").c_str());
  unlink((path + ".new.linkLink").c_str());

  // Read handles and null go the plain way.
  reader = man_gdbm_open_wrapper(path.c_str(), GDBM_READER);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(man_gdbm_commit(reader), 0);
  man_gdbm_abandon(man_gdbm_open_wrapper(path.c_str(), GDBM_READER));
  EXPECT_EQ(man_gdbm_commit(nullptr), 0);
  man_gdbm_abandon(nullptr);
  EXPECT_EQ(whatis_of(path, "foo"), "second");
}

TEST_F(gdbm_backend, the_published_file_keeps_its_mode_owner_and_link) {
  testutil::TempDir dir;
  const std::string target = dir.file("real.db");
  const std::string link = dir.file("index.db");
  man_gdbm_wrapper db = man_gdbm_open_wrapper(target.c_str(), GDBM_NEWDB);
  ASSERT_NE(db, nullptr);
  index_test::store(db, "foo", with_ext("1", "first"));
  man_gdbm_close(db);
  ASSERT_EQ(chmod(target.c_str(), 0640), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(symlink("real.db", link.c_str()), 0);
  struct stat before;
  ASSERT_EQ(stat(target.c_str(), &before), 0);

  for (int flags : {GDBM_WRITER, GDBM_WRCREAT, GDBM_NEWDB}) {
    SCOPED_TRACE(flags);
    db = man_gdbm_open_wrapper(link.c_str(), flags);
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(db->name, link.c_str());
    Entry e = with_ext("1", "flags " + std::to_string(flags));
    e.seconds = 1000 + flags;
    index_test::store(db, "foo", e);
    ASSERT_EQ(man_gdbm_commit(db), 0);
    struct stat lst, st;
    ASSERT_EQ(lstat(link.c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, before.st_uid);
    EXPECT_EQ(st.st_gid, before.st_gid);
    EXPECT_EQ(whatis_of(link, "foo"), "flags " + std::to_string(flags));
  }
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"index.db", "real.db", "real.db.lock"}));
}

TEST_F(gdbm_backend, a_second_writer_waits_its_time_then_is_busy) {
  testutil::TempDir dir;
  const std::string path = versioned_index(dir, 1);
  man_gdbm_wrapper first = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
  ASSERT_NE(first, nullptr);
  // Busy at once, by default, for every write mode; readers go on.
  for (int flags : {GDBM_WRITER, GDBM_WRCREAT, GDBM_NEWDB}) {
    SCOPED_TRACE(flags);
    gdbm_errno = GDBM_NO_ERROR;
    errno = 0;
    EXPECT_EQ(man_gdbm_open_wrapper(path.c_str(), flags), nullptr);
    EXPECT_EQ(gdbm_errno, GDBM_CANT_BE_WRITER);
    EXPECT_EQ(errno, EAGAIN);
  }
  EXPECT_EQ(whatis_of(path, "page1"), "version 1");

  // With a wait, a writer that holds on makes the open fail after it; one
  // that lets go in time gives the lock to the waiting one.
  EXPECT_EQ(man_gdbm_set_lock_wait(200), 0);
  long start = now_ms();
  EXPECT_EQ(man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER), nullptr);
  EXPECT_GE(now_ms() - start, 200);
  EXPECT_EQ(gdbm_errno, GDBM_CANT_BE_WRITER);

  man_gdbm_abandon(first);

  // A writer that lets go in time hands the lock to the waiting one, which
  // then starts from what the other published.  The holder is a child: a
  // child forked while this process held the lock would hold it too.  It
  // says on one pipe that it holds the lock and on another that it has
  // let go; the open must come back after the second, whatever the
  // scheduler did in between.
  EXPECT_EQ(man_gdbm_set_lock_wait(20000), 200);
  int held[2], released[2];
  ASSERT_EQ(pipe(held), 0);
  ASSERT_EQ(pipe(released), 0);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(held[0]);
    close(released[0]);
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
    if (!db) _exit(3);
    if (::write(held[1], "h", 1) != 1) _exit(4);
    index_test::store(db, "page1", page_entry("1", 2, "version 2"));
    // Gives the parent's open the time to find the lock taken; the order
    // checked below holds however long this lasts.
    usleep(100000);
    if (man_gdbm_commit(db) != 0) _exit(5);
    _exit(::write(released[1], "r", 1) == 1 ? 0 : 6);
  }
  close(held[1]);
  close(released[1]);
  char c;
  ASSERT_EQ(read(held[0], &c, 1), 1);
  close(held[0]);
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
  struct pollfd let_go = {released[0], POLLIN, 0};
  int released_before_open = poll(&let_go, 1, 0);
  int status = wait_or_kill(pid, 30000);
  close(released[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_NE(db, nullptr) << gdbm_strerror(gdbm_errno);
  EXPECT_EQ(whatis_in(db, "page1"), "version 2");
  EXPECT_EQ(released_before_open, 1)
      << "the open came back while the other writer held the lock";
  man_gdbm_abandon(db);
  man_gdbm_set_lock_wait(-5);
  EXPECT_EQ(man_gdbm_set_lock_wait(0), 0);
}

TEST_F(gdbm_backend, a_failed_publication_leaves_the_index_as_it_was) {
  testutil::TempDir dir;
  const std::string path = versioned_index(dir, 1);
  const std::string before = testutil::read_file(path);
  // GDBM failing while it syncs or closes the private file: the commit
  // says so, the close warns.
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "man_gdbm_close" : "man_gdbm_commit");
    testutil::ChildResult r = testutil::run_in_child(
        [&] {
          man_gdbm_wrapper db =
              man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
          if (!db) _exit(3);
          index_test::store(db, "page1", page_entry("1", 2, "version 2"));
          gdbm_seam::fatal_nth(gdbm_seam::Call::close, 1, "sync failed");
          errno = EIO;
          if (by_close) {
            man_gdbm_close(db);
            _exit(0);
          }
          int result = man_gdbm_commit(db);
          _exit(result == -1 && errno != 0 ? 0 : 4);
        },
        testutil::ChildEnd::quick_exit);
    EXPECT_TRUE(r.exited() && r.exit_code() == 0) << r.describe();
    EXPECT_EQ(r.err, by_close
                         ? index_test::err_line("cannot publish index " + path +
                                                ": " + strerror(EIO))
                         : "");
    EXPECT_EQ(testutil::read_file(path), before);
    EXPECT_EQ(access((path + ".new").c_str(), F_OK), -1);
  }
}

}  // namespace

namespace {


// What a campaign on a file system found, in memory shared with the
// children that ran it.
struct FsCounts {
  int cuts = 0, old_state = 0, new_state = 0, other = 0, retried_to_new = 0;
  int leftovers = 0, shared_copy = 0, unshared_copy = 0;
  char first_fault[256];
};

// Whether any extent of the file at path is shared with another file.
int shares_extents(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // The header and room for its extents, in one aligned block.
  alignas(struct fiemap) char
      buf[sizeof(struct fiemap) + 64 * sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(buf);
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 64;
  int rc = ioctl(fd, FS_IOC_FIEMAP, map);
  close(fd);
  if (rc != 0) return -1;
  for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
    if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED) return 1;
  return 0;
}

// An update session on the file system fs, cut before each of cuts chosen
// calls of its file-changing system calls, spread over all of them (the
// publication's last calls among them): by SIGKILL, or with power_cut by
// shutting the file system down as a power cut does (xfs_io's shutdown:
// what is not on the disk is lost) and mounting it again; before a power
// cut, dirty data is written back at seeded points of the session, as the
// kernel may.  The base index
// comes from base, built elsewhere.
FsCounts fs_campaign(index_test::TestFs& fs, const std::string& base, int cuts,
                     bool power_cut) {
  auto* counts = static_cast<FsCounts*>(
      mmap(nullptr, sizeof(FsCounts), PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (counts) FsCounts{};
  const std::string base_data = testutil::read_file(base);
  const std::vector<Op> ops = session_ops(7);
  const std::string path = fs.mnt() + "/index.db";
  int rc = fs.run([&]() -> int {
    auto fresh = [&] {
      for (const std::string& f : names_in(fs.mnt()))
        if (f != "lost+found") unlink((fs.mnt() + "/" + f).c_str());
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 ||
          ::write(fd, base_data.data(), base_data.size()) !=
              static_cast<ssize_t>(base_data.size()) ||
          fsync(fd) != 0)
        return false;
      syncfs(fd);
      close(fd);
      return true;
    };
    auto session = [&] {
      man_gdbm_wrapper db =
          man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER | GDBM_NOMMAP);
      if (!db) _exit(3);
      run_ops(db, ops);
      man_gdbm_close(db);
    };
    // The uncut session: the new index, and the number of calls.
    if (!fresh()) return 10;
    auto* calls =
        static_cast<long*>(mmap(nullptr, sizeof(long), PROT_READ | PROT_WRITE,
                                MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    pid_t pid = fork();
    if (pid == 0) {
      // A copy made right after the open shows how it was made.
      man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
      if (!db) _exit(3);
      int shared = shares_extents("/proc/self/fd/" +
                                  std::to_string(gdbm_fdesc(db->file)));
      man_gdbm_abandon(db);
      kill_point::counting = true;
      session();
      kill_point::counting = false;
      *calls = kill_point::calls;
      _exit(shared == 1 ? 21 : 20);
    }
    int status = testutil::wait_child(pid, 60, "the counting session");
    if (!WIFEXITED(status) || WEXITSTATUS(status) < 20) return 11;
    ++(WEXITSTATUS(status) == 21 ? counts->shared_copy : counts->unshared_copy);
    const long points = *calls;
    const Dump before = dump(base), after = dump(path);
    if (!after.ok || points < cuts) return 12;
    for (int i = 0; i < cuts; ++i) {
      long n = 1 + i * (points - 1) / (cuts - 1);
      if (!fresh()) return 13;
      pid = fork();
      if (pid == 0) {
        kill_point::counting = true;
        kill_point::die_at = n;
        if (power_cut) {
          // Right before the chosen call: cut the power, then die.
          kill_point::die_at = 0;
          kill_point::power_cut_at = n;
          kill_point::power_cut_mount = fs.mnt().c_str();
          kill_point::writeback_seed = static_cast<unsigned>(n);
        }
        session();
        _exit(0);
      }
      status = testutil::wait_child(pid, 60, "the session killed at a call");
      ++counts->cuts;
      if (power_cut && !fs.remount()) return 14;
      const Dump got = dump(path);
      bool whole = whole_file(got, path);
      if (whole && got.raw == before.raw) {
        ++counts->old_state;
      } else if (whole && got.raw == after.raw) {
        ++counts->new_state;
      } else {
        if (++counts->other == 1)
          snprintf(counts->first_fault, sizeof counts->first_fault,
                   "call %ld of %ld: %s, %zu keys (old %zu, new %zu)", n,
                   points, got.ok ? "whole" : got.why.c_str(), got.raw.size(),
                   before.raw.size(), after.raw.size());
        continue;
      }
      // The next writer finishes the work and removes what was left.
      pid = fork();
      if (pid == 0) {
        session();
        _exit(0);
      }
      status = testutil::wait_child(pid, 60, "the session after the cut");
      if (dump(path).raw == after.raw) ++counts->retried_to_new;
      for (const std::string& f : names_in(fs.mnt()))
        if (f != "index.db" && f != "index.db.lock" && f != "lost+found")
          ++counts->leftovers;
    }
    return 0;
  });
  FsCounts out = *counts;
  munmap(counts, sizeof(FsCounts));
  if (rc != 0)
    snprintf(out.first_fault, sizeof out.first_fault, "campaign ended with %d",
             rc);
  if (rc != 0) out.other = -rc;
  return out;
}

std::string base_index(const testutil::TempDir& dir) {
  std::string base = dir.file("base.db");
  man_gdbm_wrapper db = man_gdbm_open_wrapper(base.c_str(), GDBM_NEWDB);
  EXPECT_NE(db, nullptr);
  dbver_wr(db);
  run_ops(db, base_ops());
  man_gdbm_close(db);
  return base;
}

TEST_F(gdbm_backend, power_cut_during_an_update_leaves_old_or_new_index) {
  index_test::TestFs fs("xfs");
  if (!fs.why().empty()) GTEST_SKIP() << fs.why();
  if (testutil::run_shell("command -v xfs_io").out.empty())
    GTEST_SKIP() << "no xfs_io";
  testutil::TempDir dir;
  FsCounts c = fs_campaign(fs, base_index(dir), 40, true);
  printf(
      "XFS, %d power cuts: %d left the old index, %d the new one, %d "
      "anything else; %d retried to the new index; %d files left\n",
      c.cuts, c.old_state, c.new_state, c.other, c.retried_to_new, c.leftovers);
  EXPECT_EQ(c.cuts, 40);
  EXPECT_EQ(c.other, 0) << c.first_fault;
  EXPECT_EQ(c.retried_to_new, c.old_state + c.new_state);
  EXPECT_EQ(c.leftovers, 0);
}

TEST_F(gdbm_backend, every_file_system_publishes_whole_updates) {
  testutil::TempDir dir;
  const std::string base = base_index(dir);
  // Reflinks where the file system has them, a copy elsewhere.
  const struct {
    const char* type;
    bool clones;
  } cases[] = {
      {"xfs", true}, {"btrfs", true}, {"ext4", false}, {"tmpfs", false}};
  int tested = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    index_test::TestFs fs(c.type);
    if (!fs.why().empty()) {
      printf("%s not tested: %s\n", c.type, fs.why().c_str());
      continue;
    }
    ++tested;
    FsCounts k = fs_campaign(fs, base, 30, false);
    printf(
        "%s, %d kills: %d left the old index, %d the new one, %d anything "
        "else; copy %s\n",
        c.type, k.cuts, k.old_state, k.new_state, k.other,
        k.shared_copy ? "shares its blocks" : "is a full copy");
    EXPECT_EQ(k.cuts, 30);
    EXPECT_EQ(k.other, 0) << k.first_fault;
    EXPECT_EQ(k.retried_to_new, k.old_state + k.new_state);
    EXPECT_EQ(k.leftovers, 0);
    EXPECT_EQ(k.shared_copy, c.clones ? 1 : 0);
  }
  if (tested == 0) GTEST_SKIP() << "no file system could be mounted";
}

}  // namespace
