// SPDX-License-Identifier: GPL-3.0-or-later
// stallet, run as a program on real file systems.  A seccomp user
// notification filter lets the test watch every call that matters (sleeps,
// writes, stat, close, unlink) and make the n-th of them fail, without
// touching the program: the kernel hands each such call to the test first.
#include <config.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sleep.h"
#include "testutil.h"

namespace {

using testutil::ChildResult;
using testutil::MountNamespace;
using testutil::TempDir;

const char stallet_path[] = STALLET_PATH;
const char refuses[] = "stallet: temporary file timestamp refuses to change!\n";

// The calls the filter hands to the test, by the name the test knows them
// under.  Several system calls stand for one library call, depending on the
// architecture and the C library.
const std::map<std::string, std::string>& watched_calls() {
  static const std::map<std::string, std::string> calls = {
      {"fstat", "fstat"},     {"newfstatat", "fstat"},
      {"fstatat64", "fstat"}, {"statx", "fstat"},
      {"nanosleep", "sleep"}, {"clock_nanosleep", "sleep"},
      {"write", "write"},     {"close", "close"},
      {"unlink", "unlink"},   {"unlinkat", "unlink"},
      {"open", "open"},       {"openat", "open"},
  };
  return calls;
}

// One watched call.  Writes to standard error are "message", not "write".
struct Call {
  std::string what;
  std::string syscall;
  uint64_t args[6] = {};
  int64_t sleep_ns = -1;  // the requested sleep, for "sleep"
  std::string path;       // the name, for "unlink"
};

// Make the nth call (from 1) of kind what fail with error, or, when error is
// 0, return value without being made; or, when signal is set, send the
// process that signal while it waits in that call, and let the call go on.
struct Fault {
  std::string what;
  int nth = 1;
  int error = 0;
  int64_t value = 0;
  int signal = 0;
  // With error EINTR: the time left that the kernel would report, written
  // where the call takes it (its remainder argument), when not negative.
  int64_t left_ns = -1;
};

struct StalletRun {
  ChildResult result;
  bool traced = false;
  std::vector<Call> calls;

  std::vector<const Call*> of(const std::string& what) const {
    std::vector<const Call*> v;
    for (const Call& c : calls)
      if (c.what == what) v.push_back(&c);
    return v;
  }
};

struct Options {
  std::string dir = "";  // the current directory of the run (inside the ns)
  std::vector<std::string> args = {};
  // Runs in the child before it changes into dir (enter a namespace, drop
  // ids); false with errno set stops the run.
  std::function<bool()> prepare = nullptr;
  bool trace = true;
  std::optional<Fault> fault = std::nullopt;
};

bool read_remote(pid_t pid, uint64_t addr, void* buf, size_t len) {
  struct iovec local = {buf, len};
  struct iovec remote = {reinterpret_cast<void*>(addr), len};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) ==
         static_cast<ssize_t>(len);
}

bool write_remote(pid_t pid, uint64_t addr, const void* buf, size_t len) {
  struct iovec local = {const_cast<void*>(buf), len};
  struct iovec remote = {reinterpret_cast<void*>(addr), len};
  return process_vm_writev(pid, &local, 1, &remote, 1, 0) ==
         static_cast<ssize_t>(len);
}

// One byte with room for one descriptor passed along (SCM_RIGHTS).
struct FdMessage {
  char byte = 0;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};

  FdMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

// Receive the notification descriptor from the child, then answer every
// notification until no process uses the filter any more.
class Supervisor {
 public:
  Supervisor(int sock, std::optional<Fault> fault)
      : sock_(sock), fault_(std::move(fault)) {
    thread_ = std::thread([this] { serve(); });
    // The caller forks stallet's child next.  Until this thread has settled
    // into its wait it may hold allocator locks, which the child, allocating
    // before it execs, would then wait for forever (seen under a sanitizer
    // runtime).
    while (!waiting_) std::this_thread::yield();
  }
  ~Supervisor() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  void stop() { stop_ = true; }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  bool got_fd() const { return got_fd_; }

