// SPDX-License-Identifier: GPL-3.0-or-later
// What the library tells its callers about a file and a failed open, so
// that they need not read GDBM's codes or bytes, and the removal of a
// write in progress on a fatal signal.
#include <config.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <seccomp.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "index_testutil.h"

using index_test::with_ext;

namespace {
// While set, the next rename of a private file of the library first puts a
// link to this file in its place, as the owner of a directory that others
// update may do at that instant.
const char* slip_in = nullptr;
}  // namespace

extern "C" int __real_renameat(int olddirfd, const char* oldpath, int newdirfd,
                               const char* newpath);
extern "C" int __wrap_renameat(int olddirfd, const char* oldpath, int newdirfd,
                               const char* newpath) {
  if (slip_in && strstr(oldpath, ".new.")) {
    if (unlinkat(olddirfd, oldpath, 0) != 0 ||
        symlinkat(slip_in, olddirfd, oldpath) != 0)
      abort();
    slip_in = nullptr;
  }
  return __real_renameat(olddirfd, oldpath, newdirfd, newpath);
}

namespace {

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (struct dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') names.insert(e->d_name);
  if (d) closedir(d);
  return names;
}

std::string stamped_index(const testutil::TempDir& dir, const char* name,
                          const char* stamp) {
  const std::string path = dir.file(name);
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
  EXPECT_NE(db, nullptr);
  if (stamp)
    index_test::raw_store(db->file, index_test::z(VER_KEY),
                          index_test::z(stamp));
  index_test::store(db, "foo", with_ext("1", "foo"));
  EXPECT_EQ(man_gdbm_commit(db), 0);
  return path;
}

TEST(examine, says_what_a_file_is_without_changing_it) {
  testutil::TempDir dir;
  const std::string current = stamped_index(dir, "current.db", VER_ID);
  const std::string older = stamped_index(dir, "older.db", "2.4.0");
  const std::string unstamped = stamped_index(dir, "unstamped.db", nullptr);
  const std::string whole = testutil::read_file(current);
  auto file = [&](const char* name, const std::string& data) {
    testutil::write_file(dir.file(name), data);
    return dir.file(name);
  };
  uint32_t own;
  memcpy(&own, whole.data(), sizeof own);
  std::string swapped = whole, offsets32 = whole;
  uint32_t other = __builtin_bswap32(own), small = 0x13579acdu;
  memcpy(&swapped[0], &other, sizeof other);
  memcpy(&offsets32[0], &small, sizeof small);
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string subdir = dir.file("subdir");
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);

