#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace testutil {

bool ChildResult::exited() const { return WIFEXITED(status); }
int ChildResult::exit_code() const {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
bool ChildResult::signaled() const { return WIFSIGNALED(status); }
int ChildResult::term_signal() const {
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}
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

int make_capture_file() {
  const char* tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") +
                      "/manutil-capture-XXXXXX";
  int fd = mkstemp(templ.data());
  if (fd >= 0) unlink(templ.c_str());
  return fd;
}

std::string slurp(int fd) {
  std::string data;
  char buf[4096];
  lseek(fd, 0, SEEK_SET);
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

}  // namespace

ChildResult run_in_child(const std::function<void()>& body, ChildEnd end,
                         int timeout_seconds) {
  ChildResult result;
  int out_fd = make_capture_file();
  int err_fd = make_capture_file();
  if (out_fd < 0 || err_fd < 0) {
    ADD_FAILURE() << "cannot create capture files";
    result.status = -1;
    return result;
  }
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
    if (end == ChildEnd::quick_exit) {
      fflush(stdout);
      fflush(stderr);
      _exit(0);
    }
    std::exit(0);
  }
  int status = 0;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid failed";
      break;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec > timeout_seconds) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "child timed out after " << timeout_seconds << " s";
      break;
    }
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
  }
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
    if (it->is_directory(ec) && !it->is_symlink(ec))
      chmod(it->path().c_str(), 0700);
  }
  chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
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

int count_open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace testutil
