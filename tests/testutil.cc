// SPDX-License-Identifier: GPL-3.0-or-later
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testutil_emulator.h"

namespace testutil {

// Runs test code, shell scripts and emulated programs in child processes, and hands back wait
// statuses and output under a time limit. Forked work ends in collect(), which reaps the child,
// drains its pipe if it has one, and turns a timeout into a gtest failure and status -1.
// run_in_child captures output in unlinked files instead of a pipe. A MountNamespace keeps a
// helper process alive in a private mount namespace; later children join it through /proc, and
// closing the release pipe lets the helper go.
bool ChildResult::exited() const { return WIFEXITED(status); }
// Gives -1 for a child that did not exit by itself, which cannot be confused with a real exit
// code, as those lie in 0..255.
int ChildResult::exit_code() const {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
bool ChildResult::signaled() const { return WIFSIGNALED(status); }
int ChildResult::term_signal() const {
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}
// A status of -1, set when the fork failed or the wait timed out, counts neither as an exit nor as
// a signal, so it is printed as "wait status -1".
std::string ChildResult::describe() const {
  std::ostringstream s;
  if (exited())
    s << "exited with " << exit_code();
  else if (signaled())
    s << "killed by signal " << term_signal();
  else
    s << "wait status " << status;
  s << "; stdout=[" << out << "] stderr=[" << err << "]";
  return s.str();
}

namespace {

// An empty TMPDIR counts as unset. The name is removed at once, so the file lives only as long as
// its descriptors and nothing is left behind if the test dies. Returns -1 on failure.
int make_capture_file() {
  const char* tmp = getenv("TMPDIR");
  std::string templ =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/manutil-capture-XXXXXX";
  int fd = mkstemp(templ.data());
  if (fd >= 0) unlink(templ.c_str());
  return fd;
}

std::string slurp(int fd) {
  std::string data;
  char buf[4096];
  // The child wrote through a copy of this descriptor, which shares its offset, so reading must
  // first go back to the start.
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

double seconds_since(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative and still comes out right: from 5.9 s to 7.1 s is 2 +
  // (-0.8) = 1.2. The monotonic clock keeps clock changes from shortening or stretching a timeout.
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

// Made of plain system calls (poll, read, wait4, nanosleep), which a
// confined child may make too.
int collect(pid_t pid, int fd, std::string* out, int timeout_seconds,
            const std::string& what) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  int status = 0;
  bool reaped = false;
  // Both conditions must be met: the child is reaped and its output has reached end of file. A
  // grandchild that still holds the pipe's write end keeps the loop going after the child itself
  // has ended. With fd -1 only the child counts.
  while (fd >= 0 || !reaped) {
    if (seconds_since(start) > timeout_seconds) {
      if (!reaped) {
        kill(pid, SIGKILL);
        // Reaps the killed child so that no zombie stays behind; a signal may interrupt the wait,
        // hence the retry.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      if (fd >= 0) close(fd);
      ADD_FAILURE() << "timed out after " << timeout_seconds
                    << " s waiting for " << what
                    << (reaped ? " to close its output" : " to end");
      return -1;
    }
    if (!reaped) {
      // WNOHANG keeps this from blocking, since a child that fills the pipe can end only if the
      // loop goes on reading.
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
      } else if (r < 0 && errno != EINTR) {
        if (fd >= 0) close(fd);
        ADD_FAILURE() << "waitpid for " << what << ": " << strerror(errno);
        return -1;
      }
    }
    if (fd >= 0) {
      struct pollfd p = {fd, POLLIN, 0};
      // Waits at most 10 ms, so the child's end and the timeout are still checked while no output
      // comes.
      int n = poll(&p, 1, 10);
      if (n < 0 && errno != EINTR) {
        close(fd);
        fd = -1;
      } else if (n > 0) {
        char buf[4096];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0 && out) out->append(buf, static_cast<size_t>(got));
        // Zero is end of file, when every write end is closed. Interrupted or not-ready reads are
        // tried again in the next round; other errors end the reading but not the wait for the
        // child.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
          close(fd);
          fd = -1;
        }
      }
    } else if (!reaped) {
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  return status;
}

int wait_child(pid_t pid, int timeout_seconds, const std::string& what) {
  return collect(pid, -1, nullptr, timeout_seconds, what);
}

bool wait_until(const std::function<bool()>& done, int timeout_seconds,
                const std::string& what) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  // The condition is tested before the clock, so it is tried at least once even with a timeout of
  // zero.
  while (!done()) {
    if (seconds_since(start) > timeout_seconds) {
      ADD_FAILURE() << "timed out after " << timeout_seconds
                    << " s waiting for " << what;
      return false;
    }
    struct timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

ChildResult run_in_child(const std::function<void()>& body, ChildEnd end,
                         int timeout_seconds) {
  ChildResult result;
  // Files rather than pipes: a child can write any amount without blocking, so the parent need
  // only wait and read afterwards.
  int out_fd = make_capture_file();
  int err_fd = make_capture_file();
  if (out_fd < 0 || err_fd < 0) {
    ADD_FAILURE() << "cannot create capture files";
    result.status = -1;
    return result;
  }
  // Text still buffered here would be copied by fork and written a second time, into the child's
  // captured output.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    result.status = -1;
    return result;
  }
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    body();
    // _exit does not flush stdio, so the captured text would be lost without the two fflush calls.
    // The other way, std::exit, runs exit handlers, which may still print or change the exit code.
    if (end == ChildEnd::quick_exit) {
      fflush(stdout);
      fflush(stderr);
      _exit(0);
    }
    std::exit(0);
  }
  int status = collect(pid, -1, nullptr, timeout_seconds, "the child");
  result.status = status;
  result.out = slurp(out_fd);
  result.err = slurp(err_fd);
  close(out_fd);
  close(err_fd);
  return result;
}

TempDir::TempDir(const std::string& tag) {
  const char* tmp = getenv("TMPDIR");
  std::string parent = tmp && *tmp ? tmp : "/tmp";
  std::string templ = parent + "/" + tag + "-XXXXXX";
  if (!mkdtemp(templ.data())) {
    ADD_FAILURE() << "mkdtemp in " << parent << " failed";
    // path_ stays empty, which callers can test for and which makes the destructor do nothing.
    return;
  }
  path_ = templ;
}

TempDir::TempDir(const std::string& parent, const std::string& tag) {
  std::string templ = parent + "/" + tag + "-XXXXXX";
  if (!mkdtemp(templ.data())) {
    ADD_FAILURE() << "mkdtemp in " << parent << " failed";
    return;
  }
  path_ = templ;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Make everything removable again: tests take permissions away.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied,
           ec);
       !ec && it != std::filesystem::recursive_directory_iterator();
       it.increment(ec)) {
    // The iterator enters a directory only when it is advanced, so access given here is in time
    // for the descent. Links are left out because chmod follows them and would change a target
    // outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  // Closing before the test flushes the buffer, so a late write error such as a full disk is
  // noticed too.
  f.close();
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Only standard output is captured; standard error goes wherever the test's own goes. A shell that
// cannot be started shows as exit code 127.
ShellResult run_shell(const std::string& script, int timeout_seconds) {
  ShellResult result;
  int fds[2];
  if (pipe(fds) != 0) return result;
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held this write end, the read end would never reach end of file and collect
  // would run into its timeout.
  close(fds[1]);
  int status = collect(pid, fds[0], &result.out, timeout_seconds,
                       "sh -c '" + script + "'");
  result.status = status;
  return result;
}

int count_open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent* e = readdir(d)) {
    // Skips "." and "..". With 0, 1 and 2 open, the stream itself takes one more: four entries,
    // less one, gives 3.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

TargetCommand target_command(const std::string& program,
                             const std::vector<std::string>& argv) {
  // The host kernel cannot execute a foreign program by itself (no
  // binfmt_misc is assumed), so the emulator is started natively instead;
  // qemu's -0 keeps the program's own argv[0], which its messages show.
  const std::vector<std::string> emulator = {MANUTIL_TEST_EMULATOR};
  if (emulator.empty()) return {program, argv};
  // For an emulator {"emu", "-x"}, program "/b/ls" and argv {"ls", "-l"}, the result runs "emu"
  // with emu -x -0 ls /b/ls -l. The program's argv[0] moves behind -0, so only the arguments after
  // it are appended.
  TargetCommand command = {emulator.front(), emulator};
  command.argv.push_back("-0");
  command.argv.push_back(argv.empty() ? program : argv.front());
  command.argv.push_back(program);
  if (!argv.empty())
    command.argv.insert(command.argv.end(), argv.begin() + 1, argv.end());
  return command;
}

// Returns only if execv failed, with errno set; the caller must then end the child. The pointers
// in args lead into command's strings, so command has to live until the call.
void exec_target(const std::string& program,
                 const std::vector<std::string>& argv) {
  TargetCommand command = target_command(program, argv);
  std::vector<char*> args;
  for (std::string& a : command.argv) args.push_back(a.data());
  args.push_back(nullptr);
  execv(command.file.c_str(), args.data());
}

std::string target_stderr(const std::string& err) {
  static const std::vector<std::string> emulator = {MANUTIL_TEST_EMULATOR};
  if (emulator.empty()) return err;
  static const std::string report = "qemu: uncaught target signal ";
  std::string kept;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    // The end lies past the newline, so a kept line keeps it; a last line without one runs to the
    // end of the text. Thus "a\n", a report line and "b" give "a\nb".
    end = end == std::string::npos ? err.size() : end + 1;
    if (err.compare(at, report.size(), report) != 0)
      kept.append(err, at, end - at);
    at = end;
  }
  return kept;
}

MountNamespace::MountNamespace() {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) < 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    return;
  }
  if (pipe2(release, O_CLOEXEC) < 0) {
    error_ = std::string("pipe: ") + strerror(errno);
    close(ready[0]);
    close(ready[1]);
    return;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + strerror(errno);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
    return;
  }
  if (pid == 0) {
    close(ready[0]);
    // If the helper kept its own copy of the write end, its read below would never see end of file
    // and it would outlive its owner.
    close(release[1]);
    // Without MS_PRIVATE the copies of shared mounts would pass new mounts
    // back to the namespace this process came from.
    int err = 0;
    if (unshare(CLONE_NEWNS) < 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
      err = errno;
    // Zero reports success, otherwise the errno of the failed call goes to the parent for its
    // message.
    ssize_t ignored = write(ready[1], &err, sizeof err);
    (void)ignored;
    if (err) _exit(1);
    // Lives until the owner closes its end of the pipe, or dies.
    char c;
    while (read(release[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  // With this end closed, a helper that dies before answering gives end of file, reported as EIO,
  // rather than a wait for the full 60 s.
  close(ready[1]);
  close(release[0]);
  int err = 0;
  ssize_t n = -1;
  // The helper answers at once; a helper stuck in unshare or mount would
  // otherwise hold the test until ctest's timeout.
  struct pollfd p = {ready[0], POLLIN, 0};
  if (poll(&p, 1, 60 * 1000) > 0) {
    do {
      n = read(ready[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
  } else {
    kill(pid, SIGKILL);
    ADD_FAILURE() << "timed out after 60 s waiting for the mount namespace "
                     "helper to start";
  }
  close(ready[0]);
  if (n != static_cast<ssize_t>(sizeof err) || err != 0) {
    error_ = std::string("cannot make a private mount namespace: ") +
             strerror(n == static_cast<ssize_t>(sizeof err) ? err : EIO);
    close(release[1]);
    wait_child(pid, 60, "the mount namespace helper");
    return;
  }
  pid_ = pid;
  release_fd_ = release[1];
}

MountNamespace::~MountNamespace() {
  if (pid_ <= 0) return;
  // Must come before the wait: end of file on this pipe is what makes the helper exit.
  close(release_fd_);
  wait_child(pid_, 60, "the mount namespace helper to leave");
}

// Moves the calling process itself, for good, so run and run_command call it only in a forked
// child. On failure errno is kept across close for the caller to report.
bool MountNamespace::enter() const {
  std::string ns = "/proc/" + std::to_string(pid_) + "/ns/mnt";
  int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // setns refuses a mount namespace (EINVAL) to a process whose file-system
  // context is shared with a thread, as it is under a user-mode emulator,
  // whose own threads share it; a private copy is taken first.
  if (unshare(CLONE_FS) < 0) {
    int err = errno;
    close(fd);
    errno = err;
    return false;
  }
  int rc = setns(fd, CLONE_NEWNS);
  int err = errno;
  close(fd);
  errno = err;
  return rc == 0;
}

int MountNamespace::run(const std::function<int()>& fn,
                        int timeout_seconds) const {
  if (!ok()) return -1;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  // Only the low eight bits of fn's result survive: -1 arrives as 255, and 256 would look like 0.
  // 127 also stands for a namespace that could not be entered. _exit drops whatever fn left in
  // stdio buffers.
  if (pid == 0) _exit(enter() ? fn() : 127);
  int status =
      wait_child(pid, timeout_seconds, "a child in the mount namespace");
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int MountNamespace::run_command(const std::vector<std::string>& argv,
                                std::string* output,
                                int timeout_seconds) const {
  if (!ok() || argv.empty()) return -1;
  int out[2];
  if (pipe2(out, O_CLOEXEC) < 0) return -1;
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  if (pid == 0) {
    // The copies on 1 and 2 lack the close-on-exec flag and survive the exec, while the pipe's own
    // descriptors close there.
    dup2(out[1], 1);
    dup2(out[1], 2);
    if (!enter()) _exit(127);
    // The search through PATH happens after entering, so it sees the namespace's mounts.
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string what;
  for (const std::string& a : argv) what += (what.empty() ? "" : " ") + a;
  std::string ignored;
  int status =
      collect(pid, out[0], output ? output : &ignored, timeout_seconds, what);
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Names a file inside the namespace for a process outside it: with helper 1234, "/etc/x" becomes
// "/proc/1234/root/etc/x". The path must be absolute, and the name works only while the helper
// lives.
std::string MountNamespace::outside(const std::string& path) const {
  return "/proc/" + std::to_string(pid_) + "/root" + path;
}

}  // namespace testutil
