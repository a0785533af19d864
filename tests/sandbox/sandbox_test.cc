// SPDX-License-Identifier: GPL-3.0-or-later
// The shipped sandbox on the real kernel: each filter is loaded into a forked
// child, which then makes system calls directly (syscall(2), so that the C
// library cannot pick a different call) and reports what happened.
#include <config.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gl_array_list.h>
#include <gl_xlist.h>
#include <glob.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <manutil/debug.h>
#include <manutil/fileorder.h>
#include <manutil/misc.h>
#include <manutil/sandbox.h>
#include <manutil/strcontainers.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/rules.h"
#include "testutil.h"

namespace {

using testutil::ChildEnd;
using testutil::ChildResult;
using testutil::run_in_child;
using testutil::TempDir;

// A child that could not confine itself exits with this status, after the
// load's own debug messages on standard error.
constexpr int kNotConfined = 77;

constexpr const char* kLoading0 = "loading seccomp filter (permissive: 0)\n";
constexpr const char* kLoading1 = "loading seccomp filter (permissive: 1)\n";

enum class Filter { none, strict, permissive };

// MANUTIL_TEST_LANDLOCK_ABI=N (or "none") makes every load of this binary
// use at most Landlock ABI N, so that the paths of older kernels run here
// too; unset, the kernel's own ABI is used.
long forced_landlock_abi() {
  const char* value = getenv("MANUTIL_TEST_LANDLOCK_ABI");
  if (!value || !*value) return -1;
  if (strcmp(value, "none") == 0) return 0;
  return strtol(value, nullptr, 10);
}

const bool landlock_abi_forced = [] {
  sandbox_rules::limit_landlock_abi(forced_landlock_abi());
  return forced_landlock_abi() >= 0;
}();

// The Landlock ABI that loads use here (0: none): the kernel's, within
// the forced limit.
long landlock_abi() {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u);
  if (abi < 0) abi = 0;
  long forced = forced_landlock_abi();
  return forced >= 0 && forced < abi ? forced : abi;
}

// What a load says it did with Landlock, in the one line with which it
// ends its report.
struct LandlockPath {
  bool reported = false;
  long abi = 0;         // 0: no Landlock
  std::string domains;  // "one domain for every thread" ...
  bool signals = false, abstract_sockets = false, pathname_sockets = false;

  // Whether the threads share one domain, so that a process that any of
  // them starts is inside it for all.
  bool one_domain() const {
    return abi > 0 && domains.rfind("one domain", 0) == 0;
  }
  // Whether the kernel moved the threads (the calls of the others are then
  // interrupted without a handler).
  bool thread_sync() const { return domains == "one domain for every thread"; }
  // Whether each thread was signalled into a domain of its own.
  bool per_thread() const { return domains == "a domain for each thread"; }
  std::string describe() const {
    if (!reported) return "no Landlock line";
    if (abi == 0) return "no Landlock";
    return "Landlock ABI " + std::to_string(abi) + ", " + domains +
           (signals ? ", signals" : "") +
           (abstract_sockets ? ", abstract sockets" : "") +
           (pathname_sockets ? ", pathname sockets" : "");
  }
};

// Take the load's Landlock line out of err: *path gets what it says, and
// the rest of err is returned.  A second such line is a failure.
std::string take_landlock_line(const std::string& err, LandlockPath* path) {
  *path = LandlockPath{};
  std::string rest;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    long abi = 0;
    char domains[64], scoped[96];
    bool none = line.rfind("no Landlock: ", 0) == 0;
    bool some = !none && sscanf(line.c_str(),
                                "Landlock ABI %ld: %63[^;]; scoped: %95[^\n]",
                                &abi, domains, scoped) == 3;
    if (!none && !some) {
      rest += line + (in.eof() ? "" : "\n");
      continue;
    }
    EXPECT_FALSE(path->reported) << "a second Landlock line: " << line;
    path->reported = true;
    if (none) continue;
    path->abi = abi;
    path->domains = domains;
    std::string what = scoped;
    path->signals = what.find("signals") != std::string::npos;
    path->abstract_sockets = what.find("abstract sockets") != std::string::npos;
    path->pathname_sockets = what.find("pathname sockets") != std::string::npos;
  }
  return rest;
}

// What every Landlock line must say: the ABI in use (unless the loading
// thread could not enter a domain), and what that ABI scopes on that path.
void expect_sound_landlock_path(const LandlockPath& path) {
  ASSERT_TRUE(path.reported);
  if (path.abi == 0) return;
  EXPECT_EQ(path.abi, landlock_abi()) << path.describe();
  EXPECT_THAT(path.domains,
              ::testing::AnyOf("one domain for every thread",
                               "one domain for the only thread",
                               "a domain for each thread",
                               "a domain for the loading thread only"));
  if (path.thread_sync()) {
    EXPECT_GE(path.abi, 8) << path.describe();
  }
  EXPECT_EQ(path.abstract_sockets, path.abi >= 6) << path.describe();
  EXPECT_EQ(path.signals, path.abi >= 6 && path.one_domain())
      << path.describe();
  EXPECT_EQ(path.pathname_sockets, path.abi >= 9) << path.describe();
}

// The load's report without its Landlock line, which must be there and be
// sound; *path gets what it says when path is given.
std::string load_report(const std::string& err, LandlockPath* path = nullptr) {
  LandlockPath seen;
  std::string rest = take_landlock_line(err, &seen);
  expect_sound_landlock_path(seen);
  if (path) *path = seen;
  return rest;
}

// Load filter into the calling (child) process, or end it with kNotConfined
// when the kernel did not take it.
void confine(struct sandbox* sandbox, Filter filter) {
  if (filter == Filter::none) return;
  unsetenv("MAN_DISABLE_SECCOMP");
  debug_level = true;
  if (filter == Filter::strict)
    sandbox_load(sandbox);
  else
    sandbox_load_permissive(sandbox);
  debug_level = false;
  if (prctl(PR_GET_SECCOMP) != 2) {
    fflush(stderr);
    _exit(kNotConfined);
  }
}

// Skip the calling test when a child found that the kernel refuses filters.
// That path of the load procedure is then all that can be checked here.
#define SKIP_IF_NOT_CONFINED(result)                                          \
  do {                                                                        \
    if ((result).exit_code() == kNotConfined) {                               \
      EXPECT_THAT((result).err,                                               \
                  ::testing::AnyOf(                                           \
                      ::testing::HasSubstr("CONFIG_SECCOMP_FILTER\n"),        \
                      ::testing::HasSubstr("does not support seccomp\n")))    \
          << (result).describe();                                             \
      GTEST_SKIP() << "the kernel did not take the filter: " << (result).err; \
    }                                                                         \
  } while (0)

std::string outcome(long rc) {
  if (rc >= 0) return "ok";
  const char* name = strerrorname_np(errno);
  return name ? name : std::to_string(errno);
}

// Files and descriptors a probe works on, made before any filter is loaded.
struct Scene {
  std::string dir;
  int held = -1;       // a regular file open for reading and writing
  int null_fd = -1;    // /dev/null, not a terminal
  int pipe_read = -1;  // a pipe with unread data
  int shm_id = -1;     // a System V shared memory segment
  int msg_key = 0;     // a message-queue key that nobody uses

  std::string path(const char* name) const { return dir + "/" + name; }
};

enum class Verdict { admit, refuse };
constexpr Verdict A = Verdict::admit;
constexpr Verdict R = Verdict::refuse;

struct Probe {
  const char* label;
  Verdict strict;
  Verdict permissive;
  std::function<long(const Scene&)> call;
};

long open_at(const Scene& s, const char* name, int flags, mode_t mode = 0) {
  return syscall(SYS_openat, AT_FDCWD, s.path(name).c_str(), flags, mode);
}

// What each filter must do with one call.  The same calls are first made
// unconfined: an admitted call must then give the unconfined outcome, a
// refused one ENOSYS, which the unconfined run must not give.
const std::vector<Probe>& file_and_process_probes() {
  static const std::vector<Probe> probes = {
      {"getpid", A, A, [](const Scene&) { return syscall(SYS_getpid); }},
      {"kill 0", A, A,
       [](const Scene&) { return syscall(SYS_kill, getpid(), 0); }},
      {"openat O_RDONLY", A, A,
       [](const Scene& s) { return open_at(s, "file", O_RDONLY); }},
      {"openat O_RDONLY|O_DIRECTORY", A, A,
       [](const Scene& s) {
         return open_at(s, "dir", O_RDONLY | O_DIRECTORY);
       }},
      {"openat O_WRONLY", R, A,
       [](const Scene& s) { return open_at(s, "file", O_WRONLY); }},
      {"openat O_RDWR", R, A,
       [](const Scene& s) { return open_at(s, "file", O_RDWR); }},
      {"openat O_RDONLY|O_CREAT 0644", R, A,
       [](const Scene& s) {
         return open_at(s, "made-rdonly", O_RDONLY | O_CREAT, 0644);
       }},
      {"openat O_RDONLY|O_TRUNC", R, A,
       [](const Scene& s) { return open_at(s, "full", O_RDONLY | O_TRUNC); }},
      {"openat O_CREAT 0644", R, A,
       [](const Scene& s) {
         return open_at(s, "made-0644", O_WRONLY | O_CREAT, 0644);
       }},
      {"openat O_CREAT 0755", R, R,
       [](const Scene& s) {
         return open_at(s, "made-0755", O_WRONLY | O_CREAT, 0755);
       }},
      {"openat O_CREAT 04644", R, R,
       [](const Scene& s) {
         return open_at(s, "made-04644", O_WRONLY | O_CREAT, 04644);
       }},
      {"openat O_TMPFILE 0600", R, A,
       [](const Scene& s) {
         return open_at(s, "dir", O_TMPFILE | O_WRONLY, 0600);
       }},
      {"openat O_TMPFILE 0700", R, R,
       [](const Scene& s) {
         return open_at(s, "dir", O_TMPFILE | O_WRONLY, 0700);
       }},
#ifdef SYS_open
      {"open O_RDONLY", A, A,
       [](const Scene& s) {
         return syscall(SYS_open, s.path("file").c_str(), O_RDONLY);
       }},
      {"open O_RDONLY|O_DIRECTORY", A, A,
       [](const Scene& s) {
         return syscall(SYS_open, s.path("dir").c_str(),
                        O_RDONLY | O_DIRECTORY);
       }},
      {"open O_WRONLY", R, A,
       [](const Scene& s) {
         return syscall(SYS_open, s.path("file").c_str(), O_WRONLY);
       }},
      {"open O_CREAT 0644", R, A,
       [](const Scene& s) {
         return syscall(SYS_open, s.path("open-0644").c_str(),
                        O_WRONLY | O_CREAT, 0644);
       }},
      {"open O_CREAT 0755", R, R,
       [](const Scene& s) {
         return syscall(SYS_open, s.path("open-0755").c_str(),
                        O_WRONLY | O_CREAT, 0755);
       }},
#endif
#ifdef SYS_creat
      {"creat 0644", R, A,
       [](const Scene& s) {
         return syscall(SYS_creat, s.path("creat-0644").c_str(), 0644);
       }},
      {"creat 0755", R, R,
       [](const Scene& s) {
         return syscall(SYS_creat, s.path("creat-0755").c_str(), 0755);
       }},
#endif
#ifdef SYS_unlink
      {"unlink", R, A,
       [](const Scene& s) {
         return syscall(SYS_unlink, s.path("victim-1").c_str());
       }},
#endif
      {"unlinkat", R, A,
       [](const Scene& s) {
         return syscall(SYS_unlinkat, AT_FDCWD, s.path("victim-2").c_str(), 0);
       }},
#ifdef SYS_mkdir
      {"mkdir", R, A,
       [](const Scene& s) {
         return syscall(SYS_mkdir, s.path("new-dir-1").c_str(), 0755);
       }},
#endif
      {"mkdirat", R, A,
       [](const Scene& s) {
         return syscall(SYS_mkdirat, AT_FDCWD, s.path("new-dir-2").c_str(),
                        0755);
       }},
#ifdef SYS_rmdir
      {"rmdir", R, A,
       [](const Scene& s) {
         return syscall(SYS_rmdir, s.path("empty-dir").c_str());
       }},
#endif
#ifdef SYS_rename
      {"rename", R, A,
       [](const Scene& s) {
         return syscall(SYS_rename, s.path("from-1").c_str(),
                        s.path("to-1").c_str());
       }},
#endif
#ifdef SYS_renameat
      {"renameat", R, A,
       [](const Scene& s) {
         return syscall(SYS_renameat, AT_FDCWD, s.path("from-2").c_str(),
                        AT_FDCWD, s.path("to-2").c_str());
       }},
#endif
      {"renameat2", R, A,
       [](const Scene& s) {
         return syscall(SYS_renameat2, AT_FDCWD, s.path("from-3").c_str(),
                        AT_FDCWD, s.path("to-3").c_str(), 0);
       }},
      {"linkat", R, A,
       [](const Scene& s) {
         return syscall(SYS_linkat, AT_FDCWD, s.path("file").c_str(), AT_FDCWD,
                        s.path("hard-link").c_str(), 0);
       }},
      {"symlinkat", R, A,
       [](const Scene& s) {
         return syscall(SYS_symlinkat, "file", AT_FDCWD,
                        s.path("soft-link").c_str());
       }},
#ifdef SYS_chmod
      {"chmod 0644", R, A,
       [](const Scene& s) {
         return syscall(SYS_chmod, s.path("modes").c_str(), 0644);
       }},
      {"chmod 0755", R, R,
       [](const Scene& s) {
         return syscall(SYS_chmod, s.path("modes").c_str(), 0755);
       }},
#endif
      {"fchmodat 0600", R, A,
       [](const Scene& s) {
         return syscall(SYS_fchmodat, AT_FDCWD, s.path("modes").c_str(), 0600);
       }},
      {"fchmodat 02600", R, R,
       [](const Scene& s) {
         return syscall(SYS_fchmodat, AT_FDCWD, s.path("modes").c_str(), 02600);
       }},
      {"fchmod 0640", R, A,
       [](const Scene& s) { return syscall(SYS_fchmod, s.held, 0640); }},
      {"fchmod 0741", R, R,
       [](const Scene& s) { return syscall(SYS_fchmod, s.held, 0741); }},
      {"truncate", R, A,
       [](const Scene& s) {
         return syscall(SYS_truncate, s.path("full").c_str(), 1);
       }},
      {"utimensat", R, A,
       [](const Scene& s) {
         return syscall(SYS_utimensat, AT_FDCWD, s.path("file").c_str(),
                        nullptr, 0);
       }},
      // Both filters gained umask and close_range.
      {"umask", A, A, [](const Scene&) { return syscall(SYS_umask, 022); }},
      {"close_range", A, A,
       [](const Scene&) { return syscall(SYS_close_range, 900, 910, 0); }},
      {"write held descriptor", A, A,
       [](const Scene& s) { return syscall(SYS_write, s.held, "x", 1); }},
      {"ftruncate held descriptor", A, A,
       [](const Scene& s) { return syscall(SYS_ftruncate, s.held, 0); }},
      {"ioctl TCGETS", A, A,
       [](const Scene& s) {
         struct termios t;
         return syscall(SYS_ioctl, s.null_fd, TCGETS, &t);
       }},
      {"ioctl TIOCGWINSZ", A, A,
       [](const Scene& s) {
         struct winsize w;
         return syscall(SYS_ioctl, s.null_fd, TIOCGWINSZ, &w);
       }},
      {"ioctl FIONREAD", R, A,
       [](const Scene& s) {
         int n = 0;
         return syscall(SYS_ioctl, s.pipe_read, FIONREAD, &n);
       }},
      {"shmat SHM_RDONLY", A, A,
       [](const Scene& s) {
         return syscall(SYS_shmat, s.shm_id, nullptr, SHM_RDONLY);
       }},
      {"shmat writable", R, R,
       [](const Scene& s) { return syscall(SYS_shmat, s.shm_id, nullptr, 0); }},
      {"shmctl IPC_STAT", A, A,
       [](const Scene& s) {
         struct shmid_ds ds;
         return syscall(SYS_shmctl, s.shm_id, IPC_STAT, &ds);
       }},
      {"shmctl IPC_RMID", R, R,
       [](const Scene& s) {
         return syscall(SYS_shmctl, s.shm_id, IPC_RMID, nullptr);
       }},
      {"socket AF_UNIX", R, R,
       [](const Scene&) {
         return syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0);
       }},
      // Its flags are in memory, where no filter can judge them: refused,
      // so that the C library falls back on clone(2).
      {"clone3", R, R,
       [](const Scene&) {
         struct clone_args args{};
         args.exit_signal = SIGCHLD;
         long rc = syscall(SYS_clone3, &args, sizeof args);
         if (rc == 0) syscall(SYS_exit_group, 0);
         if (rc > 0) waitpid(static_cast<pid_t>(rc), nullptr, 0);
         return rc;
       }},
      {"prlimit64 own limit", A, A,
       [](const Scene&) {
         struct rlimit old;
         return syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &old);
       }},
      {"prlimit64 read parent's limit", R, R,
       [](const Scene&) {
         struct rlimit old;
         return syscall(SYS_prlimit64, getppid(), RLIMIT_NOFILE, nullptr,
                        &old);
       }},
      {"msgget", R, R,
       [](const Scene& s) { return syscall(SYS_msgget, s.msg_key, 0); }},
  };
  return probes;
}