 private:
  int receive_fd() {
    struct pollfd p = {sock_, POLLIN, 0};
    while (!stop_) {
      int n = poll(&p, 1, 100);
      if (n < 0 && errno != EINTR) return -1;
      if (n > 0) break;
    }
    if (stop_) return -1;
    FdMessage m;
    if (recvmsg(sock_, &m.msg, MSG_CMSG_CLOEXEC) <= 0) return -1;
    struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }

  const std::string& syscall_name(int nr) {
    auto it = names_.find(nr);
    if (it == names_.end()) {
      char* name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, nr);
      it = names_.emplace(nr, name ? name : "?").first;
      free(name);
    }
    return it->second;
  }

  std::string kind_of(const std::string& syscall, uint64_t arg0) {
    auto w = watched_calls().find(syscall);
    if (w == watched_calls().end()) return syscall;
    if (w->second == "write" && arg0 == STDERR_FILENO) return "message";
    return w->second;
  }

  void serve() {
    waiting_ = true;
    int fd = receive_fd();
    if (fd < 0) return;
    got_fd_ = true;
    std::map<std::string, int> seen;
    bool armed = false;
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
      p.revents = 0;
      int n = poll(&p, 1, 100);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) {
        if (stop_) break;
        continue;
      }
      if (!(p.revents & POLLIN)) break;  // POLLHUP: the filter has no users
      struct seccomp_notif req;
      memset(&req, 0, sizeof req);
      if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
      Call call;
      call.syscall = syscall_name(req.data.nr);
      call.what = kind_of(call.syscall, req.data.args[0]);
      for (int i = 0; i < 6; ++i) call.args[i] = req.data.args[i];
      if (call.what == "sleep") {
        // nanosleep(req, rem) or clock_nanosleep(clock, flags, req, rem).
        int arg = call.syscall == "nanosleep" ? 0 : 2;
        struct timespec ts;
        if (read_remote(req.pid, req.data.args[arg], &ts, sizeof ts))
          call.sleep_ns = ts.tv_sec * 1000000000LL + ts.tv_nsec;
      } else if (call.what == "unlink" || call.what == "open") {
        // unlink(path), unlinkat(dirfd, path, flags), open(path, ...) or
        // openat(dirfd, path, ...).
        int arg = call.syscall == "unlink" || call.syscall == "open" ? 0 : 1;
        char name[64] = {};
        read_remote(req.pid, req.data.args[arg], name, sizeof name - 1);
        call.path = name;
      }
      // Calls count from the creation of the temporary file on: what the
      // dynamic loader or a sanitizer's run-time does before main is not
      // the program's.
      if (!armed && call.what == "open" &&
          call.path.rfind("stallet.tmp-", 0) == 0)
        armed = true;
      struct seccomp_notif_resp resp;
      memset(&resp, 0, sizeof resp);
      resp.id = req.id;
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      if (armed && fault_ && fault_->what == call.what &&
          ++seen[call.what] == fault_->nth) {
        if (fault_->signal) {
          kill(req.pid, fault_->signal);
        } else {
          if (call.what == "sleep" && fault_->left_ns >= 0) {
            // nanosleep(req, rem) or clock_nanosleep(clock, flags, req, rem);
            // a null remainder is not written, as the kernel does.
            int arg = call.syscall == "nanosleep" ? 1 : 3;
            struct timespec left = {fault_->left_ns / 1000000000,
                                    fault_->left_ns % 1000000000};
            if (req.data.args[arg])
              write_remote(req.pid, req.data.args[arg], &left, sizeof left);
          }
          resp.flags = 0;
          resp.error = -fault_->error;
          resp.val = fault_->value;
        }
      }
      if (armed) {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(call);
      }
      ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
    close(fd);
  }

  int sock_;
  std::optional<Fault> fault_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> waiting_{false};
  std::atomic<bool> got_fd_{false};
  std::mutex mu_;
  std::vector<Call> calls_;
  std::map<int, std::string> names_;
};

