// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <manutil/tempdir.h>
#include <stdio.h>
#include <stdlib.h>
#include <grp.h>
#include <string.h>
#include <linux/capability.h>
#include <sys/auxv.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Started with MANUTIL_TEMPDIR_PROBE=TAG, a copy of this binary carrying
// file capabilities reports AT_SECURE and what create_tempdir(TAG) made,
// and ends before any test runs.
const bool probe_ran = [] {
  const char* tag = getenv("MANUTIL_TEMPDIR_PROBE");
  if (!tag) return false;
  char* dir = create_tempdir(tag);
  printf("secure %lu %s", getauxval(AT_SECURE), dir ? dir : "(null)");
  fflush(stdout);
  _exit(0);
}();

using testutil::TempDir;

const std::string configured = MANUTIL_CONFIGURED_TMPDIR;

// What create_tempdir gave in a child: the path, or the errno of a null.
struct Outcome {
  std::string path;  // empty for a null result
  int error = 0;
  std::string describe;
};

// Calls create_tempdir(tag) in a forked child after prepare (which may
// enter a mount namespace or change ids) and with TMPDIR and TMP set as
// given (null: unset).
Outcome create_in_child(
    const char* tmpdir, const char* tmp, const char* tag,
    const std::function<bool()>& prepare = [] { return true; },
    mode_t mask = 0) {
  auto r = testutil::run_in_child(
      [&] {
        if (!prepare()) {
          printf("prepare failed: %s", strerror(errno));
          return;
        }
        if (tmpdir)
          setenv("TMPDIR", tmpdir, 1);
        else
          unsetenv("TMPDIR");
        if (tmp)
          setenv("TMP", tmp, 1);
        else
          unsetenv("TMP");
        umask(mask);  // the mode must come out 0700 whatever the umask
        errno = 0;
        char* dir = create_tempdir(tag);
        if (dir)
          printf("dir %s", dir);
        else
          printf("null %d", errno);
        free(dir);
        // Ends without exit handlers: LeakSanitizer's exit-time check cannot
        // inspect a process whose effective and real ids differ.
      },
      testutil::ChildEnd::quick_exit);
  Outcome o;
  o.describe = r.describe();
  if (r.exit_code() != 0 || !r.err.empty()) return o;
  if (r.out.rfind("dir ", 0) == 0)
    o.path = r.out.substr(4);
  else if (r.out.rfind("null ", 0) == 0)
    o.error = std::stoi(r.out.substr(5));
  else
    o.error = -1;
  return o;
}

// The result lies in parent, is named tag and six more characters, and is a
// directory of mode 0700 owned by owner.  Removes it.
void expect_made_in(const Outcome& o, const std::string& parent,
                    const std::string& tag, uid_t owner = geteuid()) {
  ASSERT_FALSE(o.path.empty()) << o.describe;
  EXPECT_EQ(o.path.substr(0, parent.size() + 1 + tag.size()),
            parent + "/" + tag);
  EXPECT_EQ(o.path.size(), parent.size() + 1 + tag.size() + 6) << o.path;
  struct stat st;
  ASSERT_EQ(lstat(o.path.c_str(), &st), 0) << o.path;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(rmdir(o.path.c_str()), 0);
}

class tempdir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(a_.path().empty());
    ASSERT_FALSE(b_.path().empty());
    // Writable by everyone, so that children with other ids may use them,
    // and sticky, as a shared temporary directory must be.
    ASSERT_EQ(chmod(a_.path().c_str(), 01777), 0);
    ASSERT_EQ(chmod(b_.path().c_str(), 01777), 0);
  }
  // Under the build directory, so that read-only mounts over /tmp and the
  // configured directory do not hide them.
  TempDir a_{MANUTIL_BINARY_DIR, "tempdir-a"};
  TempDir b_{MANUTIL_BINARY_DIR, "tempdir-b"};
};

TEST_F(tempdir, candidates_in_order) {
  const std::string missing = a_.file("missing");
  const std::string file = a_.file("file");
  testutil::write_file(file, "");
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  struct Case {
    const char* what;
    const char* tmpdir;
    const char* tmp;
    std::string parent;
  } cases[] = {
      {"TMPDIR first", a_.path().c_str(), b_.path().c_str(), a_.path()},
      {"TMP when TMPDIR is missing", missing.c_str(), b_.path().c_str(),
       b_.path()},
      {"TMP when TMPDIR is empty", "", b_.path().c_str(), b_.path()},
      {"TMP when TMPDIR is unset", nullptr, b_.path().c_str(), b_.path()},
      {"TMP when TMPDIR is a writable file", file.c_str(), b_.path().c_str(),
       b_.path()},
      {"configured when TMP is a writable file", nullptr, file.c_str(),
       configured},
      {"configured when neither is usable", missing.c_str(), "", configured},
      {"configured when neither is set", nullptr, nullptr, configured},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_made_in(create_in_child(c.tmpdir, c.tmp, "cand"), c.parent, "cand");
  }
}