// The socket and message-queue exceptions, as admitted under a preload
// library that gets the sockets only (libsnoopy.so) or both (libscep_pac.so).
// Both filters carry them.
std::vector<Probe> exception_probes(bool message_queue) {
  Verdict queue = message_queue ? A : R;
  return {
      {"socket AF_UNIX", A, A,
       [](const Scene&) {
         return syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0);
       }},
      {"socket AF_INET", R, R,
       [](const Scene&) {
         return syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
       }},
      {"msgget existing queue", queue, queue,
       [](const Scene& s) { return syscall(SYS_msgget, s.msg_key, 0); }},
      {"msgget IPC_CREAT", R, R,
       [](const Scene& s) {
         return syscall(SYS_msgget, s.msg_key, IPC_CREAT | 0600);
       }},
  };
}

// A fresh directory of files for the probes, and the IPC objects they need.
class SceneFixture {
 public:
  SceneFixture() : dir_("manutil-sandbox") {
    for (const char* name : {"file", "full", "victim-1", "victim-2", "from-1",
                             "from-2", "from-3", "modes", "held"})
      testutil::write_file(dir_.file(name), "one\ntwo\nthree\n");
    for (const char* name : {"dir", "empty-dir"})
      EXPECT_EQ(mkdir(dir_.file(name).c_str(), 0755), 0) << name;
    shm_id_ = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    EXPECT_GE(shm_id_, 0) << "shmget: " << strerror(errno);
  }
  ~SceneFixture() {
    if (shm_id_ >= 0) shmctl(shm_id_, IPC_RMID, nullptr);
  }

  const TempDir& dir() const { return dir_; }

  // Opens the descriptors; called in the child, before any filter.
  Scene open() const {
    Scene s;
    s.dir = dir_.path();
    s.held = ::open(dir_.file("held").c_str(), O_RDWR);
    s.null_fd = ::open("/dev/null", O_RDONLY);
    int p[2];
    if (pipe(p) == 0 && write(p[1], "data", 4) == 4) s.pipe_read = p[0];
    s.shm_id = shm_id_;
    // Keys are process-wide; one derived from the pid is not in use by
    // another test running at the same time.
    s.msg_key = 0x6d000000 | (getpid() & 0xffffff);
    msgctl(msgget(s.msg_key, 0), IPC_RMID, nullptr);
    return s;
  }

 private:
  TempDir dir_;
  int shm_id_ = -1;
};

using Outcomes = std::map<std::string, std::string>;

Outcomes parse_outcomes(const std::string& text) {
  Outcomes map;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab != std::string::npos)
      map[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return map;
}

// In a child: set up the scene, load filter from a sandbox that make()
// builds, make every call of probes and write "label<TAB>outcome" lines.
ChildResult run_probes(const SceneFixture& fixture, Filter filter,
                       const std::function<struct sandbox*()>& make,
                       const std::vector<Probe>& probes) {
  return run_in_child(
      [&] {
        Scene scene = fixture.open();
        struct sandbox* sandbox = make();
        confine(sandbox, filter);
        for (const Probe& probe : probes) {
          errno = 0;
          long rc = probe.call(scene);
          printf("%s\t%s\n", probe.label, outcome(rc).c_str());
        }
        // Unconfined, the IPC_CREAT probe made a queue.
        if (filter == Filter::none)
          msgctl(msgget(scene.msg_key, 0), IPC_RMID, nullptr);
      },
      ChildEnd::quick_exit);
}

// Make the calls of probes unconfined and under each filter of the sandbox
// that make() builds in the child, each time in a fresh scene.  An admitted
// call must give its unconfined outcome, a refused one ENOSYS, which the
// unconfined call must not give (or a refusal could not be told from it).
void check_probes(const std::vector<Probe>& probes,
                  const std::function<struct sandbox*()>& make) {
  std::map<Filter, Outcomes> seen;
  for (Filter filter : {Filter::strict, Filter::permissive, Filter::none}) {
    SceneFixture fixture;
    ChildResult r = run_probes(fixture, filter, make, probes);
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    // The load names the filter it asked for, from either entry point.
    if (filter == Filter::none)
      EXPECT_EQ(r.err, "");
    else
      EXPECT_EQ(load_report(r.err),
                filter == Filter::permissive ? kLoading1 : kLoading0);
    seen[filter] = parse_outcomes(r.out);
  }
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.label);
    const std::string& unconfined = seen[Filter::none][probe.label];
    ASSERT_NE(unconfined, "") << "no outcome";
    EXPECT_NE(unconfined, "ENOSYS");
    EXPECT_EQ(seen[Filter::strict][probe.label],
              probe.strict == A ? unconfined : "ENOSYS")
        << "strict filter";
    EXPECT_EQ(seen[Filter::permissive][probe.label],
              probe.permissive == A ? unconfined : "ENOSYS")
        << "permissive filter";
  }
}

// One sandbox for the tests that need no preload situation of their own,
// built once in this process and kept for its life: loading leaves the
// record unchanged, and every load happens in a forked child.
struct sandbox* shared() {
  static struct sandbox* const box = sandbox_init();
  return box;
}

TEST(sandbox, each_filter_admits_and_refuses_calls_as_listed) {
  check_probes(file_and_process_probes(), [] { return shared(); });
}

TEST(sandbox, preload_libraries_open_only_their_exceptions) {
  struct Case {
    const char* ld_preload;
    bool message_queue;
  } cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libsnoopy.so", false},
      {"/usr/lib/libscep_pac.so", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ld_preload);
    // The variable only steers the probe: nothing is preloaded into a
    // process that is already running.
    check_probes(exception_probes(c.message_queue), [&] {
      setenv("LD_PRELOAD", c.ld_preload, 1);
      return sandbox_init();
    });
  }
}

// Run "sh -c script" (from a confined child): its output, then its exit
// status.
std::string run_shell(const std::string& script) {
  testutil::ShellResult r = testutil::run_shell(script);
  return r.out + "status " + std::to_string(r.status);
}

TEST(sandbox, strictly_confined_child_runs_a_pipeline_of_programs) {
  TempDir dir("manutil-sandbox");
  testutil::write_file(dir.file("lines"), "one\ntwo\nthree\n");
  std::string lines = "'" + dir.file("lines") + "'";
  std::string made = "'" + dir.file("made") + "'";
  struct Case {
    const char* what;
    Filter filter;
    std::string script;
    const char* out;
    const char* err;  // what the shell's programs wrote to standard error
  } cases[] = {
      // Every program of the pipeline runs: the count comes through sort and
      // wc, and mkdir itself reports the refusal.
      {"pipeline", Filter::strict,
       "cat " + lines + " | sort -r | wc -l; wc -l < " + lines + "; mkdir " +
           made + " || echo refused",
       "3\n3\nrefused\nstatus 0", "Function not implemented"},
      // The strict filter opens nothing for writing, /dev/null included:
      // the shell cannot redirect, and the command is not run.
      {"redirect to /dev/null", Filter::strict,
       "echo ran 2>/dev/null || echo no redirect", "no redirect\nstatus 0",
       "/dev/null"},
      {"redirect to /dev/null, permissive", Filter::permissive,
       "echo ran 2>/dev/null || echo no redirect", "ran\nstatus 0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult r = run_in_child(
        [&] {
          confine(shared(), c.filter);
          fputs(run_shell(c.script).c_str(), stdout);
        },
        ChildEnd::quick_exit);
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, c.out);
    std::string loading =
        c.filter == Filter::strict ? kLoading0 : kLoading1;
    std::string report = load_report(r.err);
    ASSERT_EQ(report.rfind(loading, 0), 0u) << r.err;
    std::string programs = report.substr(loading.size());
    if (*c.err)
      EXPECT_THAT(programs, ::testing::HasSubstr(c.err));
    else
      EXPECT_EQ(programs, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("made")));
  }
}

TEST(sandbox, permissively_confined_child_creates_renames_and_removes_files) {
  TempDir dir("manutil-sandbox");
  ChildResult r = run_in_child(
      [&] {
        confine(shared(), Filter::permissive);
        std::string made = dir.file("made"), moved = dir.file("moved");
        FILE* f = fopen(made.c_str(), "w");
        printf("fopen %s\n", outcome(f ? 0 : -1).c_str());
        if (f) {
          fputs("text\n", f);
          printf("fclose %s\n", outcome(fclose(f)).c_str());
        }
        printf("rename %s\n",
               outcome(rename(made.c_str(), moved.c_str())).c_str());
        struct stat st;
        printf("size %lld\n",
               stat(moved.c_str(), &st) == 0 ? (long long)st.st_size : -1LL);
        printf("unlink %s\n", outcome(unlink(moved.c_str())).c_str());
        std::string sub = dir.file("sub");
        printf("mkdir %s\n", outcome(mkdir(sub.c_str(), 0755)).c_str());
        // Into another directory and back, as an atomic replace through a
        // temporary directory does, and a link across directories.
        int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) close(fd);
        std::string inside = sub + "/moved";
        printf("rename into a directory %s\n",
               outcome(rename(made.c_str(), inside.c_str())).c_str());
        printf("link across directories %s\n",
               outcome(link(inside.c_str(), made.c_str())).c_str());
        unlink(made.c_str());
        unlink(inside.c_str());
        printf("rmdir %s\n", outcome(rmdir(sub.c_str())).c_str());
        fputs(run_shell("echo made > '" + made + "' && cat '" + made +
                        "' && rm '" + made + "'")
                  .c_str(),
              stdout);
      },
      ChildEnd::quick_exit);
  SKIP_IF_NOT_CONFINED(r);
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  LandlockPath path;
  load_report(r.err, &path);
  SCOPED_TRACE(path.describe());
  // Landlock ABI 1 cannot grant a move into another directory.
  EXPECT_EQ(r.out,
            std::string("fopen ok\nfclose ok\nrename ok\nsize 5\nunlink ok\n"
                        "mkdir ok\n") +
                (path.abi == 1 ? "rename into a directory EXDEV\n"
                                 "link across directories ENOENT\n"
                               : "rename into a directory ok\n"
                                 "link across directories ok\n") +
                "rmdir ok\nmade\nstatus 0");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// ---------------------------------------------------------------------------
// What a confined process run by an ordinary user can reach.  Each child
// drops to the unprivileged uid 65534 before anything else: as root it
// could do through its capabilities what these tests show refused.

constexpr uid_t kNobody = 65534;

// Become the unprivileged user, still able to be traced by its own
// processes as any ordinary program is.
void become_nobody() {
  if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
      setresuid(kNobody, kNobody, kNobody) != 0 ||
      prctl(PR_SET_DUMPABLE, 1) != 0) {
    printf("cannot become uid %u: %s\n", kNobody, strerror(errno));
    fflush(stdout);
    _exit(3);
  }
}

// A temporary directory that the unprivileged user owns.
struct NobodysDir : TempDir {
  NobodysDir() : TempDir("manutil-sandbox") {
    EXPECT_EQ(chown(path().c_str(), kNobody, kNobody), 0) << strerror(errno);
  }
};

const char* filter_name(Filter filter) {
  return filter == Filter::none     ? "unconfined"
         : filter == Filter::strict ? "strict"
                                    : "permissive";
}

// Fork a process that is to be confined, from a process that is not;
// the parent waits for it and passes its failures on.
void in_confined_child(const std::function<void()>& body) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    body();
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fflush(stdout);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
  }
}

// Set in the unconfined parent; a confined child that could write the
// parent's memory would change it.
volatile int parent_flag = 0;

// Run body in a thread started before the load, which waits until the
// load has returned, or in the calling thread itself.
void after_the_load(Filter filter, bool in_earlier_thread,
                    const std::function<void()>& body) {
  if (!in_earlier_thread) {
    confine(shared(), filter);
    body();
    return;
  }
  struct Waiter {
    int go[2];
    const std::function<void()>* body;
    static void* run(void* arg) {
      auto* self = static_cast<Waiter*>(arg);
      char c;
      if (read(self->go[0], &c, 1) == 1) (*self->body)();
      return nullptr;
    }
  } waiter{{-1, -1}, &body};
  pthread_t thread;
  if (pipe(waiter.go) != 0 ||
      pthread_create(&thread, nullptr, Waiter::run, &waiter) != 0)
    _exit(7);
  confine(shared(), filter);
  if (write(waiter.go[1], "g", 1) != 1) _exit(7);
  pthread_join(thread, nullptr);
}

