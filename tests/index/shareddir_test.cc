// SPDX-License-Identifier: GPL-3.0-or-later
// The writer in a directory that other users may write or read: an index
// kept in a dedicated user's cache directory and updated by root, by its
// owner and by members of its group, while others read it and try what
// they can.  Run as root (the users are numeric ids that children take
// with setresuid); skipped, with the reason, otherwise.
#include <config.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "index_testutil.h"

using index_test::Entry;
using index_test::with_ext;

namespace {

// Users of the tests: the directory's owner (an unprivileged system user),
// another user who may do what anybody may, a member of the index's group.
constexpr uid_t kOwner = 4242;
constexpr uid_t kOther = 4243;
constexpr uid_t kMember = 4244;
constexpr gid_t kGroup = 4300;

// Become uid (with gid and the supplementary groups) for good: in a child.
void become(uid_t uid, gid_t gid, std::vector<gid_t> groups = {}) {
  if (setgroups(groups.size(), groups.data()) != 0 ||
      setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
    _exit(125);
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names.insert(e->d_name);
  closedir(d);
  return names;
}

// An index at path with one entry foo, published.
void make_index(const std::string& path, const std::string& whatis) {
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
  ASSERT_NE(db, nullptr) << path;
  dbver_wr(db);
  index_test::store(db, "foo", with_ext("1", whatis));
  ASSERT_EQ(man_gdbm_commit(db), 0);
}

std::string whatis_of(const std::string& path) {
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_READER);
  if (!db) return "(no index)";
  mandata* m = dblookup_exact(db, "foo", nullptr, true);
  std::string out = m ? m->whatis : "(no foo)";
  free_mandata_struct(m);
  man_gdbm_close(db);
  return out;
}

// One update session: open with flags, store foo with whatis, publish.
// 0 on success, else the step that failed (1 the open, 2 the commit).
int update(const std::string& path, int flags, const std::string& whatis) {
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), flags);
  if (!db) return 1;
  if (flags == GDBM_NEWDB) dbver_wr(db);
  // Each later than the last, in whichever process: a store replaces an
  // entry only by a newer one.
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  Entry e = with_ext("1", whatis);
  e.seconds = now.tv_sec;
  e.nanoseconds = now.tv_nsec;
  index_test::store(db, "foo", e);
  return man_gdbm_commit(db) == 0 ? 0 : 2;
}

// Every extended attribute of path (not following a link), by name.
std::map<std::string, std::string> xattrs_of(const std::string& path) {
  std::map<std::string, std::string> out;
  char names[4096];
  ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; n > 0 && at < n; at += strlen(names + at) + 1) {
    char value[4096];
    ssize_t v = lgetxattr(path.c_str(), names + at, value, sizeof value);
    out[names + at] = v >= 0 ? std::string(value, v) : "(unreadable)";
  }
  return out;
}

// The binary form of a POSIX access ACL, as the kernel's
// system.posix_acl_access attribute takes it: the owner's, one named
// user's, the group's, the mask and the others' permissions.
std::string access_acl(int owner, uid_t user, int user_perm, int group,
                       int mask, int other) {
  auto le16 = [](std::string& s, unsigned v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
  };
  auto le32 = [&](std::string& s, uint32_t v) {
    le16(s, v & 0xffff);
    le16(s, v >> 16);
  };
  std::string acl;
  le32(acl, 2);  // the format's version
  struct {
    unsigned tag, perm;
    uint32_t id;
  } entries[] = {{0x01, static_cast<unsigned>(owner), ~0u},
                 {0x02, static_cast<unsigned>(user_perm), user},
                 {0x04, static_cast<unsigned>(group), ~0u},
                 {0x10, static_cast<unsigned>(mask), ~0u},
                 {0x20, static_cast<unsigned>(other), ~0u}};
  for (const auto& e : entries) {
    le16(acl, e.tag);
    le16(acl, e.perm);
    le32(acl, e.id);
  }
  return acl;
}