  struct Case {
    const char* what;
    std::string path;
    man_index_state want;
    const char* version;  // the stamp returned, or null
    int err;
  } cases[] = {
      {"an index of this version", current, MAN_INDEX_CURRENT, VER_ID, 0},
      {"an index of another version", older, MAN_INDEX_OTHER_VERSION, "2.4.0",
       0},
      {"a GDBM file without a stamp", unstamped, MAN_INDEX_UNSTAMPED, nullptr,
       0},
      {"text", file("text", std::string(5000, 'x')), MAN_INDEX_NOT_INDEX,
       nullptr, 0},
      {"an empty file", file("empty", ""), MAN_INDEX_NOT_INDEX, nullptr, 0},
      {"a FIFO, not opened for good", fifo, MAN_INDEX_NOT_INDEX, nullptr, 0},
      {"a directory", subdir, MAN_INDEX_NOT_INDEX, nullptr, 0},
      {"the other byte order", file("swapped", swapped), MAN_INDEX_BYTE_SWAPPED,
       nullptr, 0},
      {"32-bit offsets", file("offsets32", offsets32),
       MAN_INDEX_OTHER_OFFSET_SIZE, nullptr, 0},
      {"cut inside its header", file("cut", whole.substr(0, 100)),
       MAN_INDEX_DAMAGED, nullptr, 0},
      {"missing", dir.file("missing"), MAN_INDEX_SYSTEM_ERROR, nullptr, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::set<std::string> before = names_in(dir.path());
    char* version = reinterpret_cast<char*>(1);
    const char* reason = nullptr;
    errno = EBADF;
    EXPECT_EQ(man_gdbm_examine(c.path.c_str(), &version, &reason), c.want);
    EXPECT_EQ(errno, c.err);
    ASSERT_NE(reason, nullptr);
    if (c.version) {
      EXPECT_STREQ(version, c.version);
    } else {
      EXPECT_EQ(version, nullptr);
    }
    free(version);
    // GDBM's text for the damage, for the caller's message.
    if (c.want == MAN_INDEX_DAMAGED) {
      EXPECT_STRNE(reason, "");
    }
    EXPECT_EQ(man_gdbm_examine(c.path.c_str(), nullptr, nullptr), c.want);
    EXPECT_EQ(names_in(dir.path()), before);
  }
  EXPECT_EQ(testutil::read_file(current), whole);

  char* stamp = nullptr;
  man_gdbm_wrapper db = man_gdbm_open_wrapper(older.c_str(), GDBM_READER);
  ASSERT_NE(db, nullptr);
  stamp = dbver_get(db);
  EXPECT_STREQ(stamp, "2.4.0");
  free(stamp);
  man_gdbm_close(db);
  db = man_gdbm_open_wrapper(unstamped.c_str(), GDBM_READER);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(dbver_get(db), nullptr);
  man_gdbm_close(db);
}

TEST(examine, a_failed_open_is_told_by_cause) {
  testutil::TempDir dir;
  const std::string path = stamped_index(dir, "index.db", VER_ID);
  const std::string text = dir.file("text");
  testutil::write_file(text, std::string(5000, 'x'));
  man_gdbm_wrapper holder = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
  ASSERT_NE(holder, nullptr);
  struct Case {
    const char* what;
    std::string path;
    int flags;
    man_index_state want;
    int err;
  } cases[] = {
      {"another writer", path, GDBM_WRITER, MAN_INDEX_BUSY, 0},
      {"missing", dir.file("missing"), GDBM_READER, MAN_INDEX_SYSTEM_ERROR,
       ENOENT},
      {"not an index", text, GDBM_READER, MAN_INDEX_NOT_INDEX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(man_gdbm_open_wrapper(c.path.c_str(), c.flags), nullptr);
    const char* reason = nullptr;
    EXPECT_EQ(man_gdbm_open_failure(&reason), c.want);
    EXPECT_EQ(errno, c.err);
    ASSERT_NE(reason, nullptr);
    EXPECT_STRNE(reason, "");
  }
  man_gdbm_abandon(holder);
}

// Where the file system has no unnamed files (here: a seccomp filter
// refuses O_TMPFILE as such a file system does), the private file has a
// random name from the start: a fatal signal takes it away once the
// caller asks for it, and the next writer removes what SIGKILL left.
TEST(examine, a_named_private_file_goes_with_a_fatal_signal) {
  testutil::TempDir dir;
  const std::string path = stamped_index(dir, "index.db", VER_ID);
  const std::string before = testutil::read_file(path);
  for (int signo : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signo));
    testutil::ChildResult r = testutil::run_in_child([&] {
      scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
      if (!ctx ||
          seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EOPNOTSUPP), SCMP_SYS(openat), 1,
                           SCMP_A2(SCMP_CMP_MASKED_EQ, O_TMPFILE & ~O_DIRECTORY,
                                   O_TMPFILE & ~O_DIRECTORY)) != 0 ||
          seccomp_load(ctx) != 0)
        _exit(120);
      man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
      if (!db) _exit(121);
      index_test::store(db, "bar", with_ext("1", "bar"));
      if (man_gdbm_discard_on_signal(db) != 0) _exit(122);
      // The private file is there under its name while the handle is open.
      int named = 0;
      for (const std::string& n : names_in(dir.path()))
        named += n.rfind("index.db.new.", 0) == 0 && n.size() == 21;
      if (named != 1) _exit(123);
      raise(signo);
      _exit(124);
    });
    // A user-mode emulator takes no filter for the program it runs.
    if (r.exited() && r.exit_code() == 120)
      GTEST_SKIP() << "no seccomp filter could be loaded: " << r.describe();
    ASSERT_TRUE(r.signaled()) << r.describe();
    EXPECT_EQ(r.term_signal(), signo);
    std::set<std::string> left = names_in(dir.path());
    EXPECT_EQ(left.size(), signo == SIGTERM ? 2u : 3u);
    EXPECT_EQ(testutil::read_file(path), before);
    if (signo == SIGKILL) {
      std::string out = index_test::debug_output([&] {
        man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
        ASSERT_NE(db, nullptr);
        man_gdbm_abandon(db);
      });
      EXPECT_NE(out.find("left by a writer that did not finish"),
                std::string::npos)
          << out;
    }
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"index.db", "index.db.lock"}));
  }
}

// What the publication's rename put in the index's place is not the
// private file: the session says so instead of reporting success.
TEST(examine, a_publication_that_published_something_else_says_so) {
  testutil::TempDir dir;
  const std::string path = stamped_index(dir, "index.db", VER_ID);
  const std::string elsewhere = dir.file("elsewhere");
  testutil::write_file(elsewhere, "somebody else's");
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
  ASSERT_NE(db, nullptr);
  index_test::store(db, "bar", with_ext("1", "bar"));
  slip_in = elsewhere.c_str();
  errno = 0;
  EXPECT_EQ(man_gdbm_commit(db), -1);
  EXPECT_EQ(errno, ESTALE);
  EXPECT_EQ(slip_in, nullptr) << "no private file was renamed";
  slip_in = nullptr;
  // The link went where the index was; the file it names is untouched.
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testutil::read_file(elsewhere), "somebody else's");
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"elsewhere", "index.db", "index.db.lock"}));
}

}  // namespace