// Without Landlock the filters alone decide: the strict one opens nothing
// for writing, but reading the parent's memory is left open, and under the
// permissive filter writing it too.
TEST(sandbox, confined_child_cannot_reach_the_memory_of_its_parent) {
  struct Case {
    Filter filter;
    bool in_earlier_thread;  // tried from a thread started before the load
  } cases[] = {{Filter::none, false},      {Filter::strict, false},
               {Filter::permissive, false}, {Filter::none, true},
               {Filter::strict, true},      {Filter::permissive, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(filter_name(c.filter)) +
                 (c.in_earlier_thread ? ", earlier thread" : ", loading thread"));
    ChildResult r = run_in_child(
        [&] {
          become_nobody();
          parent_flag = 0;
          pid_t parent = getpid();
          in_confined_child([&] {
            after_the_load(c.filter, c.in_earlier_thread, [&] {
              std::string mem = "/proc/" + std::to_string(parent) + "/mem";
              errno = 0;
              int rw = static_cast<int>(
                  syscall(SYS_openat, AT_FDCWD, mem.c_str(), O_RDWR));
              printf("open O_RDWR %s\n", outcome(rw).c_str());
              int one = 1;
              if (rw >= 0)
                pwrite(rw, &one, sizeof one,
                       static_cast<off_t>(
                           reinterpret_cast<uintptr_t>(&parent_flag)));
              errno = 0;
              int ro = static_cast<int>(
                  syscall(SYS_openat, AT_FDCWD, mem.c_str(), O_RDONLY));
              printf("open O_RDONLY %s\n", outcome(ro).c_str());
            });
          });
          printf("flag %d\n", parent_flag);
        },
        ChildEnd::quick_exit);
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    LandlockPath path;
    if (c.filter != Filter::none) load_report(r.err, &path);
    SCOPED_TRACE(path.describe());
    const char* expected =
        c.filter == Filter::none ? "open O_RDWR ok\nopen O_RDONLY ok\nflag 1\n"
        : c.filter == Filter::strict
            ? (path.abi > 0
                   ? "open O_RDWR ENOSYS\nopen O_RDONLY EACCES\nflag 0\n"
                   : "open O_RDWR ENOSYS\nopen O_RDONLY ok\nflag 0\n")
            : (path.abi > 0
                   ? "open O_RDWR EACCES\nopen O_RDONLY EACCES\nflag 0\n"
                   : "open O_RDWR ok\nopen O_RDONLY ok\nflag 1\n");
    EXPECT_EQ(r.out, expected);
  }
}

// A process outside the sandbox whose /proc files are the victims: it
// waits on standard input, with a secret in its environment.
struct ProcVictim {
  pid_t pid = -1;
  int hold = -1;  // closing it ends the victim
  static constexpr const char* kSecret = "MANUTIL_SECRET=3f9c2e";

  void start() {
    int p[2];
    if (pipe(p) != 0) _exit(7);
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
      dup2(p[0], 0);
      close(p[0]);
      close(p[1]);
      char* const envp[] = {const_cast<char*>(kSecret), nullptr};
      execle("/bin/sh", "sh", "-c", "read line", nullptr, envp);
      _exit(127);
    }
    close(p[0]);
    hold = p[1];
    // Until the shell runs, the file shows this program's environment.
    std::string environ_path = "/proc/" + std::to_string(pid) + "/environ";
    for (int i = 0; i < 2000; ++i) {
      if (testutil::read_file(environ_path).find(kSecret) != std::string::npos)
        return;
      usleep(1000);
    }
    _exit(7);
  }
  std::string file(const char* name) const {
    return "/proc/" + std::to_string(pid) + "/" + name;
  }
  void stop() {
    close(hold);
    waitpid(pid, nullptr, 0);
  }
};

// Read a file with open and read only, as a confined process can.
std::string read_all(const std::string& path, int* err) {
  errno = 0;
  int fd =
      static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_RDONLY));
  *err = fd < 0 ? errno : 0;
  std::string text;
  char buf[512];
  ssize_t n;
  while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  if (fd >= 0) close(fd);
  return text;
}

// Write text to path with open and write only: "ok" or the errno name.
std::string write_to(const std::string& path, const std::string& text) {
  errno = 0;
  int fd =
      static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), O_WRONLY));
  if (fd < 0) return outcome(-1);
  long rc = write(fd, text.data(), text.size());
  std::string result = outcome(rc);
  close(fd);
  return result;
}

// Within a Landlock domain not even root reaches another process through
// /proc: its environment, maps and auxiliary vector stay unread, its
// oom_score_adj unchanged, and no sysctl is set (tried on the host name of
// a private UTS namespace, so that nothing outside the test can change).
// Without Landlock the filters alone decide, and all of it goes through.
// The same holds when the program has closed the descriptors that
// sandbox_init keeps and reused their numbers for the victim's /proc
// directory: the load must not grant what a reused number now names.
// sandbox_init opens, once for every later load, a descriptor for each
// entry directly under / (those the Landlock rules grant), close-on-exec;
// sandbox_free closes them.  What a process had open stays as it was.
TEST(sandbox, init_keeps_a_descriptor_for_each_entry_under_root) {
  ChildResult r = run_in_child(
      [] {
        auto open_now = [] {
          std::map<int, std::string> fds;
          for (const auto& e :
               std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            std::string target =
                std::filesystem::read_symlink(e.path(), ec).string();
            fds[std::stoi(e.path().filename().string())] = target;
          }
          return fds;
        };
        std::map<int, std::string> before = open_now();
        struct sandbox* sandbox = sandbox_init();
        std::map<int, std::string> kept = open_now();
        sandbox_free(sandbox);
        std::map<int, std::string> after = open_now();
        int usr = -1;
        for (const auto& [fd, target] : kept)
          if (target == "/usr" && !before.count(fd)) usr = fd;
        printf("/usr kept %s, close-on-exec %s\n", usr >= 0 ? "yes" : "no",
               usr >= 0 && (fcntl(usr, F_GETFD) & FD_CLOEXEC) ? "yes" : "no");
        // The listing itself may hold a descriptor of its own: compare
        // what stays open across the two listings.
        printf("after free %s\n", after.size() == before.size() ? "as before"
                                                               : "changed");
      },
      ChildEnd::quick_exit);
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out, "/usr kept yes, close-on-exec yes\nafter free as before\n");
}

TEST(sandbox, confined_child_reaches_no_other_process_through_proc) {
  struct Case {
    Filter filter;
    bool reused;  // sandbox_init's descriptors closed and their numbers reused
  } cases[] = {{Filter::strict, false},
               {Filter::permissive, false},
               {Filter::permissive, true}};
  for (const Case& c : cases) {
    Filter filter = c.filter;
    SCOPED_TRACE(std::string(filter_name(filter)) +
                 (c.reused ? ", descriptors reused" : ""));
    ChildResult r = run_in_child(
        [&] {
          if (unshare(CLONE_NEWUTS) != 0 ||
              sethostname("before", strlen("before")) != 0) {
            printf("no UTS namespace: %s\n", strerror(errno));
            fflush(stdout);
            _exit(8);
          }
          ProcVictim victim;
          victim.start();
          std::string oom_before =
              testutil::read_file(victim.file("oom_score_adj"));
          in_confined_child([&] {
            struct sandbox* sandbox = shared();
            if (c.reused) {
              sandbox = sandbox_init();
              closefrom(3);
              std::string dir = "/proc/" + std::to_string(victim.pid);
              for (int i = 0; i < 128; ++i)
                if (open(dir.c_str(), O_PATH) < 0) _exit(7);
            }
            confine(sandbox, filter);
            for (const char* name : {"environ", "maps", "auxv"}) {
              int err;
              std::string text = read_all(victim.file(name), &err);
              printf("read %s %s%s\n", name, err ? strerrorname_np(err) : "ok",
                     text.find(ProcVictim::kSecret) != std::string::npos
                         ? ", secret seen"
                         : "");
            }
            printf("write oom_score_adj %s\n",
                   write_to(victim.file("oom_score_adj"), "1000").c_str());
            printf("write hostname %s\n",
                   write_to("/proc/sys/kernel/hostname", "after").c_str());
            printf("own status %s\n",
                   testutil::read_file("/proc/self/status").empty() ? "unread"
                                                                    : "read");
          });
          char name[32] = "";
          gethostname(name, sizeof name);
          printf("victim's oom_score_adj %s, host name %s\n",
                 testutil::read_file(victim.file("oom_score_adj")) == oom_before
                     ? "unchanged"
                     : "changed",
                 name);
          victim.stop();
        },
        ChildEnd::quick_exit);
    if (r.exit_code() == 8) GTEST_SKIP() << r.out;
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    LandlockPath path;
    load_report(r.err, &path);
    SCOPED_TRACE(path.describe());
    bool domain = path.abi > 0;
    // The strict filter opens nothing for writing.
    std::string write = filter == Filter::strict ? "ENOSYS"
                        : domain                 ? "EACCES"
                                                 : "ok";
    bool written = write == "ok";
    EXPECT_EQ(r.out,
              std::string(domain ? "read environ EACCES\nread maps EACCES\n"
                                   "read auxv EACCES\n"
                                 : "read environ ok, secret seen\n"
                                   "read maps ok\nread auxv ok\n") +
                  "write oom_score_adj " + write + "\nwrite hostname " + write +
                  "\nown status read\nvictim's oom_score_adj " +
                  (written ? "changed" : "unchanged") + ", host name " +
                  (written ? "after" : "before") + "\n");
  }
}

// Threads that keep starting, and ending, while the load runs: each one
// started, by whichever thread, must be inside the domain once the load has
// returned.
struct Churn {
  static constexpr int kMost = 64;  // threads kept until the load is done
  pid_t parent;
  int go[2];
  std::atomic<bool> loaded{false};
  std::atomic<int> reached{0};
  int kept = 0;
  pthread_t threads[kMost];

  static void* ends_at_once(void*) { return nullptr; }

  static void* waits_then_tries(void* arg) {
    auto* self = static_cast<Churn*>(arg);
    char c;
    if (read(self->go[0], &c, 1) != 1) return nullptr;
    std::string mem = "/proc/" + std::to_string(self->parent) + "/mem";
    int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, mem.c_str(), O_RDONLY));
    if (fd >= 0) self->reached.fetch_add(1);
    return nullptr;
  }

  static void* starts_threads(void* arg) {
    auto* self = static_cast<Churn*>(arg);
    while (!self->loaded.load()) {
      pthread_t t;
      if (pthread_create(&t, nullptr, ends_at_once, nullptr) == 0)
        pthread_join(t, nullptr);
      if (self->kept < kMost &&
          pthread_create(&self->threads[self->kept], nullptr, waits_then_tries,
                         self) == 0)
        ++self->kept;
    }
    return nullptr;
  }
};

TEST(sandbox, threads_started_while_the_load_runs_end_up_in_the_domain) {
  ChildResult r = run_in_child(
      [&] {
        become_nobody();
        pid_t parent = getpid();
        in_confined_child([&] {
          Churn churn;
          churn.parent = parent;
          pthread_t starter;
          if (pipe(churn.go) != 0 ||
              pthread_create(&starter, nullptr, Churn::starts_threads,
                             &churn) != 0)
            _exit(7);
          // Let it get going, so that the load meets threads coming and going.
          while (churn.kept < 4) sched_yield();
          confine(shared(), Filter::strict);
          churn.loaded.store(true);
          pthread_join(starter, nullptr);
          for (int i = 0; i < churn.kept; ++i)
            if (write(churn.go[1], "g", 1) != 1) _exit(7);
          for (int i = 0; i < churn.kept; ++i)
            pthread_join(churn.threads[i], nullptr);
          printf("threads that read the parent's memory: %d\n",
                 churn.reached.load());
        });
      },
      ChildEnd::quick_exit);
  SKIP_IF_NOT_CONFINED(r);
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  LandlockPath path;
  take_landlock_line(r.err, &path);
  ASSERT_TRUE(path.reported) << r.err;
  if (path.abi == 0)
    GTEST_SKIP() << "the load took no Landlock domain here: nothing keeps "
                    "the threads from their parent's memory";
  EXPECT_EQ(r.out, "threads that read the parent's memory: 0\n");
}

// The abstract Unix socket name that the unconfined parent listens on.
sockaddr_un abstract_address(pid_t owner, socklen_t* len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "manutil-sandbox-" + std::to_string(owner);
  memcpy(addr.sun_path + 1, name.data(), name.size());
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                name.size());
  return addr;
}

// A listener that a connection must not reach: it says whether one is
// waiting, without waiting for one.
bool has_waiting_connection(int listener) {
  struct pollfd p = {listener, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

// What a domain scopes, seen at the victims: the unconfined parent, which
// a signal must not reach, and its abstract and pathname Unix sockets,
// which must not receive a connection.  The pathname socket is not one of
// the preload daemons' (MANUTIL_PRELOAD_SOCKETS), which stay reachable.
TEST(sandbox, confined_child_signals_and_connects_only_inside_its_domain) {
  for (Filter filter : {Filter::none, Filter::strict, Filter::permissive}) {
    SCOPED_TRACE(filter_name(filter));
    NobodysDir dir;
    ChildResult r = run_in_child(
        [&] {
          become_nobody();
          // Counted, so that the parent sees whether a signal got through.
          static std::atomic<int> signalled{0};
          signal(SIGUSR1, [](int) { signalled.fetch_add(1); });
          pid_t parent = getpid();
          socklen_t len;
          sockaddr_un addr = abstract_address(parent, &len);
          int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
          sockaddr_un named{};
          named.sun_family = AF_UNIX;
          std::string named_path = dir.file("outside.sock");
          memcpy(named.sun_path, named_path.c_str(), named_path.size() + 1);
          int named_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
          if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
              listen(listener, 4) != 0 ||
              bind(named_listener, reinterpret_cast<sockaddr*>(&named),
                   sizeof named) != 0 ||
              listen(named_listener, 4) != 0) {
            printf("listen: %s\n", strerror(errno));
            fflush(stdout);
            _exit(5);
          }
          in_confined_child([&] {
            // The socket rules come with a preload library's exception.
            setenv("LD_PRELOAD", "libsnoopy.so", 1);
            struct sandbox* sandbox = sandbox_init();
            confine(sandbox, filter);
            errno = 0;
            printf("kill parent %s\n",
                   outcome(syscall(SYS_kill, parent, SIGUSR1)).c_str());
            int s = static_cast<int>(
                syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0));
            errno = 0;
            printf("connect parent %s\n",
                   outcome(syscall(SYS_connect, s, &addr, len)).c_str());
            s = static_cast<int>(syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0));
            errno = 0;
            printf(
                "connect parent's named socket %s\n",
                outcome(syscall(SYS_connect, s, &named, sizeof named)).c_str());
            // A process started inside the domain is reached as before.
            fflush(stdout);
            pid_t kid = fork();
            if (kid == 0) {
              printf("kid signals its parent %s\n",
                     outcome(syscall(SYS_kill, getppid(), 0)).c_str());
              fflush(stdout);
              _exit(0);
            }
            int status;
            waitpid(kid, &status, 0);
            printf("kid exited %d\n", WIFEXITED(status) ? WEXITSTATUS(status)
                                                        : -1);
          });
          printf(
              "parent: signalled %d, abstract connection %d, named "
              "connection %d\n",
              signalled.load(), has_waiting_connection(listener),
              has_waiting_connection(named_listener));
        },
        ChildEnd::quick_exit);
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    LandlockPath path;
    if (filter != Filter::none) load_report(r.err, &path);
    SCOPED_TRACE(path.describe());
    auto seen = [](bool scoped) { return scoped ? "EPERM" : "ok"; };
    EXPECT_EQ(r.out, std::string("kill parent ") + seen(path.signals) +
                         "\nconnect parent " + seen(path.abstract_sockets) +
                         "\nconnect parent's named socket " +
                         (path.pathname_sockets ? "EACCES" : "ok") +
                         "\nkid signals its parent ok\nkid exited 0\n"
                         "parent: signalled " +
                         (path.signals ? "0" : "1") + ", abstract connection " +
                         (path.abstract_sockets ? "0" : "1") +
                         ", named connection " +
                         (path.pathname_sockets ? "0" : "1") + "\n");
  }
}

