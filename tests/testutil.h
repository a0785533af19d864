/* SPDX-License-Identifier: GPL-3.0-or-later */
// Helpers shared by the test binaries: forked children with captured
// output, and temporary directories removed at the end of a test.
#ifndef MANUTIL_TESTS_TESTUTIL_H
#define MANUTIL_TESTS_TESTUTIL_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testutil {

// What a forked child did: its wait status and everything it wrote.
struct ChildResult {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error

  bool exited() const;
  int exit_code() const;  // -1 unless exited()
  bool signaled() const;
  int term_signal() const;       // 0 unless signaled()
  std::string describe() const;  // for failure messages
};

enum class ChildEnd {
  exit,        // after the body returns: std::exit(0), atexit handlers run
  quick_exit,  // after the body returns: _exit(0), nothing else runs
};

// Every wait of these helpers has a deadline: when it passes, the child is
// killed with SIGKILL and the test fails with "timed out after N s waiting
// for WHAT", so that a hang names its cause instead of running into ctest's
// timeout.

// Run body in a forked child whose standard output and error go to files that
// the parent reads back, with standard input from /dev/null.  Waits for the
// child, killing it with SIGKILL after timeout_seconds.
ChildResult run_in_child(const std::function<void()>& body,
                         ChildEnd end = ChildEnd::exit,
                         int timeout_seconds = 60);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "manutil-test");
  // A directory under parent instead of $TMPDIR.
  TempDir(const std::string& parent, const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Write data to path, replacing it; fails the current test on error.
void write_file(const std::string& path, const std::string& data);
// The whole content of path; fails the current test on error.
std::string read_file(const std::string& path);

// What "/bin/sh -c script" writes on its standard output, and its wait
// status (-1 when the shell could not be started).  Made of plain system
// calls only, so that a confined child can use it too.
struct ShellResult {
  std::string out;
  int status = -1;
};
ShellResult run_shell(const std::string& script, int timeout_seconds = 60);

// Read fd (when it is not -1) to its end or its first error (a terminal's
// EIO once the other side is closed), appending to *out when out is given,
// and close it; reap the child pid; for timeout_seconds at most.  Returns
// the wait status, or -1 on the deadline (pid is then killed) or an error;
// the test then fails, naming what.
int collect(pid_t pid, int fd, std::string* out, int timeout_seconds,
            const std::string& what);

// Reap the child pid, killing it after timeout_seconds; its wait status, or
// -1 on the deadline or an error (the test then fails, naming what).
int wait_child(pid_t pid, int timeout_seconds, const std::string& what);

// Check done() every 0.1 ms until it is true; false after timeout_seconds,
// when the test fails naming what it waited for.
bool wait_until(const std::function<bool()>& done, int timeout_seconds,
                const std::string& what);

// Number of open file descriptors of this process.
int count_open_fds();

// How to start program, a program of this build, with argv (argv[0]
// included): program itself with argv, or, in a cross build whose tests
// run under an emulator, the emulator told to run program with that argv.
struct TargetCommand {
  std::string file;               // the file to execute
  std::vector<std::string> argv;  // its argv, argv[0] included
};
TargetCommand target_command(const std::string& program,
                             const std::vector<std::string>& argv);

// execv of target_command(program, argv).  Returns only when that fails,
// with errno set.
void exec_target(const std::string& program,
                 const std::vector<std::string>& argv);

// Standard error of a program started with exec_target, less the line
// that a user-mode emulator adds when the program dies by a signal
// ("qemu: uncaught target signal 6 (Aborted) - core dumped").
std::string target_stderr(const std::string& err);

// A private mount namespace, kept alive by a helper process, for tests that
// mount file systems (tmpfs, loop-mounted images, read-only binds).  Nothing
// mounted in it is seen outside it, and all of it goes away with the object,
// also when a test fails half-way.  Needs root (CAP_SYS_ADMIN).
class MountNamespace {
 public:
  MountNamespace();
  ~MountNamespace();
  MountNamespace(const MountNamespace&) = delete;
  MountNamespace& operator=(const MountNamespace&) = delete;

  // False, with the reason in error(), when the namespace could not be made.
  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }

  // Move the calling process into the namespace: for forked children only.
  // Returns false with errno set on failure.
  bool enter() const;
  // Run fn in a forked child inside the namespace and return its result as
  // the child's exit status (-1 when the child could not be run).
  int run(const std::function<int()>& fn, int timeout_seconds = 60) const;
  // Run a command (argv[0] looked up on PATH) inside the namespace, with its
  // output appended to *output when given; returns its exit status.
  int run_command(const std::vector<std::string>& argv,
                  std::string* output = nullptr,
                  int timeout_seconds = 60) const;
  // The name under which this process reaches path inside the namespace.
  std::string outside(const std::string& path) const;

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;  // closing it lets the helper process end
  std::string error_;
};

}  // namespace testutil

#endif  // MANUTIL_TESTS_TESTUTIL_H