// As root every directory passes access(W_OK) except on a read-only file
// system, so read-only mounts in a private namespace make the candidates
// unwritable without touching the machine's own /tmp.
TEST_F(tempdir, unwritable_candidates_are_passed_over) {
  testutil::MountNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << ns.error();
  auto read_only = [&ns](const std::string& where) {
    return ns.run([&where] {
      return mount("tmpfs", where.c_str(), "tmpfs", MS_RDONLY, "size=64k");
    });
  };
  auto enter = [&ns] { return ns.enter(); };

  ASSERT_EQ(read_only(a_.path()), 0) << "cannot mount a read-only tmpfs";
  expect_made_in(
      create_in_child(a_.path().c_str(), b_.path().c_str(), "ro", enter),
      b_.path(), "ro");

  ASSERT_EQ(read_only(configured), 0) << configured;
  expect_made_in(create_in_child(nullptr, nullptr, "ro", enter), "/tmp", "ro");

  ASSERT_EQ(read_only("/tmp"), 0);
  Outcome none = create_in_child(a_.path().c_str(), nullptr, "ro", enter);
  EXPECT_EQ(none.path, "") << none.describe;
  EXPECT_EQ(none.error, EROFS) << none.describe;
}

TEST_F(tempdir, other_effective_ids_ignore_the_environment) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give a child other effective ids";
  struct Case {
    const char* what;
    uid_t euid;
    gid_t egid;
  } cases[] = {
      {"effective uid differs", 65534, 0},
      {"effective gid differs", 0, 65534},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o =
        create_in_child(a_.path().c_str(), b_.path().c_str(), "setid", [&c] {
          return setresgid(0, c.egid, 0) == 0 && setresuid(0, c.euid, 0) == 0;
        });
    expect_made_in(o, configured, "setid", c.euid);
  }
}

TEST_F(tempdir, failed_mkdtemp_gives_null) {
  Outcome o = create_in_child(a_.path().c_str(), nullptr,
                              std::string(300, 'x').c_str());
  EXPECT_EQ(o.path, "") << o.describe;
  EXPECT_EQ(o.error, ENAMETOOLONG) << o.describe;
}

// A slash would put the directory somewhere else than the chosen parent.
TEST_F(tempdir, tag_with_a_slash_is_refused) {
  ASSERT_EQ(mkdir(a_.file("sub").c_str(), 0777), 0);
  for (const char* tag : {"../x-", "sub/x-", "/", "x/"}) {
    SCOPED_TRACE(tag);
    Outcome o = create_in_child(a_.file("sub").c_str(), nullptr, tag);
    EXPECT_EQ(o.path, "") << o.describe;
    EXPECT_EQ(o.error, EINVAL) << o.describe;
  }
  std::vector<std::string> made;
  for (const TempDir* d : {&a_, &b_})
    for (const auto& e : std::filesystem::directory_iterator(d->path()))
      made.push_back(e.path().filename());
  EXPECT_EQ(made, std::vector<std::string>{"sub"});
  EXPECT_TRUE(std::filesystem::is_empty(a_.file("sub")));
}