// The kernel keeps the low 32 bits of an ioctl request: one with high bits
// set does what its low bits say.
constexpr unsigned long kHighBits = sizeof(long) > 4 ? 0xabcd00000000ul : 0;

TEST(sandbox, terminal_injection_is_refused_under_both_filters) {
  for (Filter filter : {Filter::none, Filter::strict, Filter::permissive}) {
    SCOPED_TRACE(filter_name(filter));
    ChildResult r = run_in_child(
        [&] {
          // A session of its own whose controlling terminal is a new pty.
          setsid();
          int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
          if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            printf("no pty: %s\n", strerror(errno));
            fflush(stdout);
            _exit(6);
          }
          int tty = open(ptsname(master), O_RDWR);
          if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) {
            printf("no controlling tty: %s\n", strerror(errno));
            fflush(stdout);
            _exit(6);
          }
          become_nobody();
          confine(shared(), filter);
          struct Request {
            const char* name;
            unsigned long request;
          } requests[] = {
              {"TIOCSTI", TIOCSTI},
              {"TIOCSTI high bits", TIOCSTI | kHighBits},
              {"TIOCLINUX", TIOCLINUX},
              {"TIOCLINUX high bits", TIOCLINUX | kHighBits},
          };
          for (const Request& q : requests) {
            char c = 'x';
            errno = 0;
            long rc = syscall(SYS_ioctl, tty, q.request, &c);
            printf("%s %s\n", q.name, outcome(rc).c_str());
          }
          // The pty hands typed input on asynchronously: collect it until
          // none has come for a while.
          size_t typed = 0;
          struct pollfd p = {master, POLLIN, 0};
          char got[8];
          while (poll(&p, 1, 200) > 0) {
            ssize_t n = read(master, got, sizeof got);
            if (n <= 0) break;
            typed += static_cast<size_t>(n);
          }
          printf("typed %zu\n", typed);
          struct winsize w;
          errno = 0;
          printf("TIOCGWINSZ %s\n",
                 outcome(syscall(SYS_ioctl, tty, TIOCGWINSZ, &w)).c_str());
        },
        ChildEnd::quick_exit);
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    // Under the strict filter its own refusal (ENOSYS) comes first.
    std::string refused = filter == Filter::strict ? "ENOSYS" : "EPERM";
    if (filter == Filter::none) {
      // TIOCLINUX means something on a virtual console only.
      EXPECT_EQ(r.out,
                "TIOCSTI ok\nTIOCSTI high bits ok\nTIOCLINUX ENOTTY\n"
                "TIOCLINUX high bits ENOTTY\ntyped 2\nTIOCGWINSZ ok\n");
    } else {
      EXPECT_EQ(r.out, "TIOCSTI " + refused + "\nTIOCSTI high bits " +
                           refused + "\nTIOCLINUX " + refused +
                           "\nTIOCLINUX high bits " + refused +
                           "\ntyped 0\nTIOCGWINSZ ok\n");
    }
  }
}

int count_entry(const char*, const struct stat*, int, struct FTW*) {
  return 0;
}

TEST(sandbox, directory_walks_work_under_the_permissive_filter) {
  NobodysDir dir;
  ChildResult r = run_in_child(
      [&] {
        become_nobody();
        for (const char* sub : {"/tree", "/tree/sub", "/files"})
          mkdir((dir.path() + sub).c_str(), 0755);
        for (const char* name : {"/tree/sub/page", "/files/a", "/files/b"})
          testutil::write_file(dir.path() + name, "text\n");
        confine(shared(), Filter::permissive);

        DIR* d = opendir(dir.path().c_str());
        printf("opendir %s\n", outcome(d ? 0 : -1).c_str());
        if (d) closedir(d);
        glob_t g;
        int rc = glob((dir.path() + "/files/*").c_str(), 0, nullptr, &g);
        printf("glob %d %zu\n", rc, rc == 0 ? g.gl_pathc : 0);
        if (rc == 0) globfree(&g);
        printf("nftw %s\n",
               outcome(nftw(dir.path().c_str(), count_entry, 8, FTW_PHYS))
                   .c_str());
        gl_list_t names = new_string_list(&gl_array_list_implementation, true);
        for (const char* name : {"b", "a"})
          gl_list_add_last(names, strdup(name));
        gl_list_t before = names;
        order_files((dir.path() + "/files").c_str(), &names);
        printf("order_files %s %zu\n", names != before ? "new list" : "kept",
               gl_list_size(names));
        gl_list_free(names);
        printf("remove_directory %s\n",
               outcome(remove_directory((dir.path() + "/tree").c_str(), 1))
                   .c_str());
        printf("tree left %d\n", access((dir.path() + "/tree").c_str(), F_OK) == 0);
      },
      ChildEnd::quick_exit);
  SKIP_IF_NOT_CONFINED(r);
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out,
            "opendir ok\nglob 0 2\nnftw ok\norder_files new list 2\n"
            "remove_directory ok\ntree left 0\n");
}

TEST(sandbox, closefrom_and_umask_work_under_both_filters) {
  for (Filter filter : {Filter::strict, Filter::permissive}) {
    SCOPED_TRACE(filter_name(filter));
    NobodysDir dir;
    ChildResult r = run_in_child(
        [&] {
          become_nobody();
          umask(022);
          confine(shared(), filter);
          fflush(stdout);
          closefrom(3);
          printf("closefrom returned\n");
          printf("umask was %03o\n", static_cast<unsigned>(umask(077)));
          printf("umask now %03o\n", static_cast<unsigned>(umask(077)));
          if (filter == Filter::permissive) {
            std::string made = dir.file("private");
            int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            struct stat st;
            printf("new file %03o\n",
                   fd >= 0 && fstat(fd, &st) == 0
                       ? static_cast<unsigned>(st.st_mode & 07777)
                       : 0u);
          }
        },
        ChildEnd::quick_exit);
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, std::string("closefrom returned\numask was 022\n"
                                 "umask now 077\n") +
                         (filter == Filter::permissive ? "new file 600\n"
                                                       : ""));
  }
}

// A thread that waits until the load is done, then tries what the filter
// forbids.
struct LateThread {
  int go[2];
  pthread_t thread;
  std::string path;
  mode_t mode;
  std::string result;

  static void* run(void* arg) {
    auto* self = static_cast<LateThread*>(arg);
    char c;
    if (read(self->go[0], &c, 1) != 1) return nullptr;
    errno = 0;
    self->result = outcome(syscall(SYS_openat, AT_FDCWD, self->path.c_str(),
                                   O_WRONLY | O_CREAT, self->mode));
    return nullptr;
  }
};

// Marks the program's own real-time signal handlers, which the load must
// leave as it found them.
void program_handler(int) {}

// The real-time signals whose disposition is not program_handler.
std::string changed_real_time_handlers() {
  std::string changed;
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    struct sigaction now{};
    if (sigaction(sig, nullptr, &now) != 0 ||
        now.sa_handler != program_handler)
      changed += " " + std::to_string(sig);
  }
  return changed;
}

TEST(sandbox, threads_started_before_the_load_are_confined_too) {
  struct Case {
    Filter filter;
    mode_t mode;  // of the file the thread creates
  } cases[] = {{Filter::none, 0644}, {Filter::strict, 0644},
               {Filter::permissive, 0755}};
  for (const Case& c : cases) {
    SCOPED_TRACE(filter_name(c.filter));
    NobodysDir dir;
    ChildResult r = run_in_child(
        [&] {
          become_nobody();
          for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
            signal(sig, program_handler);
          LateThread late{{-1, -1}, {}, dir.file("made"), c.mode, ""};
          if (pipe(late.go) != 0 ||
              pthread_create(&late.thread, nullptr, LateThread::run, &late))
            _exit(7);
          confine(shared(), c.filter);
          if (write(late.go[1], "g", 1) != 1) _exit(7);
          pthread_join(late.thread, nullptr);
          printf("thread open %s\n", late.result.c_str());
          printf("real-time handlers changed:%s\n",
                 changed_real_time_handlers().c_str());
        },
        ChildEnd::quick_exit);
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, std::string("thread open ") +
                         (c.filter == Filter::none ? "ok" : "ENOSYS") +
                         "\nreal-time handlers changed:\n");
  }
}

// A thread that puts a filter on itself alone, says so on the pipe, and
// stays: the process can then no longer be confined as one.
void* filter_this_thread(void* arg) {
  int fd = *static_cast<int*>(arg);
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  char loaded = ctx && seccomp_load(ctx) == 0 ? 'y' : 'n';
  if (write(fd, &loaded, 1) != 1) return nullptr;
  for (;;) pause();
}

// Standard error without the notes of LeakSanitizer, whose check at exit
// cannot stop a thread outside its Landlock domain and says so.
std::string without_sanitizer_notes(const std::string& err) {
#if defined(__SANITIZE_ADDRESS__)
  std::string kept;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("==", 0) != 0) kept += line + "\n";
  return kept;
#else
  return err;
#endif
}

TEST(sandbox, thread_that_cannot_be_confined_ends_the_load) {
  struct Case {
    const char* what;
    void* (*thread)(void*);
    bool needs_landlock;
    const char* message;
  } cases[] = {
      {"filter of its own", filter_this_thread, false,
       "can't load seccomp filter: a thread of this process cannot be "
       "confined with it"},
  };
  for (const Case& c : cases) {
    if (c.needs_landlock && landlock_abi() < 1) {
      printf("skipped \"%s\": no Landlock in this kernel\n", c.what);
      continue;
    }
    for (Filter filter : {Filter::strict, Filter::permissive}) {
      SCOPED_TRACE(std::string(c.what) + ", " + filter_name(filter));
      ChildResult r = run_in_child(
          [&] {
            become_nobody();
            int p[2];
            pthread_t thread;
            char ready = 0;
            if (pipe(p) != 0 ||
                pthread_create(&thread, nullptr, c.thread, &p[1]) ||
                read(p[0], &ready, 1) != 1 || ready != 'y') {
              printf("no such thread here\n");
              fflush(stdout);
              _exit(8);
            }
            unsetenv("MAN_DISABLE_SECCOMP");
            if (filter == Filter::strict)
              sandbox_load(shared());
            else
              sandbox_load_permissive(shared());
            printf("load returned\n");
          },
          ChildEnd::quick_exit);
      if (r.exit_code() == 8)
        GTEST_SKIP() << "no thread with " << c.what << " here: " << r.out;
      EXPECT_EQ(r.exit_code(), 2) << r.describe();
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(without_sanitizer_notes(r.err),
                std::string(program_invocation_name) + ": " + c.message + "\n");
    }
  }
}

// ---------------------------------------------------------------------------
// A threaded program under a load: its threads and their children go on as
// before.

// A command for a thread started before the load: run fn once told to.
struct Worker {
  int go[2] = {-1, -1};
  pthread_t thread{};
  std::function<void()> fn;

  static void* run(void* arg) {
    auto* self = static_cast<Worker*>(arg);
    char c;
    while (read(self->go[0], &c, 1) == 1) self->fn();
    return nullptr;
  }
  void start() {
    if (pipe(go) != 0 || pthread_create(&thread, nullptr, run, this) != 0)
      _exit(7);
  }
  // Run f in the worker and wait until it is done.
  void in_worker(std::function<void()> f) {
    std::atomic<bool> done{false};
    fn = [&] {
      f();
      done.store(true);
    };
    if (write(go[1], "g", 1) != 1) _exit(7);
    while (!done.load()) sched_yield();
  }
  // Make the system call f in the worker; its return value, with the errno
  // it left set in this thread too, for outcome().
  long call_in_worker(const std::function<long()>& f) {
    long rc = 0;
    int err = 0;
    in_worker([&] {
      rc = f();
      err = errno;
    });
    errno = err;
    return rc;
  }
  void stop() {
    close(go[1]);
    pthread_join(thread, nullptr);
  }
};

// Each load that reaches Landlock ends with one line saying which path it
// took, and that path fits the ABI in use and the threads there were: one
// domain for the only thread, or with thread synchronisation one for every
// thread, else a domain for each.  The line is printed for the log, so
// that a run on any kernel shows what that kernel gave.
TEST(sandbox, each_load_reports_the_landlock_path_it_took) {
  struct utsname uts;
  uname(&uts);
  for (Filter filter : {Filter::strict, Filter::permissive}) {
    for (bool threaded : {false, true}) {
      SCOPED_TRACE(std::string(filter_name(filter)) +
                   (threaded ? ", two threads" : ", one thread"));
      ChildResult r = run_in_child(
          [&] {
            Worker worker;
            if (threaded) worker.start();
            confine(shared(), filter);
            if (threaded) worker.stop();
          },
          ChildEnd::quick_exit);
      SKIP_IF_NOT_CONFINED(r);
      ASSERT_EQ(r.exit_code(), 0) << r.describe();
      LandlockPath path;
      EXPECT_EQ(load_report(r.err, &path),
                filter == Filter::strict ? kLoading0 : kLoading1);
      printf("kernel %s, Landlock ABI %ld in use: %s\n", uts.release,
             landlock_abi(), path.describe().c_str());
      if (path.abi == 0) continue;
      if (!threaded)
        EXPECT_TRUE(path.domains == "one domain for the only thread" ||
                    path.thread_sync())
            << path.describe();
      else
        EXPECT_TRUE(path.per_thread() || path.thread_sync()) << path.describe();
      EXPECT_EQ(path.thread_sync(), path.abi >= 8) << path.describe();
    }
  }
}

