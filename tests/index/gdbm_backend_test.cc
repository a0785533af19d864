// SPDX-License-Identifier: GPL-3.0-or-later
// Opening, timing and closing an index through the GDBM binding.
#include <config.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <manutil/debug.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "gdbm_seam.h"
#include "index/internal.h"
#include "index_testutil.h"

using gdbm_seam::Call;
using index_test::debug_output;
using index_test::TempIndex;
using index_test::z;

namespace {

class gdbm_backend : public index_test::SeamTest {
 protected:
};

// An index file with one entry, closed again.
std::string make_index(const testutil::TempDir& dir) {
  std::string path = dir.file("made.db");
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
  EXPECT_NE(db, nullptr);
  index_test::store(db, "foo", {});
  man_gdbm_close(db);
  return path;
}

// An index of 3000 entries cut in half, as a crash or a full disk leaves
// it: GDBM's header promises buckets that are gone.
std::string cut_big_index(const testutil::TempDir& dir) {
  std::string path = dir.file("big.db");
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
  EXPECT_NE(db, nullptr);
  for (int i = 0; i < 3000; ++i)
    index_test::store(db, "page" + std::to_string(i), {});
  man_gdbm_close(db);
  std::string whole = testutil::read_file(path);
  testutil::write_file(path, whole.substr(0, whole.size() / 2));
  return path;
}

TEST_F(gdbm_backend, open_probes_the_version_key_unless_newdb) {
  struct Case {
    int flags;
    bool probe;
  } cases[] = {
      {GDBM_NEWDB, false},
      {GDBM_NEWDB | GDBM_FAST, false},
      {GDBM_READER, true},
      {GDBM_WRITER, true},
      {GDBM_WRCREAT, true},
      {GDBM_WRITER | GDBM_FAST, true},
      {GDBM_NEWDB | GDBM_NOLOCK, true},  // NEWDB with another flag probes
  };
  testutil::TempDir dir;
  std::string path = make_index(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    gdbm_seam::reset();
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), c.flags);
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(db->name, path.c_str());
    EXPECT_NE(db->name, path.c_str());  // the handle's own copy
    EXPECT_EQ(gdbm_seam::count(Call::open), 1);
    if (c.probe)
      EXPECT_EQ(gdbm_seam::keys(Call::fetch),
                std::vector<std::string>{z("$version$")});
    else
      EXPECT_EQ(gdbm_seam::count(Call::fetch), 0);
    man_gdbm_close(db);
    EXPECT_EQ(gdbm_seam::count(Call::close), 1);
  }
}

TEST_F(gdbm_backend, open_descriptor_is_close_on_exec) {
  testutil::TempDir dir;
  std::string path = make_index(dir);
  for (int flags : {GDBM_NEWDB, GDBM_READER, GDBM_WRITER}) {
    SCOPED_TRACE(flags);
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), flags);
    ASSERT_NE(db, nullptr);
    int fd_flags = fcntl(gdbm_fdesc(db->file), F_GETFD);
    EXPECT_NE(fd_flags, -1);
    EXPECT_TRUE(fd_flags & FD_CLOEXEC);
    man_gdbm_close(db);
  }
}

TEST_F(gdbm_backend, open_of_what_is_no_index_returns_null) {
  testutil::TempDir dir;
  testutil::write_file(dir.file("text"), "this is not a GDBM file at all\n");
  testutil::write_file(dir.file("empty"), "");
  ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0755), 0);
  // A real index cut short, as a crash or a full disk leaves it.
  std::string cut = make_index(dir);
  std::string whole = testutil::read_file(cut);
  testutil::write_file(dir.file("cut"), whole.substr(0, whole.size() / 3));

  struct Case {
    std::string path;
    int flags;
  } cases[] = {
      {dir.file("text"), GDBM_READER},    {dir.file("text"), GDBM_WRITER},
      {dir.file("empty"), GDBM_READER},   {dir.file("subdir"), GDBM_READER},
      {dir.file("subdir"), GDBM_WRCREAT}, {dir.file("missing"), GDBM_READER},
      {dir.file("cut"), GDBM_READER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags));
    int fds = testutil::count_open_fds();
    testing::internal::CaptureStderr();
    EXPECT_EQ(man_gdbm_open_wrapper(c.path.c_str(), c.flags), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testutil::count_open_fds(), fds);
  }
  EXPECT_EQ(access(dir.file("missing").c_str(), F_OK), -1);
  EXPECT_EQ(testutil::read_file(dir.file("text")),
            "this is not a GDBM file at all\n");
}