// A program given capabilities by its file runs with the ids of its caller,
// yet the kernel marks it secure (AT_SECURE), and the C library drops
// TMPDIR but not TMP: neither may choose the parent.
TEST_F(tempdir, file_capabilities_ignore_the_environment) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to give a program file capabilities";
  const std::string self = "/proc/self/exe";
  if (testutil::target_command(self, {self}).file != self)
    GTEST_SKIP() << "under an emulator the kernel never sees the program's "
                    "file capabilities";
  TempDir bin(MANUTIL_BINARY_DIR, "tempdir-caps");
  ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
  const std::string probe = bin.file("probe");
  std::filesystem::copy_file(self, probe);
  ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
  // Permitted only, not effective: the program is not even aware of it.
  struct vfs_cap_data caps = {};
  caps.magic_etc = VFS_CAP_REVISION_2;
  caps.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
  if (setxattr(probe.c_str(), "security.capability", &caps, sizeof caps, 0) !=
      0)
    GTEST_SKIP() << "cannot set file capabilities: " << strerror(errno);

  auto r = testutil::run_in_child([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
        setresuid(65534, 65534, 65534) != 0)
      _exit(90);
    setenv("MANUTIL_TEMPDIR_PROBE", "caps", 1);
    setenv("TMPDIR", a_.path().c_str(), 1);
    setenv("TMP", b_.path().c_str(), 1);
    execl(probe.c_str(), probe.c_str(), static_cast<char*>(nullptr));
    _exit(91);
  });
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  ASSERT_EQ(r.out.rfind("secure ", 0), 0u) << r.describe();
  if (r.out.rfind("secure 0 ", 0) == 0)
    GTEST_SKIP() << "the kernel ignored the file capabilities (nosuid mount "
                    "or no_new_privs?)";
  Outcome o;
  o.path = r.out.substr(std::string("secure 1 ").size());
  o.describe = r.describe();
  expect_made_in(o, configured, "caps", 65534);
}

TEST_F(tempdir, every_call_makes_a_new_directory) {
  const char* old = getenv("TMPDIR");
  const std::string saved = old ? old : "";
  setenv("TMPDIR", a_.path().c_str(), 1);
  char* one = create_tempdir("same");
  char* two = create_tempdir("same");
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_STRNE(one, two);
  struct stat st;
  EXPECT_EQ(stat(one, &st), 0);
  EXPECT_EQ(stat(two, &st), 0);
  free(one);
  free(two);
}

// The directory is exactly 0700 and the caller's, whatever the umask
// (mkdtemp alone gives 0700 less the umask: 0500 under 0277, 0 under 0700).
TEST_F(tempdir, mode_is_0700_whatever_the_umask) {
  for (mode_t mask : {0000, 0022, 0077, 0277, 0700, 0777}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    expect_made_in(
        create_in_child(a_.path().c_str(), nullptr, "mask", [] { return true; },
                        mask),
        a_.path(), "mask");
  }
}

// The path handed back is absolute: a relative parent from the
// environment would name another directory once the caller changes its
// working directory, so it is passed over.
TEST_F(tempdir, relative_parent_from_the_environment_is_passed_over) {
  ASSERT_EQ(mkdir(a_.file("sub").c_str(), 0700), 0);
  for (const char* relative : {".", "sub", "./sub", "../" }) {
    SCOPED_TRACE(relative);
    Outcome o = create_in_child(relative, b_.path().c_str(), "rel", [this] {
      return chdir(a_.path().c_str()) == 0;
    });
    expect_made_in(o, b_.path(), "rel");
  }
}