// In the child: hand every watched call to the supervisor from now on, and
// send it the descriptor on which the kernel delivers them.
void watch_calls(int sock) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  int fd = -1;
  if (ctx) {
    for (const auto& [name, what] : watched_calls()) {
      int nr = seccomp_syscall_resolve_name(name.c_str());
      if (nr >= 0) seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, nr, 0);
    }
    if (seccomp_load(ctx) == 0) fd = seccomp_notify_fd(ctx);
  }
  FdMessage m;
  if (fd >= 0) {
    struct cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  } else {
    m.msg.msg_control = nullptr;
    m.msg.msg_controllen = 0;
  }
  // A message without a descriptor tells the supervisor there is none.
  if (sendmsg(sock, &m.msg, 0) != 1) _exit(125);
}

StalletRun run_stallet(const Options& opt) {
  StalletRun run;
  int sv[2] = {-1, -1};
  std::optional<Supervisor> supervisor;
  if (opt.trace) {
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
      ADD_FAILURE() << "socketpair: " << strerror(errno);
      return run;
    }
    supervisor.emplace(sv[0], opt.fault);
  }
  std::vector<std::string> argv = {stallet_path};
  argv.insert(argv.end(), opt.args.begin(), opt.args.end());
  run.result = testutil::run_in_child(
      [&] {
        // abort() must not leave core files beside the temporary files.
        struct rlimit no_core = {0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        if (opt.prepare && !opt.prepare()) {
          fprintf(stderr, "prepare: %s\n", strerror(errno));
          _exit(126);
        }
        if (chdir(opt.dir.c_str()) != 0) {
          fprintf(stderr, "chdir %s: %s\n", opt.dir.c_str(), strerror(errno));
          _exit(126);
        }
        if (opt.trace) watch_calls(sv[1]);
        testutil::exec_target(stallet_path, argv);
        _exit(127);
      },
      testutil::ChildEnd::quick_exit, 120);
  // An emulator adds its own line when the program dies by a signal.
  run.result.err = testutil::target_stderr(run.result.err);
  if (supervisor) {
    supervisor->stop();
    supervisor->join();
    run.traced = supervisor->got_fd();
    run.calls = supervisor->calls();
    close(sv[0]);
    close(sv[1]);
  }
  return run;
}

// The names of stallet's temporary files in dir.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> found;
  DIR* d = opendir(dir.c_str());
  if (!d) {
    ADD_FAILURE() << "cannot list " << dir;
    return found;
  }
  while (struct dirent* e = readdir(d))
    if (strncmp(e->d_name, "stallet.tmp-", 12) == 0)
      found.emplace_back(e->d_name);
  closedir(d);
  return found;
}

// Whether the traced run behaved: each attempt sleeps for twice the time of
// the one before, starting at 1 ns, then writes one byte to the temporary
// file; at most 30 attempts; nothing on standard output.
void expect_schedule(const StalletRun& run, size_t attempts_at_least = 1) {
  auto sleeps = run.of("sleep");
  auto writes = run.of("write");
  ASSERT_GE(writes.size(), attempts_at_least);
  ASSERT_LE(writes.size(), 30u) << "more than 30 bytes written";
  ASSERT_EQ(sleeps.size(), writes.size());
  for (size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i]->sleep_ns, int64_t{1} << i) << "attempt " << i;
    EXPECT_EQ(writes[i]->args[2], 1u) << "attempt " << i;
    EXPECT_GE(writes[i]->args[0], 3u) << "wrote to a standard stream";
    EXPECT_EQ(writes[i]->args[0], writes[0]->args[0]);
  }
  auto unlinks = run.of("unlink");
  ASSERT_EQ(unlinks.size(), 1u);
  EXPECT_TRUE(std::regex_match(unlinks[0]->path,
                               std::regex("stallet\\.tmp-[A-Za-z0-9]{6}")))
      << unlinks[0]->path;
}

#define SKIP_UNLESS_TRACED(run)                                  \
  if (!(run).traced)                                             \
  GTEST_SKIP() << "seccomp user notification is not available; " \
               << (run).result.describe()

bool is_root() { return geteuid() == 0; }

