#include <config.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <manutil/tempdir.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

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
    const std::function<bool()>& prepare = [] { return true; }) {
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
        umask(0);  // the mode must come out 0700 whatever the umask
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
// directory of mode 0700.  Removes it.
void expect_made_in(const Outcome& o, const std::string& parent,
                    const std::string& tag) {
  ASSERT_FALSE(o.path.empty()) << o.describe;
  EXPECT_EQ(o.path.substr(0, parent.size() + 1 + tag.size()),
            parent + "/" + tag);
  EXPECT_EQ(o.path.size(), parent.size() + 1 + tag.size() + 6) << o.path;
  struct stat st;
  ASSERT_EQ(lstat(o.path.c_str(), &st), 0) << o.path;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(rmdir(o.path.c_str()), 0);
}

class tempdir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(a_.path().empty());
    ASSERT_FALSE(b_.path().empty());
    ASSERT_EQ(chmod(a_.path().c_str(), 0777), 0);
    ASSERT_EQ(chmod(b_.path().c_str(), 0777), 0);
  }
  // Under the build directory, so that read-only mounts over /tmp and the
  // configured directory do not hide them.
  TempDir a_{MANUTIL_BINARY_DIR, "tempdir-a"};
  TempDir b_{MANUTIL_BINARY_DIR, "tempdir-b"};
};

TEST_F(tempdir, candidates_in_order) {
  const std::string missing = a_.file("missing");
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
    expect_made_in(o, configured, "setid");
  }
}

TEST_F(tempdir, failed_mkdtemp_gives_null) {
  Outcome o = create_in_child(a_.path().c_str(), nullptr, "no/such/");
  EXPECT_EQ(o.path, "") << o.describe;
  EXPECT_EQ(o.error, ENOENT) << o.describe;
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

}  // namespace