// The causes a failed open leaves in gdbm_errno and errno, in a child (so
// that a lock held by this process or a changed identity counts).
struct OpenCause {
  int gdbm = -1;
  int sys = -1;
  bool operator==(const OpenCause&) const = default;
};
std::ostream& operator<<(std::ostream& os, const OpenCause& c) {
  return os << "{gdbm_errno " << c.gdbm << " (" << gdbm_strerror(c.gdbm)
            << "), errno " << c.sys << " (" << strerror(c.sys) << ")}";
}

OpenCause failed_open(const std::string& path, int flags, uid_t as = 0) {
  testutil::ChildResult r = testutil::run_in_child([&] {
    if (as != 0 && setuid(as) != 0) _exit(4);
    gdbm_errno = GDBM_NO_ERROR;
    errno = 0;
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), flags);
    int g = gdbm_errno, e = errno;
    if (db) _exit(3);
    printf("%d %d", g, e);
  });
  OpenCause c;
  EXPECT_TRUE(r.exited() && r.exit_code() == 0) << r.describe();
  sscanf(r.out.c_str(), "%d %d", &c.gdbm, &c.sys);
  return c;
}

TEST_F(gdbm_backend, failed_open_keeps_its_cause) {
  testutil::TempDir dir;
  std::string text(8192, 'x');
  testutil::write_file(dir.file("text"), text);
  testutil::write_file(dir.file("empty"), "");
  std::string index = make_index(dir);
  std::string whole = testutil::read_file(index);
  testutil::write_file(dir.file("header"), whole.substr(0, 100));
  std::string locked = dir.file("locked.db");
  testutil::write_file(locked, whole);
  std::string closed = dir.file("closed.db");
  testutil::write_file(closed, whole);
  ASSERT_EQ(chmod(closed.c_str(), 0), 0);
  // The same index as another architecture writes it: GDBM's magic number
  // in the other byte order, or the one of 32-bit offsets (its variant
  // 0x13579acd).  GDBM reads the first four bytes and gives up.
  auto with_magic = [&](const std::string& name, uint32_t magic) {
    std::string data = whole;
    memcpy(&data[0], &magic, sizeof magic);
    testutil::write_file(dir.file(name), data);
    return dir.file(name);
  };
  uint32_t own;
  memcpy(&own, whole.data(), sizeof own);
  const std::string swapped = with_magic("swapped.db", __builtin_bswap32(own));
  const std::string offsets32 = with_magic("offsets32.db", 0x13579acdu);

  struct Case {
    const char* what;
    std::string path;
    int flags;
    OpenCause want;
    uid_t as = 0;
  } cases[] = {
      {"missing",
       dir.file("missing"),
       GDBM_READER,
       {GDBM_FILE_OPEN_ERROR, ENOENT}},
      {"missing, writer",
       dir.file("missing"),
       GDBM_WRITER,
       {GDBM_FILE_OPEN_ERROR, ENOENT}},
      {"another writer holds the writer lock",
       locked,
       GDBM_WRITER,
       {GDBM_CANT_BE_WRITER, EAGAIN}},
      {"another writer holds the writer lock, new index",
       locked,
       GDBM_NEWDB,
       {GDBM_CANT_BE_WRITER, EAGAIN}},
      {"not a GDBM file",
       dir.file("text"),
       GDBM_READER,
       {GDBM_BAD_MAGIC_NUMBER, 0}},
      {"empty", dir.file("empty"), GDBM_READER, {GDBM_EMPTY_DATABASE, 0}},
      {"cut inside its header",
       dir.file("header"),
       GDBM_READER,
       {GDBM_BAD_HEADER, 0}},
      {"cut inside its header, writer",
       dir.file("header"),
       GDBM_WRITER,
       {GDBM_BAD_HEADER, 0}},
      {"byte-swapped", swapped, GDBM_READER, {GDBM_BYTE_SWAPPED, 0}},
      {"byte-swapped, writer", swapped, GDBM_WRITER, {GDBM_BYTE_SWAPPED, 0}},
      {"32-bit offsets", offsets32, GDBM_READER, {GDBM_BAD_FILE_OFFSET, 0}},
      {"in a directory that does not exist, new index",
       dir.file("no/such.db"),
       GDBM_NEWDB,
       {GDBM_FILE_OPEN_ERROR, ENOENT}},
  };
  man_gdbm_wrapper holder = man_gdbm_open_wrapper(locked.c_str(), GDBM_WRITER);
  ASSERT_NE(holder, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(failed_open(c.path, c.flags, c.as), c.want);
  }
  man_gdbm_close(holder);
  // No failed write open leaves a private file behind, nor a lock file
  // where it found no index.
  for (const char* name : {"header.db.new", "swapped.db.new", "locked.db.new",
                           "missing.lock", "missing.new", "header.new"})
    EXPECT_NE(access(dir.file(name).c_str(), F_OK), 0) << name;

  // Permissions are no obstacle to root: the check needs another user.
  if (geteuid() == 0) {
    EXPECT_EQ(failed_open(closed, GDBM_READER, 65534),
              (OpenCause{GDBM_FILE_OPEN_ERROR, EACCES}));
    // A writer needs the directory too: its private file goes there.
    testutil::TempDir ro;
    ASSERT_EQ(chmod(ro.path().c_str(), 0755), 0);
    std::string theirs = ro.file("theirs.db");
    testutil::write_file(theirs, whole);
    ASSERT_EQ(chmod(theirs.c_str(), 0666), 0);
    EXPECT_EQ(failed_open(theirs, GDBM_WRITER, 65534),
              (OpenCause{GDBM_FILE_OPEN_ERROR, EACCES}));
  } else {
    EXPECT_EQ(failed_open(closed, GDBM_READER),
              (OpenCause{GDBM_FILE_OPEN_ERROR, EACCES}));
  }
}