// A temporary file system image, mounted in a private namespace through a
// loop device; unmounted (and the loop device released) at the end.
class MountedImage {
 public:
  // Empty skip_reason() when mounted.
  // mounts: commands to try in turn, each given the image and the
  // mount point as its last two arguments.
  MountedImage(const std::string& tag, const std::string& mkfs_cmd,
               const std::vector<std::string>& mounts)
      : work_(MANUTIL_BINARY_DIR, tag) {
    if (!is_root()) {
      skip_ = "needs root to mount a file system image";
      return;
    }
    if (!ns_.ok()) {
      skip_ = ns_.error();
      return;
    }
    if (access("/dev/loop-control", F_OK) != 0) {
      skip_ = "no loop devices (/dev/loop-control)";
      return;
    }
    image_ = work_.file("image");
    mountpoint_ = work_.file("mnt");
    if (mkdir(mountpoint_.c_str(), 0755) != 0) {
      skip_ = "mkdir failed";
      return;
    }
    std::string cmd = mkfs_cmd + " '" + image_ + "' >/dev/null 2>&1";
    if (system(("truncate -s 32M '" + image_ + "'").c_str()) != 0 ||
        system(cmd.c_str()) != 0) {
      skip_ = "cannot make the image: " + mkfs_cmd;
      return;
    }
    // Through a shell with the output in a file: a FUSE driver stays behind
    // as a daemon and would hold a pipe open.
    const std::string log = work_.file("mount.log");
    for (const std::string& mount_cmd : mounts) {
      std::string cmd = mount_cmd + " '" + image_ + "' '" + mountpoint_ +
                        "' >'" + log + "' 2>&1 </dev/null";
      if (ns_.run_command({"sh", "-c", cmd}) == 0) {
        mounted_ = true;
        driver_ = mount_cmd;
        skip_.clear();
        return;
      }
      skip_ += (skip_.empty() ? "" : "; ") + mount_cmd + ": " +
               testutil::read_file(log);
    }
  }
  ~MountedImage() {
    if (mounted_) {
      std::string out;
      if (ns_.run_command({"umount", mountpoint_}, &out) != 0)
        ADD_FAILURE() << "umount " << mountpoint_ << ": " << out;
    }
  }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  const std::string& skip_reason() const { return skip_; }
  const MountNamespace& ns() const { return ns_; }
  const std::string& mountpoint() const { return mountpoint_; }
  const std::string& image() const { return image_; }
  const std::string& driver() const { return driver_; }
  std::function<bool()> enter() const {
    return [this] { return ns_.enter(); };
  }

 private:
  TempDir work_;
  MountNamespace ns_;
  std::string image_, mountpoint_, skip_, driver_;
  bool mounted_ = false;
};

// No loop device may stay bound to image after its namespace is gone.
void expect_loop_released(const std::string& image) {
  std::string out;
  for (int i = 0; i < 50; ++i) {
    out.clear();
    FILE* p = popen(("losetup -j '" + image + "' 2>&1").c_str(), "r");
    if (!p) return;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    if (out.empty()) return;
    struct timespec pause = {0, 20000000};
    nanosleep(&pause, nullptr);
  }
  ADD_FAILURE() << "loop device left behind: " << out;
}

TEST(stallet, quiet_success_on_build_file_system) {
  TempDir dir(MANUTIL_BINARY_DIR, "stallet");
  ASSERT_FALSE(dir.path().empty());
  // Arguments after the program name change nothing.
  const std::vector<std::vector<std::string>> arg_lists = {
      {}, {"--help"}, {"-x", "y", ""}};
  for (const auto& args : arg_lists) {
    SCOPED_TRACE(::testing::PrintToString(args));
    StalletRun run = run_stallet({.dir = dir.path(), .args = args});
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.describe();
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    if (!run.traced) {
      printf("schedule not checked: no seccomp user notification\n");
      continue;
    }
    expect_schedule(run);
    EXPECT_TRUE(run.of("message").empty());
  }
}