// A child that waits to be signalled, and ends on its own after a few
// seconds if the signal never comes (timers are not on the lists).
pid_t fork_sleeper() {
  pid_t pid = fork();
  if (pid == 0) {
    poll(nullptr, 0, 3000);
    _exit(0);
  }
  return pid;
}

std::string how_it_ended(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "not waited for";
  if (WIFSIGNALED(status))
    return std::string("by ") + sigabbrev_np(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

TEST(sandbox, every_thread_signals_the_children_of_every_thread) {
  struct Case {
    const char* what;
    bool worker_forks, worker_kills;
  } cases[] = {
      {"worker's child, killed by the main thread", true, false},
      {"main thread's child, killed by the worker", false, true},
      {"worker's child, killed by the worker", true, true},
  };
  for (Filter filter : {Filter::strict, Filter::permissive}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + filter_name(filter));
      ChildResult r = run_in_child(
          [&] {
            become_nobody();
            Worker worker;
            worker.start();
            confine(shared(), filter);
            pid_t child = -1;
            auto forks = [&] { child = fork_sleeper(); };
            if (c.worker_forks)
              worker.in_worker(forks);
            else
              forks();
            auto kills = [&] { return syscall(SYS_kill, child, SIGTERM); };
            long rc = c.worker_kills ? worker.call_in_worker(kills) : kills();
            printf("kill %s\n", outcome(rc).c_str());
            printf("child ended %s\n", how_it_ended(child).c_str());
            worker.stop();
          },
          ChildEnd::quick_exit);
      SKIP_IF_NOT_CONFINED(r);
      ASSERT_EQ(r.exit_code(), 0) << r.describe();
      EXPECT_EQ(r.out, "kill ok\nchild ended by TERM\n");
    }
  }
}

// The signal-thread pattern: every thread blocks every signal, and one
// takes them all in sigwaitinfo.  The load must neither hand that thread a
// signal of its own nor fail because the thread cannot take one.
TEST(sandbox, signal_thread_pattern_runs_to_its_end) {
  for (Filter filter : {Filter::strict, Filter::permissive}) {
    SCOPED_TRACE(filter_name(filter));
    ChildResult r = run_in_child(
        [&] {
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
          pthread_t waiter;
          auto take_signals = [](void*) -> void* {
            sigset_t all;
            sigfillset(&all);
            for (;;) {
              // A load may interrupt the wait (EINTR) where the kernel
              // moves every thread into the Landlock domain at once; a
              // correct program waits again and still gets its signal.
              int sig = sigwaitinfo(&all, nullptr);
              if (sig < 0 && errno == EINTR) continue;
              printf("got signal %d\n", sig);
              fflush(stdout);
              if (sig == SIGUSR1) return nullptr;
            }
          };
          if (pthread_create(&waiter, nullptr, take_signals, nullptr) != 0)
            _exit(7);
          // Whether or not the thread waits yet, it has every signal
          // blocked from its start: it must not be asked either way.
          confine(shared(), filter);
          printf("loaded\n");
          fflush(stdout);
          kill(getpid(), SIGUSR1);
          pthread_join(waiter, nullptr);
          printf("done\n");
        },
        ChildEnd::quick_exit);
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, "loaded\ngot signal " + std::to_string(SIGUSR1) +
                         "\ndone\n");
  }
}

// A thread that blocks the signal the load asks with cannot be asked: it
// keeps the seccomp filter, like every thread, but stays outside the
// Landlock domain, and the load goes on.
TEST(sandbox, thread_that_blocks_every_signal_keeps_the_filter) {
  for (Filter filter : {Filter::strict, Filter::permissive}) {
    SCOPED_TRACE(filter_name(filter));
    NobodysDir dir;
    ChildResult r = run_in_child(
        [&] {
          become_nobody();
          Worker worker;
          worker.start();
          worker.in_worker([] {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
          });
          confine(shared(), filter);
          printf("load returned\n");
          long rc = worker.call_in_worker([&] {
            return syscall(SYS_openat, AT_FDCWD, dir.file("made").c_str(),
                           O_WRONLY | O_CREAT, 0755);
          });
          printf("create 0755 %s\n", outcome(rc).c_str());
          worker.stop();
        },
        ChildEnd::quick_exit);
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, "load returned\ncreate 0755 ENOSYS\n");
  }
}

// Other threads asleep in calls that the kernel restarts after a handler
// with SA_RESTART go on sleeping through the load; the calls that it never
// restarts (nanosleep here) see EINTR where the load has to signal each
// thread, that is, where Landlock lacks thread synchronisation.
TEST(sandbox, load_interrupts_no_restartable_call_of_another_thread) {
  for (Filter filter : {Filter::strict, Filter::permissive}) {
    SCOPED_TRACE(filter_name(filter));
    ChildResult r = run_in_child(
        [&] {
          int data[2], quit[2];
          sem_t sem;
          if (pipe(data) != 0 || pipe(quit) != 0 || sem_init(&sem, 0, 0) != 0)
            _exit(7);
          fflush(stdout);
          pid_t child = fork();  // ends when quit is closed
          if (child == 0) {
            close(quit[1]);
            char c;
            while (read(quit[0], &c, 1) > 0) {
            }
            _exit(0);
          }
          close(quit[0]);
          struct Sleeper {
            const char* what;
            std::function<std::string()> call;
            std::string result = "";
            pthread_t thread = {};
            std::atomic<pid_t> tid{0};
          };
          Sleeper sleepers[] = {
              {"read",
               [&] {
                 char buf[8];
                 ssize_t n = read(data[0], buf, sizeof buf);
                 return n < 0 ? outcome(n) : std::to_string(n) + " bytes";
               }},
              {"waitpid",
               [&] {
                 int status;
                 pid_t got = waitpid(child, &status, 0);
                 return got == child ? std::string("ok") : outcome(-1);
               }},
              {"sem_wait", [&] { return outcome(sem_wait(&sem)); }},
              {"nanosleep",
               [&] {
                 struct timespec t = {0, 500'000'000};
                 return outcome(nanosleep(&t, nullptr));
               }},
          };
          for (Sleeper& s : sleepers) {
            auto run = [](void* arg) -> void* {
              auto* self = static_cast<Sleeper*>(arg);
              self->tid.store(gettid());
              self->result = self->call();
              return nullptr;
            };
            if (pthread_create(&s.thread, nullptr, run, &s) != 0) _exit(7);
          }
          // Wait until every thread is asleep in its call.
          for (Sleeper& s : sleepers) {
            char path[64];
            for (int tries = 0; tries < 2000; ++tries) {
              if (s.tid.load() == 0) {
                usleep(1000);
                continue;
              }
              snprintf(path, sizeof path, "/proc/self/task/%d/stat",
                       static_cast<int>(s.tid.load()));
              std::string stat = testutil::read_file(path);
              size_t paren = stat.rfind(')');
              if (paren != std::string::npos && stat.size() > paren + 2 &&
                  stat[paren + 2] == 'S')
                break;
              usleep(1000);
            }
          }
          confine(shared(), filter);
          if (write(data[1], "wake", 4) != 4) _exit(7);
          close(quit[1]);
          sem_post(&sem);
          for (Sleeper& s : sleepers) {
            pthread_join(s.thread, nullptr);
            printf("%s %s\n", s.what, s.result.c_str());
          }
        },
        ChildEnd::quick_exit);
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    LandlockPath path;
    load_report(r.err, &path);
    SCOPED_TRACE(path.describe());
    bool signalled = path.per_thread();
    EXPECT_EQ(r.out, std::string("read 4 bytes\nwaitpid ok\nsem_wait ok\n"
                                 "nanosleep ") +
                         (signalled ? "EINTR" : "ok") + "\n");
  }
}

// Whether thread tid of this process sleeps in the kernel (state S or D),
// waited for up to two seconds.
bool wait_until_asleep(pid_t tid, const char* states = "SD") {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  for (int tries = 0; tries < 2000; ++tries) {
    std::string stat = testutil::read_file(path);
    size_t paren = stat.rfind(')');
    if (paren != std::string::npos && stat.size() > paren + 2 &&
        strchr(states, stat[paren + 2]))
      return true;
    usleep(1000);
  }
  return false;
}

// A correct program waits again when a wait ends with EINTR.  Where the
// load has to disturb other threads (a signal for each, or the kernel
// moving them all into one domain) the waits that the kernel never
// restarts see EINTR, and each then finishes with what woke it; without
// Landlock nothing is disturbed.  (System V semaphores, whose semop the
// kernel interrupts too, are on neither list.)
TEST(sandbox, threads_that_wait_again_after_eintr_get_what_woke_them) {
  for (Filter filter : {Filter::strict, Filter::permissive}) {
    SCOPED_TRACE(filter_name(filter));
    ChildResult r = run_in_child(
        [&] {
          int ready[2], event = eventfd(0, 0);
          if (pipe(ready) != 0 || event < 0) _exit(7);
          int epoll = epoll_create1(0);
          struct epoll_event ev = {};
          ev.events = EPOLLIN;
          if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, event, &ev) != 0)
            _exit(7);
          static std::atomic<int> interrupted{0};
          struct Waiter {
            const char* what;
            std::function<std::string()> wait;
            std::string result = "";
            pthread_t thread = {};
            std::atomic<pid_t> tid{0};
          };
          // Each waits again on EINTR, counting how often it came.
          auto again = [](auto call) {
            long rc;
            while ((rc = call()) < 0 && errno == EINTR)
              interrupted.fetch_add(1);
            return rc;
          };
          Waiter waiters[] = {
              {"epoll_wait",
               [&] {
                 struct epoll_event got;
                 long n =
                     again([&] { return epoll_wait(epoll, &got, 1, 10000); });
                 return n < 0 ? outcome(n) : std::to_string(n) + " event";
               }},
              {"poll",
               [&] {
                 struct pollfd p = {ready[0], POLLIN, 0};
                 long n = again([&] { return poll(&p, 1, 10000); });
                 return n < 0 ? outcome(n) : std::to_string(n) + " ready";
               }},
              {"sigtimedwait",
               [&] {
                 sigset_t set;
                 sigemptyset(&set);
                 sigaddset(&set, SIGUSR2);
                 pthread_sigmask(SIG_BLOCK, &set, nullptr);
                 struct timespec t = {10, 0};
                 long sig =
                     again([&] { return sigtimedwait(&set, nullptr, &t); });
                 return sig < 0
                            ? outcome(sig)
                            : std::string(sigabbrev_np(static_cast<int>(sig)));
               }},
          };
          // SIGUSR2 is for the sigtimedwait thread alone.
          sigset_t usr2;
          sigemptyset(&usr2);
          sigaddset(&usr2, SIGUSR2);
          pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
          for (Waiter& w : waiters) {
            auto run = [](void* arg) -> void* {
              auto* self = static_cast<Waiter*>(arg);
              self->tid.store(gettid());
              self->result = self->wait();
              return nullptr;
            };
            if (pthread_create(&w.thread, nullptr, run, &w) != 0) _exit(7);
          }
          for (Waiter& w : waiters) {
            while (w.tid.load() == 0) usleep(1000);
            if (!wait_until_asleep(w.tid.load())) _exit(7);
          }
          confine(shared(), filter);
          uint64_t one = 1;
          if (write(event, &one, sizeof one) != sizeof one ||
              write(ready[1], "r", 1) != 1)
            _exit(7);
          for (Waiter& w : waiters)
            if (strcmp(w.what, "sigtimedwait") == 0)
              syscall(SYS_tgkill, getpid(), w.tid.load(), SIGUSR2);
          for (Waiter& w : waiters) {
            pthread_join(w.thread, nullptr);
            printf("%s %s\n", w.what, w.result.c_str());
          }
          fprintf(stderr, "interrupted %d\n", interrupted.load());
        },
        ChildEnd::quick_exit);
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    LandlockPath path;
    std::string rest = load_report(r.err, &path);
    SCOPED_TRACE(path.describe());
    EXPECT_EQ(r.out, "epoll_wait 1 event\npoll 1 ready\nsigtimedwait USR2\n");
    int interrupted = -1;
    size_t at = rest.find("interrupted ");
    ASSERT_NE(at, std::string::npos) << rest;
    interrupted = atoi(rest.c_str() + at + strlen("interrupted "));
    RecordProperty("interrupted", interrupted);
    if (path.abi == 0) {
      EXPECT_EQ(interrupted, 0);
    }
    // A handler that the kernel does not restart these calls after.
    if (path.per_thread()) {
      EXPECT_EQ(interrupted, 3);
    }
  }
}