TEST_F(gdbm_backend, trapped_or_failed_probe_keeps_its_cause) {
  // A file cut where its buckets are: GDBM raises its fatal error in the
  // probe, after setting its code; the close of the half-open file must not
  // wipe that code (it resets gdbm_errno).
  testutil::TempDir dir;
  std::string path = cut_big_index(dir);
  OpenCause trapped = failed_open(path, GDBM_READER);
  EXPECT_NE(trapped.gdbm, GDBM_NO_ERROR) << trapped;
  EXPECT_NE(trapped.gdbm, GDBM_FILE_OPEN_ERROR) << trapped;
  EXPECT_EQ(trapped.sys != 0, bool(gdbm_check_syserr(trapped.gdbm))) << trapped;

  // A probe that GDBM refuses: its code stays, with errno only for a failed
  // system call.
  std::string index = make_index(dir);
  struct Case {
    gdbm_error error;
    OpenCause want;
  } cases[] = {
      {GDBM_NEED_RECOVERY, {GDBM_NEED_RECOVERY, 0}},
      {GDBM_BAD_BUCKET, {GDBM_BAD_BUCKET, 0}},
      {GDBM_FILE_READ_ERROR, {GDBM_FILE_READ_ERROR, EIO}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(gdbm_strerror(c.error));
    gdbm_seam::fail_nth(Call::fetch, 1, c.error);
    EXPECT_EQ(failed_open(index, GDBM_READER), c.want);
    gdbm_seam::reset();
  }
}

TEST_F(gdbm_backend, gdbm_out_of_memory_is_memory_exhausted) {
  // GDBM's failed allocations are the process's, not damage of the file.
  std::string path;
  TempIndex idx;
  dbver_wr(idx.db());
  index_test::store(idx.db(), "foo", index_test::with_ext("1"));
  index_test::store(idx.db(), "foo", index_test::with_ext("3"));
  std::string mem = index_test::err_line("memory exhausted");
  struct Case {
    const char* what;
    Call call;
    std::function<void()> run;
  } cases[] = {
      {"name lookup", Call::fetch,
       [&] { gl_list_free(dblookup_all(idx.db(), "foo", nullptr, false)); }},
      {"pattern walk, key", Call::nextkey,
       [&] {
         gl_list_free(
             dblookup_pattern(idx.db(), "*", nullptr, false, false, false));
       }},
      {"pattern walk, content", Call::fetch,
       [&] {
         gl_list_free(
             dblookup_pattern(idx.db(), "*", nullptr, false, false, false));
       }},
      {"sorted walk", Call::firstkey,
       [&] { free(man_gdbm_firstkey(idx.db()).dptr); }},
      {"store", Call::store,
       [&] { index_test::store(idx.db(), "bar", index_test::with_ext("1")); }},
      {"delete", Call::remove,
       [&] {
         mandata info = {};
         info.ext = "1";
         dbdelete(idx.db(), "foo", &info);
       }},
      {"version", Call::fetch, [&] { dbver_rd(idx.db()); }},
      {"open", Call::open,
       [&] {
         man_gdbm_close(man_gdbm_open_wrapper(idx.path().c_str(), GDBM_READER));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    index_test::expect_exit(
        [&] {
          gdbm_seam::fail_nth(c.call, 1, GDBM_MALLOC_ERROR);
          c.run();
        },
        EXIT_FAILURE, mem);
  }
}

TEST_F(gdbm_backend, fatal_error_inside_gdbm_open_returns_null) {
  testutil::TempDir dir;
  std::string path = dir.file("x.db");
  gdbm_seam::fatal_nth(Call::open, 1, "broken header");
  std::string out = debug_output([&] {
    EXPECT_EQ(man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB), nullptr);
  });
  EXPECT_EQ(out, "gdbm error: broken header\n");
  // The trap is disarmed again: the next open works.
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
  EXPECT_NE(db, nullptr);
  man_gdbm_close(db);
}

TEST_F(gdbm_backend, trapped_probe_closes_the_file) {
  testutil::TempDir dir;
  std::string path = make_index(dir);
  gdbm_seam::reset();
  gdbm_seam::fatal_nth(Call::fetch, 1, "bad bucket");
  std::string out = debug_output([&] {
    EXPECT_EQ(man_gdbm_open_wrapper(path.c_str(), GDBM_READER), nullptr);
  });
  EXPECT_EQ(out, "gdbm error: bad bucket\n");
  EXPECT_EQ(gdbm_seam::count(Call::close), 1);

  int fds = testutil::count_open_fds();
  for (int i = 0; i < 1000; ++i) {
    gdbm_seam::fatal_nth(Call::fetch, 1, "bad bucket");
    ASSERT_EQ(man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER), nullptr);
  }
  EXPECT_EQ(testutil::count_open_fds(), fds);
  EXPECT_EQ(gdbm_seam::count(Call::open), 1001);
  EXPECT_EQ(gdbm_seam::count(Call::close), 1001);

  // Nothing stays locked: a writer gets the file.
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
  ASSERT_NE(db, nullptr);
  man_gdbm_close(db);
}

TEST_F(gdbm_backend, truncated_file_trips_the_trap_in_the_probe) {
  // A real damaged file: GDBM's header promises buckets that are gone, and
  // it raises its fatal error while the probe reads one.
  testutil::TempDir dir;
  std::string path = cut_big_index(dir);

  gdbm_seam::reset();
  std::string out = debug_output([&] {
    EXPECT_EQ(man_gdbm_open_wrapper(path.c_str(), GDBM_READER), nullptr);
  });
  EXPECT_EQ(out.rfind("gdbm error: ", 0), 0u) << out;
  ASSERT_EQ(gdbm_seam::count(Call::fetch), 1) << "not trapped in the probe";
  int fds = testutil::count_open_fds();
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(man_gdbm_open_wrapper(path.c_str(), GDBM_READER), nullptr);
  EXPECT_EQ(testutil::count_open_fds(), fds);
  EXPECT_EQ(gdbm_seam::count(Call::close), 1001);
}

TEST_F(gdbm_backend, probe_failing_by_damage_fails_the_open) {
  testutil::TempDir dir;
  std::string path = make_index(dir);

  // Absence is what an unstamped index answers: the open goes on.
  gdbm_seam::fail_nth(Call::fetch, 1, GDBM_ITEM_NOT_FOUND);
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_READER);
  EXPECT_NE(db, nullptr);
  man_gdbm_close(db);

  gdbm_seam::reset();
  int fds = testutil::count_open_fds();
  gdbm_seam::fail_nth(Call::fetch, 1, GDBM_BAD_BUCKET);
  std::string out = debug_output([&] {
    EXPECT_EQ(man_gdbm_open_wrapper(path.c_str(), GDBM_READER), nullptr);
  });
  EXPECT_EQ(
      out, std::string("gdbm error: ") + gdbm_strerror(GDBM_BAD_BUCKET) + "\n");
  EXPECT_EQ(gdbm_seam::count(Call::close), 1);
  EXPECT_EQ(testutil::count_open_fds(), fds);
}