// Both instances start together from one single-threaded driver process.
// (Starting them from two threads of this test would fork a process whose
// allocator another thread may hold locked, which a sanitizer runtime does
// not survive.)  Each reports its own status; names come from mkstemp, so
// neither may see or remove the other's file.
TEST(stallet, two_instances_in_one_directory) {
  TempDir dir(MANUTIL_BINARY_DIR, "stallet-two");
  ASSERT_FALSE(dir.path().empty());
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    auto driver = testutil::run_in_child(
        [&] {
          if (chdir(dir.path().c_str()) != 0) _exit(126);
          pid_t pids[2];
          for (pid_t& pid : pids) {
            pid = fork();
            if (pid == 0) {
              testutil::exec_target(stallet_path, {stallet_path});
              _exit(127);
            }
          }
          for (pid_t pid : pids) {
            int status = testutil::wait_child(pid, 60, "stallet");
            printf("%d ", WIFEXITED(status) ? WEXITSTATUS(status)
                                            : 1000 + WTERMSIG(status));
          }
        },
        testutil::ChildEnd::quick_exit, 120);
    EXPECT_EQ(driver.exit_code(), 0) << driver.describe();
    EXPECT_EQ(driver.out, "0 0 ") << driver.describe();
    EXPECT_EQ(testutil::target_stderr(driver.err), "");
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
  }
}

TEST(stallet, unwritable_directory_ends_in_mkstemp_failure) {
  TempDir dir("stallet-unwritable");
  ASSERT_FALSE(dir.path().empty());
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  const std::string path = dir.path();

  struct Case {
    std::string what;
    std::function<bool()> prepare;
    std::string skip;
    std::string view;  // where this process sees the directory of the run
  };
  std::vector<Case> cases;
  MountNamespace ns;
  if (!is_root()) {
    cases.push_back({"mode 0555", nullptr, "", path});
  } else {
    cases.push_back({"user without write permission",
                     [] {
                       return setresgid(65534, 65534, 65534) == 0 &&
                              setresuid(65534, 65534, 65534) == 0;
                     },
                     "", path});
    if (!ns.ok()) {
      cases.push_back({"read-only tmpfs", nullptr, ns.error(), ""});
    } else if (ns.run([&path] {
                 return mount("tmpfs", path.c_str(), "tmpfs", MS_RDONLY,
                              "size=64k");
               }) != 0) {
      cases.push_back({"read-only tmpfs", nullptr, "cannot mount a tmpfs", ""});
    } else {
      cases.push_back({"read-only tmpfs", [&ns] { return ns.enter(); }, "",
                       ns.outside(path)});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.skip.empty()) {
      printf("skipped %s: %s\n", c.what.c_str(), c.skip.c_str());
      continue;
    }
    StalletRun run =
        run_stallet({.dir = path, .prepare = c.prepare, .trace = false});
    EXPECT_TRUE(run.result.signaled()) << run.result.describe();
    EXPECT_EQ(run.result.term_signal(), SIGABRT);
    EXPECT_EQ(run.result.err, "stallet: mkstemp failed\n");
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(leftovers(c.view), std::vector<std::string>{});
  }
}

TEST(stallet, one_second_times_change_within_schedule) {
  std::string image;
  {
    MountedImage fs("stallet-ext4", "mkfs.ext4 -q -F -I 128",
                    {"mount -t ext4 -o loop"});
    if (!fs.skip_reason().empty()) GTEST_SKIP() << fs.skip_reason();
    image = fs.image();
    const std::string here = fs.ns().outside(fs.mountpoint());
    // 128-byte inodes have no room for the nanoseconds.
    testutil::write_file(here + "/probe", "x");
    struct stat st;
    ASSERT_EQ(stat((here + "/probe").c_str(), &st), 0);
    ASSERT_EQ(st.st_mtim.tv_nsec, 0) << "times finer than one second";

    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      StalletRun run =
          run_stallet({.dir = fs.mountpoint(), .prepare = fs.enter()});
      ASSERT_EQ(run.result.exit_code(), 0) << run.result.describe();
      EXPECT_EQ(run.result.out + run.result.err, "");
      EXPECT_EQ(leftovers(here), std::vector<std::string>{});
      if (run.traced) expect_schedule(run);
    }
  }
  expect_loop_released(image);
}

// Under AddressSanitizer a traced run on the FUSE mount has hung past its
// time limit; there the run is checked without watching its calls (the
// schedule is watched on the other file systems).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kTraceOnFuse = false;
#else
constexpr bool kTraceOnFuse = true;
#endif