class shareddir : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    old_wait_ = man_gdbm_set_lock_wait(0);
  }
  void TearDown() override {
    if (geteuid() == 0) man_gdbm_set_lock_wait(old_wait_);
  }
  long old_wait_ = 0;
};

// The directory's owner renames and replaces, by links to root's files
// elsewhere, every entry of the index's names while root runs sessions of
// every kind.  Sessions may fail; none may write outside the directory.
TEST_F(shareddir, a_racing_directory_owner_never_gets_root_to_write_outside) {
  testutil::TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  const std::string vault = top.file("vault"), cache = top.file("cache");
  ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  ASSERT_EQ(chown(cache.c_str(), kOwner, kOwner), 0);
  // Root's own index and a plain file, the victims.
  const std::string victim_index = vault + "/root.db";
  const std::string victim_plain = vault + "/secret";
  make_index(victim_index, "root's");
  testutil::write_file(victim_plain, "root's secret");
  const std::string index_bytes = testutil::read_file(victim_index);
  const std::set<std::string> vault_names = names_in(vault);
  const std::string path = cache + "/index.db";
  make_index(path, "first");
  ASSERT_EQ(chown(path.c_str(), kOwner, kOwner), 0);

  auto* stop = static_cast<volatile int*>(
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(stop, MAP_FAILED);
  *stop = 0;
  pid_t attacker = fork();
  ASSERT_GE(attacker, 0);
  if (attacker == 0) {
    become(kOwner, kOwner);
    if (chdir(cache.c_str()) != 0) _exit(124);
    const char* targets[] = {victim_index.c_str(), victim_plain.c_str(),
                             vault.c_str()};
    unsigned round = 0;
    // Swap name for a link to target for a moment, then give it back.
    auto swap_briefly = [](const char* name, const char* target) {
      std::string moved = std::string(name) + ".moved";
      if (rename(name, moved.c_str()) != 0) return;
      symlink(target, name);
      sched_yield();
      unlink(name);
      rename(moved.c_str(), name);
    };
    while (!*stop) {
      ++round;
      const char* target = targets[round % 3];
      // A private file has a name only from just before its publication:
      // each one seen is swapped for a link, or its name taken over.
      for (const std::string& name : names_in(".")) {
        if (name.rfind("index.db.new", 0) != 0 ||
            name.find(".moved") != name.npos)
          continue;
        if (round % 2) {
          if (rename(name.c_str(), (name + ".moved").c_str()) == 0)
            symlink(target, name.c_str());
        } else if (unlink(name.c_str()) == 0) {
          symlink(target, name.c_str());
        }
      }
      if (round % 10 == 0) swap_briefly("index.db", target);
      // A link that a session published in the index's place (having
      // renamed one of his in place of its private file) goes again now
      // and then, so that the sessions that create an index go on.
      struct stat st;
      if (round % 10 == 5 && lstat("index.db", &st) == 0 && S_ISLNK(st.st_mode))
        unlink("index.db");
      if (round % 50 == 0) swap_briefly("index.db.lock", target);
      // Names of the writer's private files planted in advance.
      if (round % 20 == 0)
        for (const char* planted : {"index.db.new", "index.db.new.aaaaaaaa"})
          symlink(target, planted);
      for (const std::string& name : names_in("."))
        if (name.find(".moved") != name.npos &&
            name.rfind("index.db.new", 0) == 0)
          unlink(name.c_str());
    }
    _exit(0);
  }

  int published = 0;
  // The refusals' messages are expected; they go nowhere.
  fflush(stderr);
  int saved_err = dup(2);
  int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 2);
  close(null_fd);
  const int flag_cycle[] = {GDBM_WRITER, GDBM_WRCREAT, GDBM_NEWDB};
  for (int i = 0; i < 400; ++i) {
    const int flags = flag_cycle[i % 3];
    if (i % 4 == 3) {
      // A deletion, and a reorganising session: one listing rewritten
      // many times over.
      man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
      if (!db) continue;
      for (int k = 0; k < 60; ++k)
        index_test::store(db, "bar", with_ext(std::to_string(k), "bar"));
      mandata gone = {};
      gone.ext = "1";
      dbdelete(db, "foo", &gone);
      published += man_gdbm_commit(db) == 0;
      continue;
    }
    int rc = update(path, flags, "session " + std::to_string(i));
    published += rc == 0;
    // A refused session is over at once; the next one comes after a
    // while, as updates from package hooks do, and the owner moves on.
    if (rc != 0) usleep(300);
  }
  *stop = 1;
  dup2(saved_err, 2);
  close(saved_err);
  int status = 0;
  ASSERT_EQ(waitpid(attacker, &status, 0), attacker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  munmap(const_cast<int*>(stop), sizeof(int));

  std::cout << published << " of 400 sessions published\n";
  // The race is only a test while sessions get through it.  How many do is
  // the scheduler's affair (a quarter to nine tenths here, fewer on a
  // loaded machine, where the owner's loop gets more turns): some must.
  EXPECT_GE(published, 20);
  EXPECT_EQ(testutil::read_file(victim_index), index_bytes);
  EXPECT_EQ(testutil::read_file(victim_plain), "root's secret");
  EXPECT_EQ(names_in(vault), vault_names);
  EXPECT_EQ(names_in(top.path()), (std::set<std::string>{"cache", "vault"}));
  struct stat st;
  ASSERT_EQ(stat(victim_index.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// What others may do to the lock: its permissions keep those out who may
// not write the index, and what they plant under its name is refused at
// once with a message naming it, or replaced where root may.
TEST_F(shareddir, nobody_who_cannot_write_the_index_can_hold_or_block_it) {
  // An index of root's that everybody reads: nobody else opens its lock.
  {
    testutil::TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string path = dir.file("index.db");
    make_index(path, "first");
    struct stat st;
    ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    testutil::ChildResult r = testutil::run_in_child([&] {
      become(kOther, kOther);
      int fd = open((path + ".lock").c_str(), O_RDONLY | O_NONBLOCK);
      _exit(fd < 0 && errno == EACCES ? 0 : 1);
    });
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    // A lock that an earlier version left readable is replaced.
    ASSERT_EQ(chmod((path + ".lock").c_str(), 0644), 0);
    int held = open((path + ".lock").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_EQ(update(path, GDBM_WRITER, "second"), 0);
    close(held);
    EXPECT_EQ(whatis_of(path), "second");
  }

  // A shared sticky directory: the index is the owner's, another user
  // plants what he likes under the lock's name (and holds it if he can).
  struct Case {
    const char* what;
    std::function<void(const std::string& lock)> plant;  // as kOther
    bool root_replaces;  // else root is refused too
  };
  // A holder below lives while the test keeps its end of this pipe open.
  int hold_until[2] = {-1, -1};
  const Case cases[] = {
      {"a FIFO", [](const std::string& l) { mkfifo(l.c_str(), 0666); }, false},
      {"a directory", [](const std::string& l) { mkdir(l.c_str(), 0777); },
       false},
      {"a link to the index",
       [](const std::string& l) { symlink("index.db", l.c_str()); }, false},
      {"a socket",
       [](const std::string& l) {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un a = {};
         a.sun_family = AF_UNIX;
         snprintf(a.sun_path, sizeof a.sun_path, "%s", l.c_str());
         bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
       },
       false},
      {"a file of his, held",
       [&hold_until](const std::string& l) {
         int fd = open(l.c_str(), O_RDWR | O_CREAT, 0666);
         flock(fd, LOCK_EX);
         // The holder lives on, holding it, until the case is over and
         // the test closes its end of the pipe.
         if (fork() == 0) {
           close(hold_until[1]);
           char byte;
           while (read(hold_until[0], &byte, 1) < 0 && errno == EINTR) {
           }
           _exit(0);
         }
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    ASSERT_EQ(pipe(hold_until), 0);
    struct ClosePipe {
      int* fds;
      ~ClosePipe() {
        close(fds[0]);
        close(fds[1]);
      }
    } close_pipe{hold_until};
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const std::string path = dir.file("index.db");
    make_index(path, "first");
    ASSERT_EQ(unlink((path + ".lock").c_str()), 0);
    ASSERT_EQ(chown(path.c_str(), kOwner, kOwner), 0);
    // A private file's old name, planted too: no obstacle, and not the
    // next writer's to remove.
    testutil::ChildResult planted = testutil::run_in_child(
        [&] {
          become(kOther, kOther);
          testutil::write_file(path + ".new", "his");
          c.plant(path + ".lock");
          _exit(0);
        },
        testutil::ChildEnd::quick_exit);
    ASSERT_EQ(planted.exit_code(), 0) << planted.describe();
    const std::string refused =
        index_test::err_line("cannot lock index " + path + ": " + path +
                             ".lock is not a regular file");
    const std::string held = index_test::err_line(
        "cannot lock index " + path + ": " + path +
        ".lock may be held by users who cannot write the index");
    // The owner: refused at once, never waiting, the message naming it.
    testutil::ChildResult owner = testutil::run_in_child(
        [&] {
          become(kOwner, kOwner);
          _exit(update(path, GDBM_WRITER, "owner's"));
        },
        testutil::ChildEnd::exit, 10);
    EXPECT_EQ(owner.exit_code(), 1) << owner.describe();
    EXPECT_EQ(owner.err, c.root_replaces ? held : refused);
    testutil::ChildResult root = testutil::run_in_child(
        [&] { _exit(update(path, GDBM_WRITER, "root's")); },
        testutil::ChildEnd::exit, 10);
    EXPECT_EQ(root.exit_code(), c.root_replaces ? 0 : 1) << root.describe();
    EXPECT_EQ(root.err, c.root_replaces ? "" : refused);
    EXPECT_EQ(whatis_of(path), c.root_replaces ? "root's" : "first");
    EXPECT_EQ(testutil::read_file(path + ".new"), "his");
    if (c.root_replaces) {
      // Root's lock is the owner's: the owner's next update goes through.
      struct stat st;
      ASSERT_EQ(lstat((path + ".lock").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kOwner);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      testutil::ChildResult again = testutil::run_in_child([&] {
        become(kOwner, kOwner);
        _exit(update(path, GDBM_WRITER, "owner's"));
      });
      EXPECT_EQ(again.exit_code(), 0) << again.describe();
      EXPECT_EQ(whatis_of(path), "owner's");
    }
  }
}

// Root's run under umask 077 leaves a lock and an index that the owner
// can still use.
TEST_F(shareddir, root_under_umask_077_never_locks_the_owner_out) {
  testutil::TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  const std::string cache = top.file("cache");
  ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
  ASSERT_EQ(chown(cache.c_str(), kOwner, kOwner), 0);
  const std::string path = cache + "/index.db";
  testutil::ChildResult made = testutil::run_in_child([&] {
    become(kOwner, kOwner);
    umask(022);
    _exit(update(path, GDBM_NEWDB, "owner's"));
  });
  ASSERT_EQ(made.exit_code(), 0) << made.describe();
  ASSERT_EQ(unlink((path + ".lock").c_str()), 0);
  for (int flags : {GDBM_WRITER, GDBM_NEWDB}) {
    SCOPED_TRACE(flags);
    testutil::ChildResult root = testutil::run_in_child([&] {
      umask(077);
      _exit(update(path, flags, "root's"));
    });
    ASSERT_EQ(root.exit_code(), 0) << root.describe();
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((path + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_gid, kOwner);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    testutil::ChildResult owner = testutil::run_in_child([&] {
      become(kOwner, kOwner);
      _exit(update(path, GDBM_WRITER, "owner's again"));
    });
    EXPECT_EQ(owner.exit_code(), 0) << owner.describe();
    EXPECT_EQ(whatis_of(path), "owner's again");
  }
}

// A member of the index's group replaces it by a file of his own: with the
// group and mode kept where that changes nobody's access, else refused
// before anything is written.  The owner must be a member of the group as
// the user database says: the system's nobody, in its own group.
TEST_F(shareddir, a_group_members_update_keeps_access_or_is_refused) {
  struct passwd* pw = getpwnam("nobody");
  if (!pw) GTEST_SKIP() << "no user nobody in the user database";
  const uid_t owner = pw->pw_uid;
  const gid_t group = pw->pw_gid;
  struct Case {
    const char* what;
    mode_t mode;
    bool acl;
    bool allowed;
  };
  const Case cases[] = {
      {"0664", 0664, false, true},
      {"0660", 0660, false, true},
      {"owner's bits differ from the group's", 0674, false, false},
      {"an ACL", 0660, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), owner, group), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0775), 0);
    const std::string path = dir.file("index.db");
    make_index(path, "first");
    ASSERT_EQ(unlink((path + ".lock").c_str()), 0);
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.acl) {
      std::string acl = access_acl(6, kOther, 6, 6, 6, 0);
      ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", acl.data(),
                         acl.size(), 0),
                0)
          << strerror(errno);
    }
    const std::string before = testutil::read_file(path);
    testutil::ChildResult r = testutil::run_in_child([&] {
      become(kMember, kMember, {group});
      _exit(update(path, GDBM_WRITER, "member's"));
    });
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (c.allowed) {
      EXPECT_EQ(r.exit_code(), 0) << r.describe();
      EXPECT_EQ(st.st_uid, kMember);
      EXPECT_EQ(st.st_gid, group);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
      EXPECT_EQ(whatis_of(path), "member's");
      // The owner, now one of the group, may still read and write it, and
      // others read it or not as before.
      for (uid_t who : {owner, kOther}) {
        testutil::ChildResult o = testutil::run_in_child([&] {
          if (who == owner)
            become(owner, group);
          else
            become(kOther, kOther);
          int fd = open(path.c_str(), O_RDWR);
          int rd = open(path.c_str(), O_RDONLY);
          _exit((fd >= 0 ? 1 : 0) | (rd >= 0 ? 2 : 0));
        });
        const int others =
            (c.mode & S_IROTH ? 2 : 0) | (c.mode & S_IWOTH ? 1 : 0);
        EXPECT_EQ(o.exit_code(), who == owner ? 3 : others) << who;
      }
      // Root's next update keeps the member as the owner.
      EXPECT_EQ(update(path, GDBM_WRITER, "root's"), 0);
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kMember);
      EXPECT_EQ(st.st_mode & 07777, c.mode);
    } else {
      EXPECT_EQ(r.exit_code(), 1) << r.describe();
      EXPECT_EQ(r.err, index_test::err_line(
                           "cannot update index " + path +
                           ": a new file of yours would change who may read "
                           "or write it"));
      EXPECT_EQ(st.st_uid, owner);
      EXPECT_EQ(testutil::read_file(path), before);
      EXPECT_EQ(names_in(dir.path()),
                (std::set<std::string>{"index.db", "index.db.lock"}));
    }
  }
}

// Owner, group, mode, ACL and every extended attribute survive root's
// updates of every kind, on the file systems that keep them.
TEST_F(shareddir, owner_mode_acl_and_attributes_survive_updates) {
  int tested = 0;
  for (const char* type : {"tmpfs", "ext4", "xfs"}) {
    SCOPED_TRACE(type);
    index_test::TestFs fs(type);
    if (!fs.why().empty()) {
      std::cout << type << " skipped: " << fs.why() << "\n";
      continue;
    }
    ++tested;
    testutil::ChildResult r = testutil::run_in_child([&] {
      if (!fs.enter()) _exit(120);
      const std::string path = fs.mnt() + "/index.db";
      make_index(path, "first");
      if (chown(path.c_str(), kOwner, kGroup) != 0 ||
          chmod(path.c_str(), 0640) != 0)
        _exit(121);
      std::string acl = access_acl(6, kOther, 6, 4, 6, 0);
      const std::pair<const char*, std::string> attrs[] = {
          {"system.posix_acl_access", acl},
          {"user.origin", "cache"},
          {"user.empty", ""},
          {"trusted.note", "root's"},
          {"security.note", "label"}};
      for (const auto& a : attrs)
        if (setxattr(path.c_str(), a.first, a.second.data(), a.second.size(),
                     0) != 0) {
          printf("cannot set %s: %s\n", a.first, strerror(errno));
          _exit(122);
        }
      struct stat before;
      stat(path.c_str(), &before);
      const auto attrs_before = xattrs_of(path);
      int step = 0;
      auto same = [&](const char* after) {
        ++step;
        struct stat st;
        stat(path.c_str(), &st);
        bool ok = st.st_uid == before.st_uid && st.st_gid == before.st_gid &&
                  st.st_mode == before.st_mode &&
                  xattrs_of(path) == attrs_before;
        if (!ok) printf("lost after %s\n", after);
        return ok;
      };
      for (int flags : {GDBM_WRITER, GDBM_WRCREAT, GDBM_NEWDB})
        if (update(path, flags, "update") != 0 || !same("an update"))
          _exit(123);
      // A session that reorganises its file.
      man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
      if (!db) _exit(124);
      for (int k = 0; k < 400; ++k)
        index_test::store(db, "bar", with_ext(std::to_string(k), "bar"));
      if (man_gdbm_commit(db) != 0 || !same("a reorganisation")) _exit(125);
      // Every one set is there (XFS shows its ACL twice, also as its own
      // trusted attribute).
      for (const auto& a : attrs)
        if (!attrs_before.count(a.first)) _exit(126);
      _exit(0);
    });
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
  }
  if (tested == 0) GTEST_SKIP() << "no file system could be mounted";
}

// A full file system: the failure says so, and leaves the index and its
// directory as they were.
TEST_F(shareddir, no_space_is_reported_as_no_space_and_leaves_nothing) {
  index_test::TestFs fs("tmpfs", "256k");
  if (!fs.why().empty()) GTEST_SKIP() << fs.why();
  struct Case {
    const char* what;
    bool copy_fits;  // else the private copy cannot be made
  };
  for (const Case c : {Case{"no room for the copy", false},
                       Case{"no room for the session's stores", true}}) {
    SCOPED_TRACE(c.what);
    testutil::ChildResult r = testutil::run_in_child([&] {
      if (!fs.enter()) _exit(120);
      const std::string path = fs.mnt() + "/index.db";
      for (const std::string& f : names_in(fs.mnt()))
        unlink((fs.mnt() + "/" + f).c_str());
      make_index(path, "first");
      const std::string before = testutil::read_file(path);
      // Fill the file system, less room for one copy where it should fit.
      int filler = open((fs.mnt() + "/filler").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::string block(4096, 'x');
      while (write(filler, block.data(), block.size()) > 0) {
      }
      close(filler);
      struct stat full;
      if (c.copy_fits && stat((fs.mnt() + "/filler").c_str(), &full) == 0)
        truncate((fs.mnt() + "/filler").c_str(),
                 full.st_size - static_cast<off_t>(before.size()) - 8192);
      man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
      if (!c.copy_fits) {
        if (db) _exit(121);
        if (man_gdbm_open_failure(nullptr) != MAN_INDEX_SYSTEM_ERROR ||
            errno != ENOSPC)
          _exit(122);
      } else {
        if (!db) _exit(123);
        // The room the stores need is not there: the process ends with the
        // library's report, the index as it was.
        pid_t pid = fork();
        if (pid == 0) {
          for (int k = 0; k < 2000; ++k)
            index_test::store(db, "name" + std::to_string(k),
                              with_ext("1", std::string(200, 'w')));
          man_gdbm_commit(db);
          _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 0) _exit(124);
        man_gdbm_abandon(db);
      }
      if (testutil::read_file(path) != before) _exit(125);
      unlink((fs.mnt() + "/filler").c_str());
      if (names_in(fs.mnt()) !=
          std::set<std::string>{"index.db", "index.db.lock"})
        _exit(126);
      _exit(0);
    });
    EXPECT_EQ(r.exit_code(), 0) << r.describe();
    if (c.copy_fits) {
      EXPECT_NE(r.err.find("which is left as it was"), std::string::npos)
          << r.err;
    }
    EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
  }
}

// A session that calls for a reorganisation, on a file system that fills
// up before its publication: the copy fails, nothing of it is left, and the
// file as it was is published, every record in it.
TEST_F(shareddir, a_reorganisation_without_room_publishes_the_file_as_it_was) {
  index_test::TestFs fs("tmpfs", "2m");
  if (!fs.why().empty()) GTEST_SKIP() << fs.why();
  testutil::ChildResult r = testutil::run_in_child([&] {
    if (!fs.enter()) _exit(120);
    const std::string path = fs.mnt() + "/index.db";
    make_index(path, "first");
    // One listing rewritten at every store: most of the file is released.
    auto session = [&](const char* name) {
      man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
      if (!db) _exit(121);
      for (int k = 0; k < 400; ++k)
        index_test::store(db, name, with_ext(std::to_string(k), name));
      return db;
    };
    // With room, such a session publishes a reorganised copy.
    man_gdbm_wrapper db = session("baz");
    struct stat st;
    if (fstat(gdbm_fdesc(db->file), &st) != 0) _exit(128);
    const ino_t written = st.st_ino;
    if (man_gdbm_commit(db) != 0 || stat(path.c_str(), &st) != 0 ||
        st.st_ino == written)
      _exit(129);
    db = session("bar");
    int filler = open((fs.mnt() + "/filler").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(4096, 'x');
    while (write(filler, block.data(), block.size()) > 0) {
    }
    close(filler);
    struct stat before;
    if (fstat(gdbm_fdesc(db->file), &before) != 0) _exit(122);
    if (man_gdbm_commit(db) != 0) _exit(123);
    unlink((fs.mnt() + "/filler").c_str());
    if (names_in(fs.mnt()) !=
        std::set<std::string>{"index.db", "index.db.lock"})
      _exit(124);
    struct stat after;
    if (stat(path.c_str(), &after) != 0 || after.st_ino != before.st_ino)
      _exit(125);  // the copy was published after all: the fill did not hold
    db = man_gdbm_open_wrapper(path.c_str(), GDBM_READER);
    if (!db) _exit(126);
    gl_list_t all = dblookup_all(db, "bar", nullptr, true);
    size_t n = gl_list_size(all);
    gl_list_free(all);
    man_gdbm_close(db);
    _exit(n == 400 ? 0 : 127);
  });
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
}

// An index path that is a link: followed only when it is the caller's or
// root's and leads to an index; else refused, nothing left beside the
// target, the target as it was.
TEST_F(shareddir, a_link_is_followed_only_to_an_index_and_only_of_its_own) {
  testutil::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string elsewhere = dir.file("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  const std::string text = elsewhere + "/notes", real = elsewhere + "/real.db";
  testutil::write_file(text, "not an index");
  make_index(real, "first");
  ASSERT_EQ(unlink((real + ".lock").c_str()), 0);
  const std::string real_bytes = testutil::read_file(real);
  struct Case {
    const char* what;
    std::string target;
    uid_t link_owner;
    int gdbm_error;
    int err;
  } cases[] = {
      {"root's link to a file that is no index", text, 0, GDBM_BAD_MAGIC_NUMBER,
       0},
      {"root's dangling link", elsewhere + "/missing", 0, GDBM_FILE_OPEN_ERROR,
       ENOENT},
      {"another user's link to root's index", real, kOther,
       GDBM_FILE_OPEN_ERROR, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string link = dir.file("index.db");
    ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    for (int flags : {GDBM_WRITER, GDBM_WRCREAT, GDBM_NEWDB}) {
      SCOPED_TRACE(flags);
      errno = 0;
      EXPECT_EQ(man_gdbm_open_wrapper(link.c_str(), flags), nullptr);
      EXPECT_EQ(gdbm_errno, c.gdbm_error);
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(names_in(elsewhere), (std::set<std::string>{"notes", "real.db"}));
    EXPECT_EQ(testutil::read_file(text), "not an index");
    EXPECT_EQ(testutil::read_file(real), real_bytes);
    ASSERT_EQ(unlink(link.c_str()), 0);
  }
}

}  // namespace