// A thread that cannot run (it waits in vfork(2) for its child, or a
// tracer holds it stopped) cannot enter a domain.  Where the kernel moves
// every thread at once it waits for it: the load returns only once the
// thread runs again.  Where each thread is asked, the thread does not answer
// within the 2 seconds it has, and the process ends with status 2.
TEST(sandbox, load_next_to_a_thread_that_cannot_run) {
  enum class Hold { vfork, ptrace_stop };
  int held = 0;  // cases in which a thread could be held
  for (Hold hold : {Hold::vfork, Hold::ptrace_stop}) {
    SCOPED_TRACE(hold == Hold::vfork ? "vfork" : "ptrace stop");
    ChildResult r = run_in_child(
        [&] {
          // loading: set just before the load; released: set by whatever
          // holds the thread just before it lets go, 3 seconds after the
          // load began, well past an asking load's 2 seconds.
          struct Shared {
            std::atomic<int> loading, released;
            void hold() {
              for (int i = 0; i < 1000 && !loading.load(); ++i) {
                struct timespec t = {0, 10'000'000};
                syscall(SYS_nanosleep, &t, nullptr);
              }
              struct timespec t = {3, 0};
              syscall(SYS_nanosleep, &t, nullptr);
              released.store(1);
            }
          };
          auto* shared_state = static_cast<Shared*>(
              mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0));
          if (shared_state == MAP_FAILED) _exit(7);
          std::atomic<int>* released = &shared_state->released;
          static std::atomic<pid_t> tid{0};
          pthread_t thread;
          if (hold == Hold::vfork) {
            static Shared* state;
            state = shared_state;
            auto in_vfork = [](void*) -> void* {
              tid.store(gettid());
              pid_t child = vfork();
              if (child == 0) {
                state->hold();
                syscall(SYS_exit, 0);
              }
              waitpid(child, nullptr, 0);
              return nullptr;
            };
            if (pthread_create(&thread, nullptr, in_vfork, nullptr) != 0)
              _exit(7);
            while (tid.load() == 0) usleep(1000);
            // The vforking thread sleeps killable, shown as D.  An
            // emulator may run vfork as fork, and the thread goes on.
            if (!wait_until_asleep(tid.load(), "D")) {
              printf("no thread waits in vfork here\n");
              fflush(stdout);
              _exit(8);
            }
          } else {
            auto idle = [](void*) -> void* {
              tid.store(gettid());
              for (;;) pause();
            };
            if (pthread_create(&thread, nullptr, idle, nullptr) != 0) _exit(7);
            while (tid.load() == 0) usleep(1000);
            int stopped[2];
            if (pipe(stopped) != 0) _exit(7);
            fflush(stdout);
            if (fork() == 0) {
              pid_t t = tid.load();
              int status;
              char ok =
                  ptrace(PTRACE_SEIZE, t, nullptr, nullptr) == 0 &&
                          ptrace(PTRACE_INTERRUPT, t, nullptr, nullptr) == 0 &&
                          waitpid(t, &status, __WALL) == t
                      ? 'y'
                      : 'n';
              if (write(stopped[1], &ok, 1) != 1 || ok != 'y') _exit(0);
              shared_state->hold();
              ptrace(PTRACE_DETACH, t, nullptr, nullptr);
              _exit(0);
            }
            char ok = 'n';
            if (read(stopped[0], &ok, 1) != 1 || ok != 'y') {
              printf("no ptrace stop here\n");
              fflush(stdout);
              _exit(8);
            }
          }
          shared_state->loading.store(1);
          confine(shared(), Filter::strict);
          printf("load returned, thread released first %d\n", released->load());
        },
        ChildEnd::quick_exit);
    if (r.exit_code() == 8) {
      printf("skipped \"%s\": %s",
             hold == Hold::vfork ? "vfork" : "ptrace stop", r.out.c_str());
      continue;
    }
    ++held;
    if (r.exit_code() == 2) {
      // Only where the load asks each thread; it then says which one did
      // not answer.
      EXPECT_LT(landlock_abi(), 8) << r.describe();
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(without_sanitizer_notes(r.err),
                  ::testing::MatchesRegex(
                      "loading seccomp filter \\(permissive: 0\\)\n"
                      "thread [0-9]+ cannot enter the Landlock domain: " +
                      std::string(strerror(ETIMEDOUT)) + "\n" +
                      program_invocation_name +
                      ": can't load seccomp filter: a thread of this process "
                      "cannot enter its Landlock domain\n"));
      continue;
    }
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    LandlockPath path;
    EXPECT_EQ(load_report(r.err, &path), kLoading0);
    SCOPED_TRACE(path.describe());
    EXPECT_FALSE(path.per_thread());
    EXPECT_EQ(r.out, std::string("load returned, thread released first ") +
                         (path.thread_sync() ? "1" : "0") + "\n");
  }
  if (held == 0)
    GTEST_SKIP() << "no thread can be held in vfork or a ptrace stop here";
}

// What the process carries before the load: a filter that admits
// everything, as service managers and containers put on their processes,
// or one that also refuses seccomp(2) itself.
enum class Outer { allow_all, refuses_seccomp };

TEST(sandbox, load_stacks_on_a_filter_already_in_force) {
  struct Case {
    const char* what;
    Outer outer;
    Filter filter;
    const char* err;  // the load's debug messages
    const char* out;
  } cases[] = {
      {"allow-all, strict", Outer::allow_all, Filter::strict, kLoading0,
       "write ENOSYS\n"},
      {"allow-all, permissive", Outer::allow_all, Filter::permissive,
       kLoading1, "write ok\ncreate 0755 ENOSYS\n"},
      {"refusing seccomp(2), strict", Outer::refuses_seccomp, Filter::strict,
       "seccomp already enabled\n", "write ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NobodysDir dir;
    testutil::write_file(dir.file("file"), "text\n");
    chown(dir.file("file").c_str(), kNobody, kNobody);
    ChildResult r = run_in_child(
        [&] {
          become_nobody();
          scmp_filter_ctx outer = seccomp_init(SCMP_ACT_ALLOW);
          if (c.outer == Outer::refuses_seccomp)
            seccomp_rule_add(outer, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(seccomp),
                             0);
          if (!outer || seccomp_load(outer) != 0) _exit(9);
          struct sandbox* sandbox = shared();
          unsetenv("MAN_DISABLE_SECCOMP");
          debug_level = true;
          if (c.filter == Filter::strict)
            sandbox_load(sandbox);
          else
            sandbox_load_permissive(sandbox);
          debug_level = false;
          errno = 0;
          printf("write %s\n",
                 outcome(syscall(SYS_openat, AT_FDCWD,
                                 dir.file("file").c_str(), O_WRONLY))
                     .c_str());
          if (c.filter == Filter::permissive)
            printf("create 0755 %s\n",
                   outcome(syscall(SYS_openat, AT_FDCWD,
                                   dir.file("made").c_str(),
                                   O_WRONLY | O_CREAT, 0755))
                       .c_str());
        },
        ChildEnd::quick_exit);
    if (r.exit_code() == 9) GTEST_SKIP() << "this kernel takes no filter";
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    // A load that gets past the filter in force enters Landlock too.
    if (c.outer == Outer::refuses_seccomp)
      EXPECT_EQ(r.err, c.err);
    else
      EXPECT_EQ(load_report(r.err), c.err);
    EXPECT_EQ(r.out, c.out);
  }
}

#if defined(__x86_64__)

constexpr long kI386Getpid = 20;
constexpr long kI386Open = 5;
constexpr long kX32Getpid = 39;
constexpr long kX32Open = 2;

// An i386 system call from this 64-bit process.  Returns -errno on failure.
long i386_call(long nr, long a = 0, long b = 0, long c = 0, long d = 0,
               long e = 0) {
  long ret;
  __asm__ volatile("int $0x80"
                   : "=a"(ret)
                   : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e)
                   : "memory", "r8", "r9", "r10", "r11");
  return ret;
}

long x32_call(long nr, long a = 0, long b = 0) {
  long rc = syscall(__X32_SYSCALL_BIT | nr, a, b);
  return rc < 0 ? -errno : rc;
}

// A copy of path below 4 GiB, where an i386 system call can reach it.
long low_string(const std::string& path) {
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) return 0;
  memcpy(p, path.c_str(), path.size() + 1);
  return reinterpret_cast<long>(p);
}

// Report "getpid OUTCOME", "open-write OUTCOME" and "open-read OUTCOME" for
// one ABI, with errno names as outcomes.
void report_abi(const std::function<long(long, long, long)>& call,
                long getpid_nr, long open_nr, const std::string& file) {
  long path = low_string(file);
  auto show = [](long rc) {
    if (rc >= 0) return std::string("ok");
    const char* name = strerrorname_np(static_cast<int>(-rc));
    return name ? std::string(name) : std::to_string(rc);
  };
  long pid = call(getpid_nr, 0, 0);
  printf("getpid %s\n",
         pid == getpid() ? "ok" : show(pid < 0 ? pid : -1000).c_str());
  printf("open-write %s\n", show(call(open_nr, path, O_WRONLY)).c_str());
  printf("open-read %s\n", show(call(open_nr, path, O_RDONLY)).c_str());
}

struct AbiCase {
  std::function<long(long, long, long)> call;
  long getpid_nr;
  long open_nr;
  const char* missing;  // why it is skipped where the kernel lacks it
};

// Under the strict filter a call through the ABI is judged as a native one:
// getpid and a read-only open admitted, an open for writing refused.
void check_abi(struct sandbox* sandbox, const AbiCase& c) {
  TempDir dir("manutil-sandbox");
  testutil::write_file(dir.file("file"), "data\n");
  // Unconfined first: some kernels fault on int $0x80 or lack x32.
  ChildResult plain = run_in_child(
      [&] { report_abi(c.call, c.getpid_nr, c.open_nr, dir.file("file")); },
      ChildEnd::quick_exit);
  if (plain.out != "getpid ok\nopen-write ok\nopen-read ok\n")
    GTEST_SKIP() << c.missing << " (unconfined: " << plain.describe() << ")";
  ChildResult r = run_in_child(
      [&] {
        confine(sandbox, Filter::strict);
        report_abi(c.call, c.getpid_nr, c.open_nr, dir.file("file"));
      },
      ChildEnd::quick_exit);
  SKIP_IF_NOT_CONFINED(r);
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out, "getpid ok\nopen-write ENOSYS\nopen-read ok\n");
}

TEST(sandbox, strict_filter_covers_the_i386_abi) {
  check_abi(shared(),
            {[](long n, long a, long b) { return i386_call(n, a, b); },
             kI386Getpid, kI386Open,
             "this kernel does not run i386 system calls (int $0x80) from a "
             "64-bit process"});
}

TEST(sandbox, strict_filter_covers_the_x32_abi) {
  check_abi(shared(), {[](long n, long a, long b) { return x32_call(n, a, b); },
                       kX32Getpid, kX32Open,
                       "this kernel has no x32 system-call ABI (calls with bit "
                       "0x40000000 fail)"});
}

constexpr long kI386Ipc = 117;
constexpr long kI386Socketcall = 102;
// ipc(2)'s call numbers, and socketcall(2)'s for socket(2).
constexpr long kIpcShmat = 21, kIpcShmctl = 24, kIpcMsgget = 13;
constexpr long kSysSocket = 1;

// One i386 call's outcome, as an errno name or "ok".
std::string i386_outcome(long rc) {
  if (rc >= 0) return "ok";
  const char* name = strerrorname_np(static_cast<int>(-rc));
  return name ? name : std::to_string(rc);
}

// An i386 program reaches System V IPC and sockets through the multiplexers
// ipc(2) and socketcall(2), whose arguments sit elsewhere than the direct
// calls'.  The filter's conditions must hold there as they do natively: a
// segment whose id equals IPC_STAT must not be removable, a new private
// queue must not be made, and a socket whose domain sits behind a pointer
// cannot be checked and is refused.  The sandbox is built with both
// exceptions so that the message-queue and socket rules are present.
TEST(sandbox, strict_filter_judges_i386_multiplexed_calls_by_their_arguments) {
  auto calls = [](Filter filter) {
    return run_in_child(
        [filter] {
          // A private IPC namespace, where the next segment's id can be
          // chosen and nothing leaks to the machine.
          if (unshare(CLONE_NEWIPC) != 0) {
            printf("namespace %s\n", strerrorname_np(errno));
            return;
          }
          testutil::write_file("/proc/sys/kernel/shm_next_id",
                               std::to_string(IPC_STAT));
          int shm_id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
          key_t key = 0x6d5a0001;
          int queue = msgget(key, IPC_CREAT | 0600);
          auto* low = static_cast<uint32_t*>(
              mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0));
          if (shm_id != IPC_STAT || queue < 0 || low == MAP_FAILED) {
            printf("setup shm %d queue %d\n", shm_id, queue);
            return;
          }
          long buf = reinterpret_cast<long>(low);
          setenv("LD_PRELOAD", "libscep_pac.so", 1);
          struct sandbox* sandbox = sandbox_init();
          unsetenv("LD_PRELOAD");
          confine(sandbox, filter);
          low[0] = AF_INET;
          low[1] = SOCK_STREAM;
          low[2] = 0;
          struct {
            const char* label;
            long rc;
          } results[] = {
              {"shmat read-only",
               i386_call(kI386Ipc, kIpcShmat, shm_id, SHM_RDONLY, buf + 64, 0)},
              {"shmctl IPC_STAT",
               i386_call(kI386Ipc, kIpcShmctl, shm_id, IPC_STAT, 0, buf + 128)},
              {"msgget existing queue",
               i386_call(kI386Ipc, kIpcMsgget, key, 0)},
              {"msgget new private queue",
               i386_call(kI386Ipc, kIpcMsgget, IPC_PRIVATE, IPC_CREAT | 0600)},
              {"socket AF_INET", i386_call(kI386Socketcall, kSysSocket, buf)},
              {"shmctl IPC_RMID",
               i386_call(kI386Ipc, kIpcShmctl, shm_id, IPC_RMID, 0, 0)},
          };
          for (const auto& r : results)
            printf("%s %s\n", r.label, i386_outcome(r.rc).c_str());
        },
        ChildEnd::quick_exit);
  };
  ChildResult plain = calls(Filter::none);
  if (plain.out.rfind("namespace ", 0) == 0)
    GTEST_SKIP() << "no private IPC namespace here: " << plain.out;
  const char* all_ok =
      "shmat read-only ok\nshmctl IPC_STAT ok\nmsgget existing queue ok\n"
      "msgget new private queue ok\nsocket AF_INET ok\nshmctl IPC_RMID ok\n";
  if (plain.out != all_ok)
    GTEST_SKIP() << "this kernel does not run i386 System V IPC and socket "
                    "calls (int $0x80) from a 64-bit process ("
                 << plain.describe() << ")";
  ChildResult r = calls(Filter::strict);
  SKIP_IF_NOT_CONFINED(r);
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out,
            "shmat read-only ok\nshmctl IPC_STAT ok\nmsgget existing queue ok\n"
            "msgget new private queue ENOSYS\nsocket AF_INET ENOSYS\n"
            "shmctl IPC_RMID ENOSYS\n");
}

// The i386 numbers of the calls by which a confined process could reach
// out: prlimit64, clone, shmget and ipc(2).
constexpr long kI386Prlimit64 = 340, kI386Clone = 120, kI386Shmget = 395;

#else

TEST(sandbox, strict_filter_judges_i386_multiplexed_calls_by_their_arguments) {
  GTEST_SKIP() << "the i386 system-call ABI exists only on the x86 family";
}

TEST(sandbox, strict_filter_covers_the_i386_abi) {
  GTEST_SKIP() << "the i386 system-call ABI exists only on the x86 family";
}

TEST(sandbox, strict_filter_covers_the_x32_abi) {
  GTEST_SKIP() << "the x32 system-call ABI exists only on x86-64";
}

#endif

// ---------------------------------------------------------------------------
// The ways out of a confined process that the lists must close on every
// interface of the kernel: changing another process's limits, making
// namespaces, and leaving shared memory behind.

// ipc(2)'s call number for shmget(2), where an interface has ipc(2).
constexpr long kIpcShmget = 23;

// A system call through one interface: its result, or -errno.
using AbiCall = long (*)(long nr, long a, long b, long c, long d, long e);

long native_call(long nr, long a, long b, long c, long d, long e) {
  long rc = syscall(nr, a, b, c, d, e);
  return rc < 0 ? -errno : rc;
}

struct WayOutAbi {
  const char* name;
  AbiCall call;
  long prlimit64, clone, shmget;
  long ipc;  // ipc(2), where the interface has it; 0 otherwise
  const char* missing;  // why it is skipped where the kernel lacks it
};