// The kernel's vfat keeps times to two seconds; where the kernel has no
// vfat, the FUSE driver fusefat reads the same image (and does not move the
// time on writes at all).  A run may end either way, but always cleanly.
TEST(stallet, two_second_times_end_either_way_and_clean) {
  std::string image;
  {
    MountedImage fs("stallet-fat", "mkfs.vfat",
                    {"mount -t vfat -o loop", "fusefat -o rw+"});
    if (!fs.skip_reason().empty()) GTEST_SKIP() << fs.skip_reason();
    printf("FAT image mounted with %s\n", fs.driver().c_str());
    image = fs.image();
    const std::string here = fs.ns().outside(fs.mountpoint());
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      StalletRun run = run_stallet({.dir = fs.mountpoint(),
                                    .prepare = fs.enter(),
                                    .trace = kTraceOnFuse});
      ASSERT_TRUE(run.result.exited()) << run.result.describe();
      EXPECT_EQ(run.result.out, "");
      if (run.result.exit_code() == 0) {
        EXPECT_EQ(run.result.err, "");
      } else {
        EXPECT_EQ(run.result.exit_code(), 1);
        EXPECT_EQ(run.result.err, refuses);
        if (run.traced) {
          expect_schedule(run, 30);
          auto messages = run.of("message");
          ASSERT_EQ(messages.size(), 1u);
          EXPECT_EQ(messages[0]->args[2], sizeof refuses - 1);
        }
      }
      EXPECT_EQ(leftovers(here), std::vector<std::string>{});
    }
  }
  expect_loop_released(image);
}

// A directory where the time of a rewritten file takes many attempts to
// move: on the build file system (whose times, once looked at, move with
// the next write) a run ends after its first attempt, so the later ones
// need times of one-second resolution.
class SlowTimes {
 public:
  SlowTimes()
      : build_(MANUTIL_BINARY_DIR, "stallet-calls"),
        ext4_("stallet-calls-ext4", "mkfs.ext4 -q -F -I 128",
              {"mount -t ext4 -o loop"}) {}
  bool slow() const { return ext4_.skip_reason().empty(); }
  const std::string& why_not() const { return ext4_.skip_reason(); }
  // Where the run goes, and how it gets there.
  Options options() const {
    if (slow()) return {.dir = ext4_.mountpoint(), .prepare = ext4_.enter()};
    return {.dir = build_.path()};
  }
  // Where this process sees that directory.
  std::string view() const {
    return slow() ? ext4_.ns().outside(ext4_.mountpoint()) : build_.path();
  }

 private:
  TempDir build_;
  MountedImage ext4_;
};

// Start a run that must make several attempts on one-second times early in
// a second: its first attempts then end within that second, and a loaded
// machine cannot let the time move before the attempt a case is about.
void start_early_in_a_second() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_nsec < 50 * 1000 * 1000) return;
  struct timespec rest = {0, 1000 * 1000 * 1000 - now.tv_nsec + 1000 * 1000};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

// A run of opt, whose fault lies beyond the first attempt, started early
// in a second.  On a loaded machine the time may still move before the
// attempt the case is about: stallet then ends before it meets the fault,
// a run that says nothing of the case, and it is made again (a few times
// at most; a run that reached its end left no file).
StalletRun run_to_the_fault(const Options& opt) {
  StalletRun run;
  for (int attempt = 0; attempt < 5; ++attempt) {
    start_early_in_a_second();
    run = run_stallet(opt);
    if (!run.traced || !opt.fault ||
        run.of(opt.fault->what).size() >= static_cast<size_t>(opt.fault->nth))
      break;
  }
  return run;
}