// A parent from the environment that another user could change under the
// new directory (replace it by a link, as the owner of a world-writable
// TMPDIR did) is passed over for the next candidate: it must belong to the
// caller or to root, and be writable by others only with the sticky bit.
TEST_F(tempdir, parent_from_the_environment_must_be_safe_from_others) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give directories owners";
  constexpr uid_t nobody = 65534;
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    uid_t caller;
    bool accepted;
  };
  const Case cases[] = {
      {"another user's, world-writable", nobody, 0777, 0, false},
      {"another user's, sticky", nobody, 01777, 0, false},
      {"another user's, private", nobody, 0700, 0, false},
      {"the caller's, world-writable", 0, 0777, 0, false},
      {"the caller's, world-writable and sticky", 0, 01777, 0, true},
      {"the caller's, private", 0, 0700, 0, true},
      {"root's, sticky, for a user", 0, 01777, nobody, true},
      {"root's, world-writable, for a user", 0, 0777, nobody, false},
      {"the user's own, private", nobody, 0700, nobody, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string parent = a_.file("parent");
    ASSERT_EQ(mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(chown(parent.c_str(), c.owner, 0), 0);
    ASSERT_EQ(chmod(parent.c_str(), c.mode), 0);
    uid_t caller = c.caller;
    Outcome o = create_in_child(parent.c_str(), b_.path().c_str(), "safe",
                                [caller] {
                                  return caller == 0 ||
                                         (setresgid(caller, caller, caller) == 0 &&
                                          setresuid(caller, caller, caller) == 0);
                                });
    expect_made_in(o, c.accepted ? parent : b_.path(), "safe", c.caller);
    ASSERT_EQ(rmdir(parent.c_str()), 0);
  }
}

// TMPDIR a link in a shared sticky directory, which its owner (another
// user) flips between a directory of root's and one of his own while root
// makes directories: each is made in the directory that was checked (the
// user's is refused, TMP then serves), named by where it really is, and a
// call that fails leaves nothing.
TEST_F(tempdir, a_parent_link_flipped_meanwhile_never_leads_elsewhere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t nobody = 65534;
  // Beneath /tmp, which every user can search, whatever folder the build
  // is in: the other user must reach the link to flip it.
  TempDir top("/tmp", "tempdir-race");
  ASSERT_EQ(chmod(top.path().c_str(), 01777), 0);
  const std::string safe = top.file("safe"), theirs = top.file("theirs");
  const std::string link = top.file("link");
  ASSERT_EQ(mkdir(safe.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(chown(theirs.c_str(), nobody, nobody), 0);
  auto* stop = static_cast<volatile int*>(mmap(nullptr, sizeof(int),
                                               PROT_READ | PROT_WRITE,
                                               MAP_SHARED | MAP_ANONYMOUS, -1,
                                               0));
  ASSERT_NE(stop, MAP_FAILED);
  *stop = 0;
  pid_t flipper = fork();
  ASSERT_GE(flipper, 0);
  if (flipper == 0) {
    if (setresgid(nobody, nobody, nobody) != 0 ||
        setresuid(nobody, nobody, nobody) != 0)
      _exit(125);
    const std::string next = link + ".next";
    for (unsigned i = 0; !*stop; ++i) {
      symlink(i % 2 ? theirs.c_str() : safe.c_str(), next.c_str());
      rename(next.c_str(), link.c_str());
    }
    _exit(0);
  }
  bool flipping = testutil::wait_until(
      [&] {
        struct stat made;
        if (lstat(link.c_str(), &made) == 0) return true;
        // A flipper that could not become the other user has ended.
        int st;
        return waitpid(flipper, &st, WNOHANG) == flipper;
      },
      60, "the other user's first link");
  struct stat made;
  if (!flipping || lstat(link.c_str(), &made) != 0) {
    *stop = 1;
    kill(flipper, SIGKILL);
    waitpid(flipper, nullptr, 0);
    FAIL() << "the other user could not make the link " << link;
  }
  const char* old_tmpdir = getenv("TMPDIR");
  const char* old_tmp = getenv("TMP");
  const std::string saved_tmpdir = old_tmpdir ? old_tmpdir : "";
  const std::string saved_tmp = old_tmp ? old_tmp : "";
  setenv("TMPDIR", link.c_str(), 1);
  setenv("TMP", b_.path().c_str(), 1);
  int in_safe = 0, in_tmp = 0, elsewhere = 0, failed = 0;
  for (int i = 0; i < 2000; ++i) {
    char* dir = create_tempdir("race");
    if (!dir) {
      ++failed;
      continue;
    }
    std::string got = dir;
    free(dir);
    if (got.rfind(safe + "/race", 0) == 0)
      ++in_safe;
    else if (got.rfind(b_.path() + "/race", 0) == 0)
      ++in_tmp;
    else
      ++elsewhere;
    struct stat st;
    EXPECT_EQ(lstat(got.c_str(), &st), 0) << got;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << got;
    EXPECT_EQ(rmdir(got.c_str()), 0) << got;
  }
  *stop = 1;
  int status = 0;
  ASSERT_EQ(waitpid(flipper, &status, 0), flipper);
  munmap(const_cast<int*>(stop), sizeof(int));
  if (saved_tmpdir.empty()) unsetenv("TMPDIR"); else setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  if (saved_tmp.empty()) unsetenv("TMP"); else setenv("TMP", saved_tmp.c_str(), 1);
  printf("%d in the checked directory, %d in TMP, %d failed\n", in_safe,
         in_tmp, failed);
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(failed, 0);
  // Where the kernel protects links in sticky directories (Debian's does by
  // default), nobody follows another user's link there, root included: the
  // environment's directory is then never usable, and TMP serves.
  if (testutil::read_file("/proc/sys/fs/protected_symlinks") == "1\n")
    EXPECT_EQ(in_safe, 0);
  else
    EXPECT_GT(in_safe, 0);
  EXPECT_TRUE(std::filesystem::is_empty(theirs));
  EXPECT_TRUE(std::filesystem::is_empty(safe));
}

}  // namespace