TEST_F(gdbm_backend, fatal_error_after_the_open_is_reported_not_trapped) {
  testutil::TempDir dir;
  std::string path = make_index(dir);
  // Reported against the handle GDBM was working on, with status 2; on a
  // write handle, a failed write ends its update, whose private file goes.
  struct Case {
    const char* what;
    int flags;
    gdbm_error code;  // what GDBM's fatal error stands for
    std::vector<std::string> err;
  } cases[] = {
      {"reader",
       GDBM_READER,
       GDBM_FILE_READ_ERROR,
       {"cannot read index " + path + ": read error",
        "index cache " + path + " corrupt"}},
      {"writer, damage",
       GDBM_WRITER,
       GDBM_FILE_SEEK_ERROR,
       {"cannot read index " + path + ": read error",
        "index cache " + path + " corrupt"}},
      {"writer, failed write",
       GDBM_WRITER,
       GDBM_FILE_WRITE_ERROR,
       {"cannot update index " + path + ", which is left as it was: " +
        gdbm_strerror(GDBM_FILE_WRITE_ERROR) + ": " + strerror(ENOSPC)}},
  };
  const std::string before = testutil::read_file(path);
  const std::string other_path = dir.file("other.db");
  testutil::write_file(other_path, before);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    for (const std::string& line : c.err) err += index_test::err_line(line);
    index_test::expect_exit(
        [&] {
          // Opened last, but not the one GDBM works on.
          man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), c.flags);
          man_gdbm_wrapper other =
              man_gdbm_open_wrapper(other_path.c_str(), GDBM_READER);
          if (!other || !db) _exit(10);
          gdbm_seam::fatal_nth(Call::fetch, 1, "read error");
          gdbm_errno = c.code;
          errno = ENOSPC;
          gl_list_t list = dblookup_all(db, "foo", nullptr, false);
          (void)list;
          _exit(11);  // not reached
        },
        2, err);
    EXPECT_EQ(testutil::read_file(path), before);
    EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);
  }

  // With no handle in use, the function itself writes GDBM's message and
  // returns to its caller, as GDBM's own report would.
  testing::internal::CaptureStderr();
  manidx::trap_error("late");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "gdbm fatal: late\n");
}