// Every failing call ends in its own message and abort(); abort() runs no
// exit handler, so the temporary file stays.
TEST(stallet, failed_calls_abort_with_their_message) {
  SlowTimes where;
  struct Case {
    Fault fault;
    const char* message;
    bool later_attempt;  // needs more than one attempt
  } cases[] = {
      {{"fstat", 1, EIO, 0}, "stallet: fstat failed\n", false},
      {{"fstat", 2, EIO, 0}, "stallet: fstat failed\n", false},
      {{"fstat", 4, EIO, 0}, "stallet: fstat failed\n", true},
      {{"sleep", 1, EINVAL, 0}, "stallet: nanosleep failed\n", false},
      {{"sleep", 3, EFAULT, 0}, "stallet: nanosleep failed\n", true},
      {{"write", 1, EIO, 0}, "stallet: write failed\n", false},
      {{"write", 1, 0, 0}, "stallet: write failed\n", false},  // returns 0
      {{"write", 2, 0, 2}, "stallet: write failed\n", true},   // returns 2
      {{"close", 1, EIO, 0}, "stallet: close failed\n", false},
      {{"unlink", 1, ENOENT, 0}, "stallet: unlink failed\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.what + " #" + std::to_string(c.fault.nth));
    if (c.later_attempt && !where.slow()) {
      printf("skipped %s #%d: %s\n", c.fault.what.c_str(), c.fault.nth,
             where.why_not().c_str());
      continue;
    }
    Options opt = where.options();
    opt.fault = c.fault;
    StalletRun run = c.later_attempt ? run_to_the_fault(opt) : run_stallet(opt);
    SKIP_UNLESS_TRACED(run);
    EXPECT_TRUE(run.result.signaled()) << run.result.describe();
    EXPECT_EQ(run.result.term_signal(), SIGABRT);
    EXPECT_EQ(run.result.err, c.message);
    EXPECT_EQ(run.result.out, "");
    auto left = leftovers(where.view());
    EXPECT_EQ(left.size(), 1u) << "the file stays after abort()";
    for (const std::string& name : left)
      unlink((where.view() + "/" + name).c_str());
  }
}

// A sleep cut short goes on for the time the kernel says is left, not for
// its whole interval again, and then the attempt writes its byte.
TEST(stallet, interrupted_sleep_resumes_for_the_time_left) {
  SlowTimes where;
  struct Case {
    int nth;           // the interrupted sleep, from 1
    int64_t left_ns;   // what the kernel reports as left of it
    int64_t again_ns;  // what the sleep asks for next
  } cases[] = {
      {1, 0, 0},   // the 1 ns sleep, nothing left of it
      {4, 3, 3},   // 8 ns asked for, 3 left
      {4, -1, 8},  // no remainder written: the same time once more
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("sleep #" + std::to_string(c.nth) + ", left " +
                 std::to_string(c.left_ns));
    if (c.nth > 1 && !where.slow()) {
      printf("skipped sleep #%d: %s\n", c.nth, where.why_not().c_str());
      continue;
    }
    Options opt = where.options();
    opt.fault = Fault{
        .what = "sleep", .nth = c.nth, .error = EINTR, .left_ns = c.left_ns};
    StalletRun run = c.nth > 1 ? run_to_the_fault(opt) : run_stallet(opt);
    SKIP_UNLESS_TRACED(run);
    ASSERT_EQ(run.result.exit_code(), 0) << run.result.describe();
    EXPECT_EQ(run.result.out + run.result.err, "");
    EXPECT_EQ(leftovers(where.view()), std::vector<std::string>{});
    auto sleeps = run.of("sleep");
    auto writes = run.of("write");
    ASSERT_GE(sleeps.size(), static_cast<size_t>(c.nth) + 1);
    EXPECT_EQ(sleeps[c.nth - 1]->sleep_ns, int64_t{1} << (c.nth - 1));
    EXPECT_EQ(sleeps[c.nth]->sleep_ns, c.again_ns);
    EXPECT_EQ(sleeps.size(), writes.size() + 1);
    // The attempts after it keep the schedule.
    if (sleeps.size() > static_cast<size_t>(c.nth) + 1) {
      EXPECT_EQ(sleeps[c.nth + 1]->sleep_ns, int64_t{1} << c.nth);
    }
  }
}

int interruptions;
void count_interruption(int) { ++interruptions; }

// The same sleep on the real kernel, in a forked child whose handler
// returns, as stallet's never do, under a signal every half millisecond:
// restarted whole each time, it would never end.
TEST(stallet, sleep_ends_under_a_stream_of_signals) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(report[0]);
    struct sigaction action = {};
    action.sa_handler = count_interruption;  // no SA_RESTART
    sigaction(SIGUSR1, &action, nullptr);
    if (::write(report[1], "r", 1) != 1) _exit(3);
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int rc = sleep_for_all_of({0, 200 * 1000 * 1000});
    clock_gettime(CLOCK_MONOTONIC, &end);
    long long slept = (end.tv_sec - start.tv_sec) * 1000000000LL +
                      (end.tv_nsec - start.tv_nsec);
    char line[64];
    int n = snprintf(line, sizeof line, "%d %lld\n", interruptions, slept);
    if (::write(report[1], line, static_cast<size_t>(n)) != n) _exit(3);
    _exit(rc == 0 ? 0 : 2);
  }
  close(report[1]);
  // The stream starts once the handler is in place: until then a signal
  // would end the child.
  char ready = 0;
  if (read(report[0], &ready, 1) != 1) {
    waitpid(pid, nullptr, 0);
    close(report[0]);
    FAIL() << "the child ended before it was ready";
  }
  int status = 0;
  bool ended = false;
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    kill(pid, SIGUSR1);
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > 20) break;
    struct timespec gap = {0, 500 * 1000};
    nanosleep(&gap, nullptr);
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(report[0]);
    FAIL() << "timed out after 20 s waiting for a 0.2 s sleep to end under "
              "a stream of signals";
  }
  char line[64] = {};
  ssize_t got = read(report[0], line, sizeof line - 1);
  close(report[0]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GT(got, 0);
  int interrupted = 0;
  long long slept = 0;
  ASSERT_EQ(sscanf(line, "%d %lld", &interrupted, &slept), 2) << line;
  EXPECT_GT(interrupted, 0) << "no signal came while the child slept";
  EXPECT_GE(slept, 200LL * 1000 * 1000) << "the sleep ended early";
}

