// SPDX-License-Identifier: GPL-3.0-or-later
// Say what the running kernel offers the sandbox, and what the library does
// when it loads there: the kernel's release, its Landlock ABI, whether it
// has the x32 system-call ABI, and the library's own debug lines from a load
// in a process of one thread and in one of two.  Each load runs in a forked
// child, so the probe itself stays unconfined.
//
// The lines are for people reading a test log on a kernel other than the
// developer's: the tests check the behaviour, this names the path.
// Exits 0 when both loads ended with status 0, 1 otherwise.

#include <errno.h>
#include <manutil/debug.h>
#include <manutil/sandbox.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif

namespace {

// The flag LANDLOCK_CREATE_RULESET_VERSION: Debian 12's headers know it,
// older ones do not.
constexpr unsigned kLandlockVersion = 1;

void print_landlock() {
  long abi =
      syscall(__NR_landlock_create_ruleset, nullptr, 0, kLandlockVersion);
  if (abi >= 1)
    printf("Landlock ABI: %ld\n", abi);
  else
    printf("Landlock ABI: none (%s)\n", strerror(errno));
}

void print_x32() {
#if defined(__x86_64__)
  // An x32 call is the x86-64 number with bit 30 set; a kernel that has
  // the ABI switched off answers ENOSYS.
  long pid = syscall(0x40000000L | __NR_getpid);
  if (pid == getpid())
    printf("x32 system calls: yes\n");
  else
    printf("x32 system calls: no (%s)\n", strerror(errno));
#else
  printf("x32 system calls: not on this architecture\n");
#endif
}

void* wait_forever(void* arg) {
  char byte;
  // Ends when the process does: the write end is never written.
  while (read(*static_cast<int*>(arg), &byte, 1) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// Load the strict filter in a child with debug output on; print its debug
// lines indented under title, then its end.  True when it exited with 0.
bool probe_load(const char* title, bool second_thread) {
  printf("%s:\n", title);
  fflush(stdout);
  int out[2];
  if (pipe(out) != 0) {
    printf("  (pipe: %s)\n", strerror(errno));
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    printf("  (fork: %s)\n", strerror(errno));
    return false;
  }
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], STDERR_FILENO);
    close(out[1]);
    int idle[2];
    pthread_t thread;
    if (second_thread &&
        (pipe(idle) != 0 ||
         pthread_create(&thread, nullptr, wait_forever, &idle[0]) != 0)) {
      fprintf(stderr, "(cannot start a second thread)\n");
      _exit(3);
    }
    struct sandbox* box = sandbox_init();
    debug_level = true;
    sandbox_load(box);
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0 ||
         (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    printf("  | %.*s\n", static_cast<int>(end - start), text.data() + start);
    start = end + 1;
  }
  if (WIFEXITED(status))
    printf("  exit status %d\n", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    printf("  killed by signal %d (%s)\n", WTERMSIG(status),
           strsignal(WTERMSIG(status)));
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  struct utsname u;
  if (uname(&u) == 0)
    printf("kernel: %s %s\n", u.release, u.machine);
  print_landlock();
  print_x32();
  bool ok = probe_load("load, one thread", false);
  ok = probe_load("load, two threads", true) && ok;
  fflush(stdout);
  return ok ? 0 : 1;
}