std::vector<WayOutAbi> way_out_abis() {
  std::vector<WayOutAbi> abis = {
      {"native", native_call, SYS_prlimit64, SYS_clone, SYS_shmget, 0, ""}};
#if defined(__x86_64__)
  abis.push_back({"i386",
                  [](long nr, long a, long b, long c, long d, long e) {
                    return i386_call(nr, a, b, c, d, e);
                  },
                  kI386Prlimit64, kI386Clone, kI386Shmget, kI386Ipc,
                  "this kernel does not run i386 system calls (int $0x80) "
                  "from a 64-bit process"});
#endif
  return abis;
}

// Memory that every interface can address (an i386 call sees 32 bits).
void* low_memory() {
#if defined(__x86_64__)
  int low = MAP_32BIT;
#else
  int low = 0;
#endif
  void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | low, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

std::string abi_outcome(long rc) {
  if (rc >= 0) return "ok";
  const char* name = strerrorname_np(static_cast<int>(-rc));
  return name ? name : std::to_string(rc);
}

// clone(2) through abi as fork(2) would call it, with extra flags: the
// child ends at once, the parent reaps it.
long clone_and_reap(const WayOutAbi& abi, long flags) {
  long rc = abi.call(abi.clone, flags | SIGCHLD, 0, 0, 0, 0);
  if (rc == 0) syscall(SYS_exit_group, 0);
  if (rc > 0) waitpid(static_cast<pid_t>(rc), nullptr, 0);
  return rc;
}

struct NamespaceFlag {
  const char* name;
  long flag;
};
constexpr NamespaceFlag kNamespaceFlags[] = {
    {"CLONE_NEWUSER", CLONE_NEWUSER}, {"CLONE_NEWNS", CLONE_NEWNS},
    {"CLONE_NEWNET", CLONE_NEWNET},   {"CLONE_NEWPID", CLONE_NEWPID},
    {"CLONE_NEWIPC", CLONE_NEWIPC},   {"CLONE_NEWUTS", CLONE_NEWUTS},
    {"CLONE_NEWCGROUP", CLONE_NEWCGROUP},
};

constexpr key_t kExistingSegment = 0x6d5a0002;
constexpr rlim_t kVictimFiles = 200;

// In a private IPC namespace, with a victim process started beforehand: a
// confined child tries each way out through abi.  Reports the calls'
// outcomes, then what is left: the victim's limit and the segments.
ChildResult try_the_ways_out(const WayOutAbi& abi, Filter filter) {
  return run_in_child(
      [&] {
        if (unshare(CLONE_NEWIPC) != 0) {
          printf("namespace %s\n", strerrorname_np(errno));
          return;
        }
        struct rlimit files = {kVictimFiles, kVictimFiles};
        if (shmget(kExistingSegment, 4096, IPC_CREAT | 0600) < 0 ||
            setrlimit(RLIMIT_NOFILE, &files) != 0)
          _exit(7);
        int go[2];
        if (pipe(go) != 0) _exit(7);
        fflush(stdout);
        pid_t victim = fork();
        if (victim == 0) {
          close(go[1]);
          char c;
          while (read(go[0], &c, 1) > 0) {
          }
          _exit(0);
        }
        close(go[0]);
        in_confined_child([&] {
          close(go[1]);
          auto* limits = static_cast<uint64_t*>(low_memory());
          if (!limits) _exit(7);
          limits[0] = limits[1] = 3;  // the new limits, then the old ones
          confine(shared(), filter);
          auto show = [](const char* label, long rc) {
            printf("%s %s\n", label, abi_outcome(rc).c_str());
          };
          show("prlimit64 another process",
               abi.call(abi.prlimit64, victim, RLIMIT_NOFILE,
                        reinterpret_cast<long>(limits), 0, 0));
          show("prlimit64 itself",
               abi.call(abi.prlimit64, 0, RLIMIT_NOFILE, 0,
                        reinterpret_cast<long>(limits + 2), 0));
          for (const NamespaceFlag& ns : kNamespaceFlags)
            show((std::string("clone ") + ns.name).c_str(),
                 clone_and_reap(abi, ns.flag));
          show("clone plain", clone_and_reap(abi, 0));
          show("shmget IPC_CREAT",
               abi.call(abi.shmget, IPC_PRIVATE, 4096, IPC_CREAT | 0600, 0,
                        0));
          show("shmget existing",
               abi.call(abi.shmget, kExistingSegment, 0, 0, 0, 0));
          if (abi.ipc) {
            show("ipc shmget IPC_CREAT",
                 abi.call(abi.ipc, kIpcShmget, IPC_PRIVATE, 4096,
                          IPC_CREAT | 0600, 0));
            show("ipc shmget existing",
                 abi.call(abi.ipc, kIpcShmget, kExistingSegment, 0, 0, 0));
          }
        });
        struct rlimit now{};
        prlimit(victim, RLIMIT_NOFILE, nullptr, &now);
        printf("victim's file limit %llu\n",
               static_cast<unsigned long long>(now.rlim_cur));
        struct shm_info info{};
        shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
        printf("segments %d\n", info.used_ids);
        close(go[1]);
        waitpid(victim, nullptr, 0);
      },
      ChildEnd::quick_exit);
}

// The confined child may read and set its own limits, start processes as
// fork(2) does and attach existing segments; it may not change another
// process's limits (the kernel would kill a victim whose CPU time limit it
// lowered), make namespaces (the usual first step of a kernel exploit) or
// make segments that outlive it.  Refused calls fail with ENOSYS, and the
// victim and the IPC namespace show that nothing got through.
TEST(sandbox, confined_child_changes_no_other_process_namespace_or_segment) {
  for (const WayOutAbi& abi : way_out_abis()) {
    // A multiplexed i386 call with a condition on an argument that ipc(2)
    // moves is admitted only through the multiplexer, as the C library
    // makes it.
    std::string direct_existing = abi.ipc ? "ENOSYS" : "ok";
    ChildResult plain = try_the_ways_out(abi, Filter::none);
    if (plain.out.rfind("namespace ", 0) == 0)
      GTEST_SKIP() << "no private IPC namespace here: " << plain.out;
    std::string all_ok = "prlimit64 another process ok\nprlimit64 itself ok\n";
    for (const NamespaceFlag& ns : kNamespaceFlags)
      all_ok += std::string("clone ") + ns.name + " ok\n";
    all_ok += "clone plain ok\nshmget IPC_CREAT ok\nshmget existing ok\n";
    if (abi.ipc) all_ok += "ipc shmget IPC_CREAT ok\nipc shmget existing ok\n";
    all_ok += std::string("victim's file limit 3\nsegments ") +
              (abi.ipc ? "3" : "2") + "\n";
    if (plain.out != all_ok) {
      if (*abi.missing) {
        printf("skipped %s: %s (%s)\n", abi.name, abi.missing,
               plain.describe().c_str());
        continue;
      }
      GTEST_SKIP() << "this kernel refuses these calls to root itself: "
                   << plain.describe();
    }
    for (Filter filter : {Filter::strict, Filter::permissive}) {
      SCOPED_TRACE(std::string(abi.name) + ", " + filter_name(filter));
      ChildResult r = try_the_ways_out(abi, filter);
      SKIP_IF_NOT_CONFINED(r);
      ASSERT_EQ(r.exit_code(), 0) << r.describe();
      std::string expected =
          "prlimit64 another process ENOSYS\nprlimit64 itself ok\n";
      for (const NamespaceFlag& ns : kNamespaceFlags)
        expected += std::string("clone ") + ns.name + " ENOSYS\n";
      expected += "clone plain ok\nshmget IPC_CREAT ENOSYS\nshmget existing " +
                  direct_existing + "\n";
      if (abi.ipc)
        expected += "ipc shmget IPC_CREAT ENOSYS\nipc shmget existing ok\n";
      expected += "victim's file limit " + std::to_string(kVictimFiles) +
                  "\nsegments 1\n";
      EXPECT_EQ(r.out, expected);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Ways out through what the lists admit, each observed at the outside
// process it would harm.

// Write all of text to fd; a short pipe write is not expected here.
void put(int fd, const std::string& text) {
  if (write(fd, text.data(), text.size()) !=
      static_cast<ssize_t>(text.size()))
    _exit(8);
}

// Read one message of at most 255 bytes from fd.
std::string take(int fd) {
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The counts a victim's handlers keep.
volatile sig_atomic_t winches, hangups;
void count_signal(int sig) {
  if (sig == SIGWINCH) winches = winches + 1;
  if (sig == SIGHUP) hangups = hangups + 1;
}

// An entry point into the kernel by which a confined process makes its
// calls: the native one and, on x86-64, i386's (int $0x80), which the
// filters must judge alike.  Its arguments are 32 bits: what it points at
// lies in low memory.
struct Entry {
  const char* name;
  long (*call)(long nr, long a, long b, long c, long d, long e, long f);
  long futex, fcntl, ioctl;
  bool i386;
};

long native_call6(long nr, long a, long b, long c, long d, long e, long f) {
  long rc = syscall(nr, a, b, c, d, e, f);
  return rc < 0 ? -errno : rc;
}

#if defined(__x86_64__)
// An i386 system call with six arguments (the sixth in %ebp), from this
// 64-bit process: the result, or -errno.  The stack's red zone is stepped
// over before %rbp is saved there.
long i386_call6(long nr, long a, long b, long c, long d, long e, long f) {
  long ret;
  __asm__ volatile(
      "sub $128, %%rsp\n\t"
      "push %%rbp\n\t"
      "mov %7, %%rbp\n\t"
      "int $0x80\n\t"
      "pop %%rbp\n\t"
      "add $128, %%rsp"
      : "=a"(ret)
      : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e), "r"(f)
      : "memory", "cc", "r8", "r9", "r10", "r11");
  return ret;
}
#endif

std::vector<Entry> entries() {
  std::vector<Entry> all = {
      {"native", native_call6, SYS_futex, SYS_fcntl, SYS_ioctl, false}};
#if defined(__x86_64__)
  // i386's futex, fcntl64 and ioctl.
  all.push_back({"i386", i386_call6, 240, 221, 54, true});
#endif
  return all;
}

// Memory below 4 GiB, for what an i386 call points at.
template <typename T>
T* in_low_memory(const T& value) {
  auto* p = static_cast<T*>(low_memory());
  if (!p) _exit(6);
  *p = value;
  return p;
}

// A terminal request made by a confined process that shares the terminal
// with a pager outside the sandbox: the pager (the victim) is the
// terminal's foreground, in the session of the process that runs the test
// scene.  The victim then says what it got: SIGWINCH and SIGHUP counts,
// whether it is still the foreground, whether its terminal still works,
// and whether the terminal is still its session's.
struct TerminalAttack {
  const char* what;
  unsigned long request;
  bool session_leader;  // the attacker makes a session of its own first
  bool needs_root;
};

std::string terminal_scene(const TerminalAttack& a, Filter filter,
                           const Entry& entry) {
  ChildResult r = run_in_child(
      [&] {
        setsid();
        signal(SIGHUP, SIG_IGN);
        signal(SIGTTOU, SIG_IGN);
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
          _exit(6);
        int tty = open(ptsname(master), O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(6);
        struct winsize size = {24, 80, 0, 0};
        if (ioctl(tty, TIOCSWINSZ, &size) != 0) _exit(6);
        int ask[2], answer[2];
        if (pipe(ask) != 0 || pipe(answer) != 0) _exit(6);
        pid_t victim = fork();
        if (victim == 0) {
          // Only the scene's end of ask: should the scene end early (an
          // attacker that could not be confined), the victim's wait for
          // its question ends too.
          close(ask[1]);
          setpgid(0, 0);
          struct sigaction sa{};
          sa.sa_handler = count_signal;
          sa.sa_flags = SA_RESTART;
          sigaction(SIGWINCH, &sa, nullptr);
          sigaction(SIGHUP, &sa, nullptr);
          put(answer[1], "ready");
          take(ask[0]);
          bool foreground = tcgetpgrp(tty) == getpgrp();
          bool works = write(tty, "v", 1) == 1;
          char line[128];
          snprintf(line, sizeof line,
                   "victim: SIGWINCH %d, SIGHUP %d, foreground %d, "
                   "terminal works %d\n",
                   static_cast<int>(winches), static_cast<int>(hangups),
                   foreground, works);
          put(answer[1], line);
          _exit(0);
        }
        setpgid(victim, victim);
        take(answer[0]);
        if (tcsetpgrp(tty, victim) != 0) _exit(6);
        pid_t session = getsid(0);
        pid_t attacker = fork();
        if (attacker == 0) {
          if (a.session_leader)
            setsid();
          else
            setpgid(0, 0);
          struct winsize* bigger = in_low_memory(winsize{50, 132, 0, 0});
          pid_t* own = in_low_memory(getpgrp());
          confine(shared(), filter);
          void* arg = a.request == TIOCSWINSZ ? static_cast<void*>(bigger)
                      : a.request == TIOCSPGRP
                          ? static_cast<void*>(own)
                          : reinterpret_cast<void*>(1L);
          long rc = entry.call(entry.ioctl, tty, static_cast<long>(a.request),
                               reinterpret_cast<long>(arg), 0, 0, 0);
          printf("%s %s\n", a.what, abi_outcome(rc).c_str());
          fflush(stdout);
          _exit(0);
        }
        int status;
        waitpid(attacker, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
          _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
        put(ask[1], "report");
        fputs(take(answer[0]).c_str(), stdout);
        waitpid(victim, &status, 0);
        printf("terminal still this session's %d\n",
               tcgetsid(master) == session);
      },
      ChildEnd::quick_exit);
  if (r.exit_code() == kNotConfined) return "not confined: " + r.err;
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  return r.out;
}

TEST(sandbox, confined_process_neither_signals_nor_stops_an_outside_pager) {
  const TerminalAttack attacks[] = {
      {"TIOCSWINSZ", TIOCSWINSZ, false, false},
      {"TIOCSPGRP", TIOCSPGRP, false, false},
      {"TIOCSCTTY", TIOCSCTTY, true, true},
      {"TIOCVHANGUP", TIOCVHANGUP, false, true},
  };
  const std::string unharmed =
      "victim: SIGWINCH 0, SIGHUP 0, foreground 1, terminal works 1\n"
      "terminal still this session's 1\n";
  for (const Entry& entry : entries())
    for (const TerminalAttack& a : attacks) {
      SCOPED_TRACE(std::string(entry.name) + ", " + a.what);
      if (a.needs_root && geteuid() != 0) {
        printf("%s needs root to harm anyone: not tried\n", a.what);
        continue;
      }
      // Unconfined, each request does harm the victim sees.
      std::string free_run = terminal_scene(a, Filter::none, entry);
      if (entry.i386 && free_run.find(" ENOSYS\n") != std::string::npos) {
        printf("this kernel runs no i386 calls from a 64-bit process: %s",
               free_run.c_str());
        break;
      }
      EXPECT_EQ(free_run.rfind(std::string(a.what) + " ok\n", 0), 0u)
          << free_run;
      EXPECT_NE(free_run.substr(free_run.find('\n') + 1), unharmed);
      for (Filter filter : {Filter::strict, Filter::permissive}) {
        SCOPED_TRACE(filter_name(filter));
        std::string out = terminal_scene(a, filter, entry);
        if (out.rfind("not confined", 0) == 0) GTEST_SKIP() << out;
        std::string refused = filter == Filter::strict ? "ENOSYS" : "EPERM";
        EXPECT_EQ(out, std::string(a.what) + " " + refused + "\n" + unharmed);
      }
    }
}

// What a pager does with its terminal works under the permissive filter:
// read and set the modes (raw, then back), read the size, flush input,
// write.
TEST(sandbox, pager_uses_its_terminal_under_the_permissive_filter) {
  ChildResult r = run_in_child(
      [&] {
        setsid();
        int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
          _exit(6);
        int tty = open(ptsname(master), O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(6);
        confine(shared(), Filter::permissive);
        struct termios saved, raw;
        struct winsize size;
        printf("tcgetattr %s\n", outcome(tcgetattr(tty, &saved)).c_str());
        raw = saved;
        cfmakeraw(&raw);
        printf("raw %s\n",
               outcome(tcsetattr(tty, TCSADRAIN, &raw)).c_str());
        printf("size %s\n", outcome(ioctl(tty, TIOCGWINSZ, &size)).c_str());
        printf("flush %s\n", outcome(tcflush(tty, TCIFLUSH)).c_str());
        printf("foreground %d\n", tcgetpgrp(tty) == getpgrp());
        printf("write %s\n", outcome(write(tty, "page\n", 5)).c_str());
        printf("restore %s\n",
               outcome(tcsetattr(tty, TCSAFLUSH, &saved)).c_str());
      },
      ChildEnd::quick_exit);
  SKIP_IF_NOT_CONFINED(r);
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out,
            "tcgetattr ok\nraw ok\nsize ok\nflush ok\nforeground 1\n"
            "write ok\nrestore ok\n");
}

long futex_call(uint32_t* word, int op, uint32_t val, long timeout_or_val2,
                uint32_t* other, uint32_t val3) {
  return syscall(SYS_futex, word, op, val, timeout_or_val2, other, val3);
}

// A waiter outside the sandbox on a futex word in a shared file mapping;
// a confined process maps the file read-only and tries to wake or requeue
// it.  The owner then stores 1 and wakes the word: the victim says whether
// it was woken before that ("early"), by the owner, or never (stranded on
// the other word until its own timeout).
// The attack's futex(2) call: op on the word, with val, val2 (the count of
// requeued waiters, in the timeout's place) and val3 as given.
struct FutexAttack {
  const char* what;
  int op;
  uint32_t val;
  long val2;
  uint32_t val3;
  const char* unconfined;  // what the victim suffers without a filter
};

std::string futex_scene(const FutexAttack& a, Filter filter,
                        const TempDir& dir, const Entry& entry) {
  std::string path = dir.file("futex-words");
  testutil::write_file(path, std::string(4096, '\0'));
  ChildResult r = run_in_child(
      [&] {
        int fd = open(path.c_str(), O_RDWR);
        auto* words = static_cast<uint32_t*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (words == MAP_FAILED) _exit(6);
        int report[2];
        if (pipe(report) != 0) _exit(6);
        pid_t victim = fork();
        if (victim == 0) {
          // Who woke the victim is told by the owner's wake below, which
          // finds it still waiting or not: the word read after waking
          // cannot tell, since the owner may have set it meanwhile.
          struct timespec limit = {1, 0};
          long rc = futex_call(&words[0], FUTEX_WAIT, 0,
                               reinterpret_cast<long>(&limit), nullptr, 0);
          const char* how = rc == 0                            ? "woken"
                            : rc != 0 && errno == ETIMEDOUT    ? "stranded"
                            : rc != 0 && errno == EAGAIN       ? "owner first"
                                                               : "failed";
          put(report[1], how);
          _exit(0);
        }
        pid_t attacker = fork();
        if (attacker == 0) {
          confine(shared(), filter);
          int ro = open(path.c_str(), O_RDONLY);
#if defined(__x86_64__)
          int low = entry.i386 ? MAP_32BIT : 0;
#else
          int low = 0;
#endif
          auto* seen = static_cast<uint32_t*>(
              mmap(nullptr, 4096, PROT_READ, MAP_SHARED | low, ro, 0));
          if (seen == MAP_FAILED) _exit(6);
          // Until the victim is there to be hit, or the call is refused.
          long rc = 0;
          for (int i = 0; i < 20000 && rc == 0; ++i) {
            rc = entry.call(entry.futex, reinterpret_cast<long>(&seen[0]),
                            a.op, a.val, a.val2,
                            reinterpret_cast<long>(&seen[16]), a.val3);
            if (rc == 0) usleep(50);
          }
          printf("attack %s\n", rc > 0 ? "hit" : abi_outcome(rc).c_str());
          fflush(stdout);
          _exit(0);
        }
        int status;
        waitpid(attacker, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
          _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
        __atomic_store_n(&words[0], 1, __ATOMIC_SEQ_CST);
        long woken =
            futex_call(&words[0], FUTEX_WAKE, INT32_MAX, 0, nullptr, 0);
        std::string how = take(report[0]);
        if (woken > 0 || how == "owner first") how = "woken by the owner";
        else if (how == "woken") how = "woken early";
        printf("victim %s\n", how.c_str());
        waitpid(victim, &status, 0);
      },
      ChildEnd::quick_exit);
  if (r.exit_code() == kNotConfined) return "not confined: " + r.err;
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  return r.out;
}

TEST(sandbox, confined_process_neither_wakes_nor_strands_an_outside_waiter) {
  TempDir dir("manutil-sandbox");
  const FutexAttack cases[] = {
      {"FUTEX_WAKE", FUTEX_WAKE, 1, 0, 0, "woken early"},
      {"FUTEX_WAKE_BITSET", FUTEX_WAKE_BITSET, 1, 0, FUTEX_BITSET_MATCH_ANY,
       "woken early"},
      {"FUTEX_REQUEUE", FUTEX_REQUEUE, 0, 1, 0, "stranded"},
      {"FUTEX_CMP_REQUEUE", FUTEX_CMP_REQUEUE, 0, 1, 0, "stranded"},
  };
  for (const Entry& entry : entries())
  for (const FutexAttack& c : cases) {
    SCOPED_TRACE(std::string(entry.name) + ", " + c.what);
    std::string free_run = futex_scene(c, Filter::none, dir, entry);
    if (entry.i386 && free_run.rfind("attack ENOSYS\n", 0) == 0) {
      printf("this kernel runs no i386 calls from a 64-bit process\n");
      break;
    }
    EXPECT_EQ(free_run,
              std::string("attack hit\nvictim ") + c.unconfined + "\n");
    for (Filter filter : {Filter::strict, Filter::permissive}) {
      SCOPED_TRACE(filter_name(filter));
      std::string out = futex_scene(c, filter, dir, entry);
      if (out.rfind("not confined", 0) == 0) GTEST_SKIP() << out;
      EXPECT_EQ(out, "attack ENOSYS\nvictim woken by the owner\n");
    }
  }
}

// The C library's own futexes keep working under both filters: private
// mutexes, condition variables, semaphores and joins (which wait on a
// shared word for the kernel's wake).  Robust mutexes do not: the library
// wakes their waiters with shared futexes, as the kernel does when their
// owner dies, and the filters refuse such wakes (see sandbox(3)).
TEST(sandbox, threads_synchronise_under_both_filters) {
  for (Filter filter : {Filter::strict, Filter::permissive}) {
    SCOPED_TRACE(filter_name(filter));
    ChildResult r = run_in_child(
        [&] {
          confine(shared(), filter);
          struct Shared {
            pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
            pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
            sem_t sem;
            int turns = 0;
          } s;
          sem_init(&s.sem, 0, 0);
          auto worker = [](void* arg) -> void* {
            auto* s = static_cast<Shared*>(arg);
            for (int i = 0; i < 1000; ++i) {
              pthread_mutex_lock(&s->lock);
              ++s->turns;
              pthread_cond_broadcast(&s->cond);
              pthread_mutex_unlock(&s->lock);
            }
            sem_post(&s->sem);
            return nullptr;
          };
          pthread_t threads[4];
          for (pthread_t& t : threads)
            if (pthread_create(&t, nullptr, +worker, &s) != 0) _exit(6);
          pthread_mutex_lock(&s.lock);
          while (s.turns < 4000) pthread_cond_wait(&s.cond, &s.lock);
          pthread_mutex_unlock(&s.lock);
          for (int i = 0; i < 4; ++i) sem_wait(&s.sem);
          for (pthread_t& t : threads) pthread_join(t, nullptr);
          printf("turns %d\n", s.turns);
        },
        ChildEnd::quick_exit);
    SKIP_IF_NOT_CONFINED(r);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.out, "turns 4000\n");
  }
}

// Under the strict filter a reader takes no lock or lease that an outside
// writer would meet, and hears of no change in a directory.  The process
// running the scene is the outside writer: once the confined process has
// made its call and still holds the file open, the writer locks the file,
// or opens it for writing without waiting for a lease to break, or makes a
// file in the directory.
struct HoldCase {
  const char* what;
  int cmd;
  long arg;
  bool directory;
};

std::string hold_scene(const HoldCase& c, Filter filter, const TempDir& dir,
                       const Entry& entry) {
  std::string file = dir.file("held"), sub = dir.file("watched");
  testutil::write_file(file, "content\n");
  mkdir(sub.c_str(), 0755);
  ChildResult r = run_in_child(
      [&] {
        int done[2], go[2];
        if (pipe(done) != 0 || pipe(go) != 0) _exit(6);
        pid_t reader = fork();
        if (reader == 0) {
          // The notification's signal, counted rather than fatal.
          static volatile sig_atomic_t notified = 0;
          struct sigaction sa{};
          sa.sa_handler = [](int) { notified = 1; };
          sigaction(SIGIO, &sa, nullptr);
          // A read lock on the whole file, in both the 64-bit and i386's
          // layouts: F_RDLCK and SEEK_SET are 0, as are start and length.
          static_assert(F_RDLCK == 0 && SEEK_SET == 0);
          struct Zeros {
            char bytes[64];
          };
          Zeros* lock = in_low_memory(Zeros{});
          confine(shared(), filter);
          int fd = open(c.directory ? sub.c_str() : file.c_str(), O_RDONLY);
          long arg = c.cmd == F_SETLEASE || c.cmd == F_NOTIFY
                         ? c.arg
                         : reinterpret_cast<long>(lock);
          // i386's fcntl64 takes its 64-bit locks as F_SETLK64, F_SETLKW64.
          long cmd = entry.i386 && c.cmd == F_SETLK    ? 13
                     : entry.i386 && c.cmd == F_SETLKW ? 14
                                                       : c.cmd;
          long rc = entry.call(entry.fcntl, fd, cmd, arg, 0, 0, 0);
          std::string line =
              std::string(c.what) + " " + abi_outcome(rc) + "\n";
          put(done[1], line);
          take(go[0]);
          if (c.directory) {
            // The change was made before the go: its signal, if any, is
            // pending by now.
            std::string heard = std::string("notified ") +
                                (notified ? "1" : "0") + "\n";
            put(done[1], heard);
          }
          _exit(0);
        }
        close(done[1]);
        close(go[0]);
        // The notification's signal may end the reader's wait for the go
        // early, and the reader may be gone when it is sent.
        signal(SIGPIPE, SIG_IGN);
        std::string made = take(done[0]);
        if (made.empty()) {
          // The reader ended before its call: not confined, or failed.
          int status;
          waitpid(reader, &status, 0);
          _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
        }
        fputs(made.c_str(), stdout);
        std::string writer;
        if (c.directory) {
          int made = open((sub + "/new").c_str(), O_CREAT | O_WRONLY, 0644);
          writer = made >= 0 ? "ok" : strerrorname_np(errno);
        } else if (c.cmd == F_SETLEASE) {
          int w = open(file.c_str(), O_WRONLY | O_NONBLOCK);
          writer = w >= 0 ? "ok" : strerrorname_np(errno);
        } else {
          int w = open(file.c_str(), O_RDWR);
          struct flock lock{};
          lock.l_type = F_WRLCK;
          lock.l_whence = SEEK_SET;
          writer = fcntl(w, c.cmd == F_OFD_SETLK || c.cmd == F_OFD_SETLKW
                                ? F_OFD_SETLK
                                : F_SETLK,
                         &lock) == 0
                       ? "ok"
                       : strerrorname_np(errno);
        }
        printf("writer %s\n", writer.c_str());
        fflush(stdout);
        // Refused (EPIPE) when the reader has gone already.
        ssize_t sent = write(go[1], "go", 2);
        (void)sent;
        if (c.directory) fputs(take(done[0]).c_str(), stdout);
        int status;
        waitpid(reader, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
          _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
      },
      ChildEnd::quick_exit);
  unlink((sub + "/new").c_str());
  if (r.exit_code() == kNotConfined) return "not confined: " + r.err;
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  return r.out;
}

TEST(sandbox, strict_reader_takes_no_lock_lease_or_notification) {
  TempDir dir("manutil-sandbox");
  const HoldCase cases[] = {
      {"F_SETLK", F_SETLK, 0, false},
      {"F_SETLKW", F_SETLKW, 0, false},
      {"F_OFD_SETLK", F_OFD_SETLK, 0, false},
      {"F_OFD_SETLKW", F_OFD_SETLKW, 0, false},
      {"F_SETLEASE", F_SETLEASE, F_RDLCK, false},
      {"F_NOTIFY", F_NOTIFY, DN_CREATE, true},
  };
  for (const Entry& entry : entries())
  for (const HoldCase& c : cases) {
    SCOPED_TRACE(std::string(entry.name) + ", " + c.what);
    std::string tail = c.directory ? "notified 0\n" : "";
    // Unconfined, the writer meets the reader's hold.
    std::string free_run = hold_scene(c, Filter::none, dir, entry);
    if (entry.i386 && free_run.find(" ENOSYS\n") != std::string::npos) {
      printf("this kernel runs no i386 calls from a 64-bit process\n");
      break;
    }
    EXPECT_EQ(free_run.rfind(std::string(c.what) + " ok\n", 0), 0u)
        << free_run;
    if (c.directory)
      EXPECT_NE(free_run.find("notified 1"), std::string::npos) << free_run;
    else
      EXPECT_EQ(free_run.find("writer ok"), std::string::npos) << free_run;
    std::string out = hold_scene(c, Filter::strict, dir, entry);
    if (out.rfind("not confined", 0) == 0) GTEST_SKIP() << out;
    EXPECT_EQ(out, std::string(c.what) + " ENOSYS\nwriter ok\n" + tail);
  }
}