// A user who gives up waiting must not find the probe file left behind:
// each ending signal removes it, and the process still dies by that signal,
// so that its caller sees why it ended.
TEST(stallet, ending_signal_removes_the_file_and_kills) {
  TempDir dir(MANUTIL_BINARY_DIR, "stallet-signals");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Options opt{.dir = dir.path()};
    opt.fault = Fault{.what = "sleep", .nth = 1, .signal = sig};
    StalletRun run = run_stallet(opt);
    SKIP_UNLESS_TRACED(run);
    EXPECT_TRUE(run.result.signaled()) << run.result.describe();
    EXPECT_EQ(run.result.term_signal(), sig);
    EXPECT_EQ(run.result.out + run.result.err, "");
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(run.of("unlink").size(), 1u);
    for (const std::string& name : leftovers(dir.path()))
      unlink((dir.path() + "/" + name).c_str());
  }
}

// nohup(1) runs a program with SIGHUP ignored: it must stay ignored, and
// the run end as usual.
TEST(stallet, ignored_hangup_stays_ignored) {
  TempDir dir(MANUTIL_BINARY_DIR, "stallet-signals");
  Options opt{.dir = dir.path(), .prepare = [] {
                return signal(SIGHUP, SIG_IGN) != SIG_ERR;
              }};
  opt.fault = Fault{.what = "sleep", .nth = 1, .signal = SIGHUP};
  StalletRun run = run_stallet(opt);
  SKIP_UNLESS_TRACED(run);
  ASSERT_EQ(run.result.exit_code(), 0) << run.result.describe();
  EXPECT_EQ(run.result.out + run.result.err, "");
  EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{});
}

TEST(stallet, is_statically_linked) {
  FILE* p = popen(("file -b '" + std::string(stallet_path) + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << "file(1) failed: " << out;
#ifdef MANUTIL_SANITIZED
  GTEST_SKIP() << "sanitizer builds link stallet dynamically";
#endif
  // A static position-independent executable where the C library allows
  // one (file(1) says "static-pie linked"), else a plain static one.
  EXPECT_TRUE(out.find("static-pie linked") != std::string::npos ||
              out.find("statically linked") != std::string::npos)
      << out;
  EXPECT_EQ(out.find("interpreter"), std::string::npos) << out;
}

}  // namespace