TEST_F(gdbm_backend, set_time_then_get_time) {
  TempIndex idx;
  struct Case {
    struct timespec when;
  } cases[] = {{{12345, 678}}, {{1700000000, 999999999}}, {{0, 0}}};
  for (const Case& c : cases) {
    ASSERT_EQ(man_gdbm_set_time(idx.db(), c.when), 0);
    struct timespec got = man_gdbm_get_time(idx.db());
    EXPECT_EQ(got.tv_sec, c.when.tv_sec);
    EXPECT_EQ(got.tv_nsec, c.when.tv_nsec);
    // A write handle's times are its private file's, which the published
    // index has once it is published; the next writer's copy has them too.
    idx.close();
    struct stat st;
    ASSERT_EQ(stat(idx.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.when.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.when.tv_nsec);
    EXPECT_EQ(st.st_atim.tv_sec, c.when.tv_sec);
    EXPECT_EQ(st.st_atim.tv_nsec, c.when.tv_nsec);
    ASSERT_NE(idx.reopen(GDBM_WRITER), nullptr);
    got = man_gdbm_get_time(idx.db());
    EXPECT_EQ(got.tv_sec, c.when.tv_sec);
    EXPECT_EQ(got.tv_nsec, c.when.tv_nsec);
  }
}

TEST_F(gdbm_backend, time_of_an_unusable_descriptor) {
  TempIndex idx;
  gdbm_seam::fail_from(Call::fdesc, 1, GDBM_NO_ERROR);
  struct timespec got = man_gdbm_get_time(idx.db());
  EXPECT_EQ(got.tv_sec, -1);
  EXPECT_EQ(got.tv_nsec, -1);
  errno = 0;
  EXPECT_EQ(man_gdbm_set_time(idx.db(), {1, 0}), -1);
  EXPECT_EQ(errno, EBADF);
  gdbm_seam::reset();

  // A descriptor closed under GDBM's feet, on the real kernel.
  idx.reopen(GDBM_READER);
  ASSERT_NE(idx.db(), nullptr);
  int fd = gdbm_fdesc(idx.file());
  ASSERT_EQ(close(fd), 0);
  got = man_gdbm_get_time(idx.db());
  EXPECT_EQ(got.tv_sec, -1);
  EXPECT_EQ(got.tv_nsec, -1);
}

TEST_F(gdbm_backend, close_of_null_does_nothing) {
  man_gdbm_close(nullptr);
  EXPECT_EQ(gdbm_seam::count(Call::close), 0);
}

}  // namespace
