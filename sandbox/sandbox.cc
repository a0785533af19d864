// SPDX-License-Identifier: GPL-3.0-or-later
// The sandbox's filters, built from one table, and their loading.
#include <config.h>
#include <dirent.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <manutil/debug.h>
#include <manutil/sandbox.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <type_traits>

#include "rules.h"
#include "xalloc.h"

// xstrndup.h declares its function without C++ guards.
extern "C" {
#include "xstrndup.h"
}

#ifndef MANUTIL_PRELOAD_LIST
#error "MANUTIL_PRELOAD_LIST must name the system preload list"
#endif
#ifndef MANUTIL_PRELOAD_SOCKETS
#error "MANUTIL_PRELOAD_SOCKETS must list the preload daemons' sockets"
#endif

#ifdef MANUTIL_SANDBOX_GENERATOR
// The build-time generator (bpfgen.cc) makes the programs that apply when
// no probe finds a preload library: it reads no list.
#undef MANUTIL_PRELOAD_LIST
#define MANUTIL_PRELOAD_LIST ""
#define MANUTIL_BUILT_PROGRAMS 0
#else
// kBuiltStrict, kBuiltPermissive and kBuiltTerminal, made from this file's
// table by bpfgen.cc at build time; MANUTIL_BUILT_PROGRAMS is 0 where the
// build could not run it (a cross build without an emulator).
#include "sandbox_programs.h"
#endif

namespace sandbox_rules {

namespace {

constexpr int kFatal = 2;

// A file may be created, or have its mode changed, only without set-id and
// execute bits (06111).
constexpr scmp_datum_t kForbiddenModeBits =
    S_ISUID | S_ISGID | S_IXUSR | S_IXGRP | S_IXOTH;

// The strict filter opens only for reading.  O_CREAT and O_TRUNC are refused
// as well as the writing access modes: Linux honours both with O_RDONLY, so
// without them a read-only open could still create or empty a file.
constexpr scmp_datum_t kStrictOpenMask = O_ACCMODE | O_CREAT | O_TRUNC;

// O_TMPFILE contains O_DIRECTORY; only its other bit marks an unnamed new
// file, so that directories still open under the permissive filter.
constexpr scmp_datum_t kCreatingOpen = O_CREAT | (O_TMPFILE & ~O_DIRECTORY);

// Every namespace that clone(2) can make (CLONE_NEWTIME shares its bit with
// the exit signal there and is made only by clone3 and unshare).  The kernel
// reads the low 32 bits of the flags, where all of them are.
constexpr scmp_datum_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP |
                                         CLONE_NEWUTS | CLONE_NEWIPC |
                                         CLONE_NEWUSER | CLONE_NEWPID |
                                         CLONE_NEWNET;

constexpr scmp_arg_cmp eq(unsigned arg, scmp_datum_t value) {
  return {arg, SCMP_CMP_EQ, value, 0};
}

constexpr scmp_arg_cmp masked(unsigned arg, scmp_datum_t mask,
                              scmp_datum_t value) {
  return {arg, SCMP_CMP_MASKED_EQ, mask, value};
}

// An int or unsigned int argument, of which the kernel reads only the low
// 32 bits whatever the rest of the register holds: compared there alone.
constexpr scmp_datum_t kLow32 = 0xffffffff;
constexpr scmp_arg_cmp low32(unsigned arg, scmp_datum_t mask,
                             scmp_datum_t value) {
  return masked(arg, mask & kLow32, value & mask & kLow32);
}

constexpr Rule any(const char *name, Mode mode = Mode::both) {
  return {name, mode, Exception::none, 0, {}};
}

constexpr Rule when(const char *name, Mode mode, scmp_arg_cmp a) {
  return {name, mode, Exception::none, 1, {a, {}}};
}

constexpr Rule when(const char *name, Mode mode, scmp_arg_cmp a,
                    scmp_arg_cmp b) {
  return {name, mode, Exception::none, 2, {a, b}};
}

// The fcntl commands of the strict filter, as (mask, value) pairs on the
// low 32 bits of the command: the ones that act on the descriptor or only
// look.  Left out are the locks (F_SETLK, F_SETLKW, F_OFD_SETLK,
// F_OFD_SETLKW, and i386's F_SETLK64 and F_SETLKW64), by which a reader
// could make an outside writer's lock fail or wait; leases (F_SETLEASE),
// which hold an outside open(2) until the lease breaks; directory
// notifications (F_NOTIFY); and the calls that change a file for everyone
// who has it open (F_ADD_SEALS, the write-life hints).
constexpr scmp_datum_t kFcntlOne = kLow32, kFcntlPair = kLow32 & ~1ull,
                       kFcntlFour = kLow32 & ~3ull;
#define MANUTIL_STRICT_FCNTL(name)                                         \
  /* F_DUPFD, F_GETFD, F_SETFD, F_GETFL */                                 \
  when(name, kStrict, low32(1, kFcntlFour, F_DUPFD)),                      \
      /* F_SETFL, F_GETLK */                                               \
      when(name, kStrict, low32(1, kFcntlPair, F_SETFL)),                  \
      /* F_SETOWN, F_GETOWN, F_SETSIG, F_GETSIG */                         \
      when(name, kStrict, low32(1, kFcntlFour, F_SETOWN)),                 \
      /* i386's F_GETLK64 (x86-64 and arm64 have no command 12) */         \
      when(name, kStrict, low32(1, kFcntlOne, 12)),                        \
      when(name, kStrict, low32(1, kFcntlOne, F_SETOWN_EX)),               \
      /* F_GETOWN_EX, F_GETOWNER_UIDS */                                   \
      when(name, kStrict, low32(1, kFcntlPair, F_GETOWN_EX)),              \
      when(name, kStrict, low32(1, kFcntlOne, F_OFD_GETLK)),               \
      when(name, kStrict, low32(1, kFcntlOne, F_GETLEASE)),                \
      /* F_DUPFD_CLOEXEC, F_SETPIPE_SZ */                                  \
      when(name, kStrict, low32(1, kFcntlPair, F_DUPFD_CLOEXEC)),          \
      when(name, kStrict, low32(1, kFcntlOne, F_GETPIPE_SZ)),              \
      when(name, kStrict, low32(1, kFcntlOne, F_GET_SEALS))
static_assert(F_DUPFD == 0 && F_GETFL == 3 && F_SETFL == 4 && F_GETLK == 5 &&
                  F_SETOWN == 8 && F_GETSIG == 11 && F_GETOWN_EX == 16 &&
                  F_SETPIPE_SZ == F_DUPFD_CLOEXEC + 1,
              "the fcntl commands are grouped by their numbers");

constexpr Rule only_with(Exception exception, Rule rule) {
  rule.exception = exception;
  return rule;
}

constexpr Mode kStrict = Mode::strict;
constexpr Mode kPermissive = Mode::permissive;
constexpr Mode kBoth = Mode::both;
constexpr Exception kSocket = Exception::socket;
constexpr Exception kMessageQueue = Exception::message_queue;

// Both filters' rules in the order in which they are added.  A call that no
// rule admits fails with ENOSYS rather than killing the process, so that
// libraries fall back from newer system calls to older ones.
//
// Without the preload exceptions the strict filter asks for 167 rules on
// 166 names and the permissive one for 192 rules on 188 names; umask and
// close_range, which any program may need, are on both lists and count
// once in each.  The sockets add 6 rules, the message queues 2 more.
constexpr Rule kAllowList[] = {
    // Process, identity, time and thread basics.
    any("clock_getres"),
    any("clock_gettime"),
    any("clock_gettime64"),
    any("clock_nanosleep"),
    // The process's own timers: alarm(2), interval timers, POSIX timers and
    // timer descriptors signal or wake only the process that set them, so
    // that timeout(1) can enforce its limit.
    any("alarm"),
    any("execve"),
    any("exit"),
    any("exit_group"),
    // Private futexes are keyed by this process's address space and
    // cannot reach another process.  A shared one (a word in a file or
    // segment mapped by others) may only be waited on: waking or requeueing
    // it would wake or strand an outside waiter.  The C library waits on
    // shared words itself (pthread_join waits for the kernel's wake on
    // the thread's exit) and otherwise uses shared futexes only for
    // process-shared mutexes, condition variables, barriers and named
    // semaphores, whose waking here fails.
    when("futex", kBoth, low32(1, FUTEX_PRIVATE_FLAG, FUTEX_PRIVATE_FLAG)),
    when("futex", kBoth,
         low32(1, ~static_cast<scmp_datum_t>(FUTEX_CLOCK_REALTIME),
               FUTEX_WAIT)),
    when("futex", kBoth,
         low32(1, ~static_cast<scmp_datum_t>(FUTEX_CLOCK_REALTIME),
               FUTEX_WAIT_BITSET)),
    any("get_robust_list"),
    any("get_thread_area"),
    any("getegid"),
    any("getegid32"),
    any("geteuid"),
    any("geteuid32"),
    any("getgid"),
    any("getgid32"),
    any("getgroups"),
    any("getgroups32"),
    any("getitimer"),
    any("getpgid"),
    any("getpgrp"),
    any("getpid"),
    any("getppid"),
    any("getresgid"),
    any("getresgid32"),
    any("getresuid"),
    any("getresuid32"),
    any("getrlimit"),
    any("getsid"),
    any("gettid"),
    any("gettimeofday"),
    any("getuid"),
    any("getuid32"),
    any("membarrier"),
    any("nanosleep"),
    any("pause"),
    // The C library's getrlimit and setrlimit pass pid 0, the caller; with
    // another pid a process could lower a victim's limits until the kernel
    // kills it.
    when("prlimit64", kBoth, eq(0, 0)),
    any("restart_syscall"),
    any("rseq"),
    any("rt_sigreturn"),
    any("sched_yield"),
    any("set_robust_list"),
    any("set_thread_area"),
    any("set_tid_address"),
    any("set_tls"),
    any("setitimer"),
    any("sigreturn"),
    any("time"),
    // A timer's signal goes to this process or one of its threads (the
    // kernel refuses SIGEV_THREAD_ID naming a thread of another process).
    // Its clock may be a static one or this process's or thread's own CPU
    // clock (pid 0 in the clock's encoding, as the C library passes it),
    // not another process's.
    when("timer_create", kBoth, low32(0, ~15ull, 0)),
    when("timer_create", kBoth, low32(0, ~7ull, ~7ull)),
    any("timer_delete"),
    any("timer_getoverrun"),
    any("timer_gettime"),
    any("timer_gettime64"),
    any("timer_settime"),
    any("timer_settime64"),
    any("timerfd_create"),
    any("timerfd_gettime"),
    any("timerfd_gettime64"),
    any("timerfd_settime"),
    any("timerfd_settime64"),
    any("ugetrlimit"),

    // File-descriptor input and output.
    any("_llseek"),
    any("close"),
    // closefrom(3) and posix_spawn close descriptors with it.
    any("close_range"),
    any("dup"),
    any("dup2"),
    any("dup3"),
    any("lseek"),
    any("pread64"),
    any("preadv"),
    any("preadv2"),
    any("pwrite64"),
    any("pwritev"),
    any("pwritev2"),
    any("read"),
    any("readv"),
    any("write"),
    any("writev"),

    // File-system access.
    any("access"),
    any("chdir"),
    when("chmod", kPermissive, masked(1, kForbiddenModeBits, 0)),
    when("creat", kPermissive, masked(1, kForbiddenModeBits, 0)),
    any("faccessat"),
    any("fallocate"),
    any("fchdir"),
    when("fchmod", kPermissive, masked(1, kForbiddenModeBits, 0)),
    when("fchmodat", kPermissive, masked(2, kForbiddenModeBits, 0)),
    // A file-writing helper gives its output its input's owner and group
    // (xz, lzip), by descriptor: only files the process holds open, and
    // the kernel still decides to whom it may give one.  chown, lchown and
    // fchownat, which name any file by its path, stay off.
    any("fchown", kPermissive),
    any("fchown32", kPermissive),
    any("fcntl", kPermissive),
    any("fcntl64", kPermissive),
    MANUTIL_STRICT_FCNTL("fcntl"),
    MANUTIL_STRICT_FCNTL("fcntl64"),
    // Whole-file locks on files the process opened itself, as the index
    // writer takes on its lock file.
    any("flock", kPermissive),
    any("fstat"),
    any("fstat64"),
    any("fstatat64"),
    any("fstatfs"),
    any("fstatfs64"),
    any("ftruncate"),
    any("ftruncate64"),
    any("futimesat", kPermissive),
    any("getcwd"),
    any("getdents"),
    any("getdents64"),
    any("link", kPermissive),
    any("linkat", kPermissive),
    any("lstat"),
    any("lstat64"),
    any("mkdir", kPermissive),
    any("mkdirat", kPermissive),
    any("mmap"),
    any("mmap2"),
    any("munmap"),
    any("newfstatat"),
    any("oldfstat"),
    any("oldlstat"),
    any("oldstat"),
    when("open", kPermissive, masked(1, O_CREAT, O_CREAT),
         masked(2, kForbiddenModeBits, 0)),
    when("openat", kPermissive, masked(2, O_CREAT, O_CREAT),
         masked(3, kForbiddenModeBits, 0)),
    when("open", kPermissive, masked(1, O_TMPFILE, O_TMPFILE),
         masked(2, kForbiddenModeBits, 0)),
    when("openat", kPermissive, masked(2, O_TMPFILE, O_TMPFILE),
         masked(3, kForbiddenModeBits, 0)),
    when("open", kPermissive, masked(1, kCreatingOpen, 0)),
    when("openat", kPermissive, masked(2, kCreatingOpen, 0)),
    when("open", kStrict, masked(1, kStrictOpenMask, O_RDONLY)),
    when("openat", kStrict, masked(2, kStrictOpenMask, O_RDONLY)),
    any("readlink"),
    any("readlinkat"),
    any("rename", kPermissive),
    any("renameat", kPermissive),
    any("renameat2", kPermissive),
    any("rmdir", kPermissive),
    any("stat"),
    any("stat64"),
    any("statfs"),
    any("statfs64"),
    any("statx"),
    any("symlink", kPermissive),
    any("symlinkat", kPermissive),
    any("truncate", kPermissive),
    any("truncateat", kPermissive),
    // Without it a process cannot keep its new files private.
    any("umask"),
    any("unlink", kPermissive),
    any("unlinkat", kPermissive),
    any("utime", kPermissive),
    any("utimensat", kPermissive),
    any("utimes", kPermissive),

    // Waiting for input and events.
    any("_newselect"),
    any("epoll_create"),
    any("epoll_create1"),
    any("epoll_ctl"),
    any("epoll_ctl_old"),
    any("epoll_pwait"),
    any("epoll_wait"),
    any("epoll_wait_old"),
    any("eventfd"),
    any("eventfd2"),
    any("poll"),
    any("ppoll"),
    any("pselect6"),
    any("select"),

    // Pipes.
    any("pipe"),
    any("pipe2"),

    // Processes.
    any("arch_prctl"),
    any("capget"),
    // New threads and processes, but no namespaces: a user namespace is the
    // usual first step towards the kernel's less guarded interfaces.  The
    // flags come first on every ABI covered here (x86-64, i386, x32, arm64).
    // clone3 stays off the list: its flags are in memory, out of a filter's
    // sight, and ENOSYS makes the C library fall back on clone.
    when("clone", kBoth, masked(0, kNamespaceFlags, 0)),
    any("execveat"),
    any("fork"),
    any("getrusage"),
    any("prctl"),
    any("vfork"),
    any("wait4"),
    any("waitid"),
    any("waitpid"),

    // Signal handling.
    any("rt_sigaction"),
    any("rt_sigpending"),
    any("rt_sigprocmask"),
    any("rt_sigsuspend"),
    any("rt_sigtimedwait"),
    any("sigaction"),
    any("sigaltstack"),
    any("signal"),
    any("signalfd"),
    any("signalfd4"),
    any("sigpending"),
    any("sigprocmask"),
    any("sigsuspend"),

    // Flushing data to storage.
    any("fdatasync"),
    any("fsync"),
    any("msync"),
    any("sync"),
    any("sync_file_range"),
    any("syncfs"),

    // Memory, randomness, device control and system information.
    any("brk"),
    any("fadvise64"),
    any("fadvise64_64"),
    any("getrandom"),
    when("ioctl", kStrict, eq(1, TCGETS)),
    when("ioctl", kStrict, eq(1, TIOCGWINSZ)),
    any("ioctl", kPermissive),
    any("madvise"),
    any("mprotect"),
    any("mremap"),
    any("sched_getaffinity"),
    any("sysinfo"),
    any("uname"),

    // ARM variants.
    any("arm_fadvise64_64"),
    any("arm_sync_file_range"),
    any("sync_file_range2"),

    // Sending signals.
    any("kill"),
    any("tgkill"),

    // System V shared memory, attached read-only.
    when("shmat", kBoth, eq(2, SHM_RDONLY)),
    when("shmctl", kBoth, eq(1, IPC_STAT)),
    any("shmdt"),
    // Existing segments only: a created one would outlive the process, and
    // removing it is refused.
    when("shmget", kBoth, masked(2, IPC_CREAT, 0)),

    // Known preload libraries talk to a local daemon over a Unix socket.
    only_with(kSocket, any("connect")),
    only_with(kSocket, any("recvmsg")),
    only_with(kSocket, any("sendmsg")),
    only_with(kSocket, any("sendto")),
    only_with(kSocket, any("setsockopt")),
    only_with(kSocket, when("socket", kBoth, eq(0, AF_UNIX))),

    // Two of them also post to an existing message queue.
    only_with(kMessageQueue, when("msgget", kBoth, eq(1, 0))),
    only_with(kMessageQueue, any("msgsnd")),
};

// The system preload list's contents, read on the first probe that needs
// them and kept for the life of the process; an empty string when the list
// is missing, empty or unreadable.
char *ld_preload_file;

// Set once the kernel has refused a filter as something it cannot load.
bool seccomp_filter_unavailable;

char *read_preload_list() {
  int fd = open(MANUTIL_PRELOAD_LIST, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return xstrdup("");
  char *contents = nullptr;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    size_t size = static_cast<size_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      contents = xstrndup(static_cast<const char *>(map), size);
      munmap(map, size);
    }
  }
  close(fd);
  return contents ? contents : xstrdup("");
}

// The error number to report after a libseccomp call that returned rc < 0
// with errno cleared beforehand.  The library returns its own errors as
// negative numbers and leaves errno alone, so a value left by some earlier
// call must not be reported in their place.
int failure_errno(int rc) { return errno != 0 ? errno : -rc; }

void check_rule_added(int rc) {
  if (rc < 0) error(kFatal, failure_errno(rc), "can't add seccomp rule");
}

// The filters are binary trees of system-call numbers: the kernel's cost
// of attaching a filter (translating and compiling it, and working out
// which calls it always admits) grows with its length and with the depth
// at which each call is decided, and a tree decides every call within a
// few comparisons where a list takes up to one per rule.
void as_tree(scmp_filter_ctx ctx) {
  seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
}

// Whether name is a real system call of some architecture of ctx.  A rule
// for a name that none of them has (i386's getuid32 or fcntl64 in an
// x86-64 filter) ends up in no program, but the library still works out
// its number for each architecture, which is most of the cost of adding a
// rule: such rules are left out.
bool names_a_call_of(scmp_filter_ctx ctx, const char *name) {
  const uint32_t arches[] = {seccomp_arch_native(), SCMP_ARCH_X86_64,
                             SCMP_ARCH_X32, SCMP_ARCH_X86};
  for (uint32_t arch : arches)
    if (seccomp_arch_exist(ctx, arch) == 0 &&
        seccomp_syscall_resolve_name_arch(arch, name) >= 0)
      return true;
  return false;
}

// Where a multiplexer passes an argument that the kernel reads from memory,
// out of a filter's sight.
constexpr signed char kInMemory = -1;

// An i386 process reaches System V IPC and the socket calls also through
// the multiplexers ipc(2) and socketcall(2), which take the call's number
// in argument 0 and its arguments elsewhere than the direct call does.
struct I386Multiplexed {
  const char *name;
  const char *via;  // the multiplexer's name
  unsigned call;
  // For each argument of the direct call, its position among the
  // multiplexer's arguments, or kInMemory.
  signed char where[6];
};

constexpr signed char M = kInMemory;
constexpr const char *kIpc = "ipc";
constexpr const char *kSocketcall = "socketcall";

// ipc(2) is ipc(call, first, second, third, ptr, fifth); socketcall(2)
// passes a pointer to all the arguments.  The positions follow the
// kernel's dispatch for version 0 (the high half of the call number).
constexpr I386Multiplexed kI386Multiplexed[] = {
    {"semop", kIpc, 1, {1, 4, 2, M, M, M}},
    {"semget", kIpc, 2, {1, 2, 3, M, M, M}},
    {"semctl", kIpc, 3, {1, 2, 3, M, M, M}},
    {"semtimedop", kIpc, 4, {1, 4, 2, 5, M, M}},
    {"msgsnd", kIpc, 11, {1, 4, 2, 3, M, M}},
    {"msgrcv", kIpc, 12, {1, M, 2, M, 3, M}},
    {"msgget", kIpc, 13, {1, 2, M, M, M, M}},
    {"msgctl", kIpc, 14, {1, 2, 4, M, M, M}},
    {"shmat", kIpc, 21, {1, 4, 2, M, M, M}},
    {"shmdt", kIpc, 22, {4, M, M, M, M, M}},
    {"shmget", kIpc, 23, {1, 2, 3, M, M, M}},
    {"shmctl", kIpc, 24, {1, 2, 4, M, M, M}},
    {"socket", kSocketcall, 1, {M, M, M, M, M, M}},
    {"bind", kSocketcall, 2, {M, M, M, M, M, M}},
    {"connect", kSocketcall, 3, {M, M, M, M, M, M}},
    {"listen", kSocketcall, 4, {M, M, M, M, M, M}},
    {"accept", kSocketcall, 5, {M, M, M, M, M, M}},
    {"getsockname", kSocketcall, 6, {M, M, M, M, M, M}},
    {"getpeername", kSocketcall, 7, {M, M, M, M, M, M}},
    {"socketpair", kSocketcall, 8, {M, M, M, M, M, M}},
    {"send", kSocketcall, 9, {M, M, M, M, M, M}},
    {"recv", kSocketcall, 10, {M, M, M, M, M, M}},
    {"sendto", kSocketcall, 11, {M, M, M, M, M, M}},
    {"recvfrom", kSocketcall, 12, {M, M, M, M, M, M}},
    {"shutdown", kSocketcall, 13, {M, M, M, M, M, M}},
    {"setsockopt", kSocketcall, 14, {M, M, M, M, M, M}},
    {"getsockopt", kSocketcall, 15, {M, M, M, M, M, M}},
    {"sendmsg", kSocketcall, 16, {M, M, M, M, M, M}},
    {"recvmsg", kSocketcall, 17, {M, M, M, M, M, M}},
    {"accept4", kSocketcall, 18, {M, M, M, M, M, M}},
    {"recvmmsg", kSocketcall, 19, {M, M, M, M, M, M}},
    {"sendmmsg", kSocketcall, 20, {M, M, M, M, M, M}},
};

const I386Multiplexed *i386_multiplexed(const char *name) {
  for (const I386Multiplexed &m : kI386Multiplexed)
    if (strcmp(m.name, name) == 0) return &m;
  return nullptr;
}

// A context for the i386 ABI alone.  libseccomp takes per-architecture
// rules only in a context of one architecture; the result is merged into
// the filter once all rules are in.
scmp_filter_ctx new_i386_context() {
  scmp_filter_ctx i386 = seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
  if (!i386) error(kFatal, errno, "can't initialise seccomp filter");
  as_tree(i386);
  if (seccomp_arch_native() != SCMP_ARCH_X86) {
    seccomp_arch_remove(i386, SCMP_ARCH_NATIVE);
    seccomp_arch_add(i386, SCMP_ARCH_X86);
  }
  return i386;
}

// The other x86 ABIs reach the same kernel from the same process, so a
// filter that left them out would leave a way around it.  Adds every x86
// ABI but the native one to ctx; false off the x86 family.  The terminal
// filter takes them all into one context, since its one rule needs no
// multiplexer handling.
bool add_all_other_x86_abis(scmp_filter_ctx ctx) {
  constexpr uint32_t kX86[] = {SCMP_ARCH_X86_64, SCMP_ARCH_X86, SCMP_ARCH_X32};
  uint32_t native = seccomp_arch_native();
  if (std::find(std::begin(kX86), std::end(kX86), native) == std::end(kX86))
    return false;
  for (uint32_t arch : kX86)
    if (arch != native) seccomp_arch_add(ctx, arch);
  return true;
}

// As add_all_other_x86_abis, but i386 gets a context of its own (see
// add_i386_rule), also when it is the native ABI.  Returns the i386
// context, or null off the x86 family.
scmp_filter_ctx add_other_x86_abis(scmp_filter_ctx ctx) {
  if (!add_all_other_x86_abis(ctx)) return nullptr;
  seccomp_arch_remove(ctx, SCMP_ARCH_X86);
  return new_i386_context();
}

// Add rule (number as looked up for the native architecture) to the i386
// context so that it means there what it means natively.
//
// For a call that i386 also reaches through a multiplexer, libseccomp turns
// any rule into one on the direct call and one on the multiplexer, and
// keeps the direct call's argument positions in both (overwriting argument
// 0 with the multiplexer's call number).  That is right for a rule without
// conditions, and for one whose arguments the multiplexer passes in the
// same positions.  For any other conditional rule the library offers no
// rule on the direct call alone, so the direct i386 call is refused; the
// multiplexed one gets an exact rule with the arguments where the kernel
// takes them, or is refused too where it reads one from memory, as
// socketcall(2) does.  Refusing fails closed: the call ends with ENOSYS.
void add_i386_rule(scmp_filter_ctx i386, int number, const Rule &rule) {
  // As in names_a_call_of: a call i386 has neither directly nor through a
  // multiplexer is left out.
  if (seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86, rule.name) < 0 &&
      !i386_multiplexed(rule.name))
    return;
  const I386Multiplexed *mux =
      rule.count ? i386_multiplexed(rule.name) : nullptr;
  bool in_place = true;
  if (mux)
    for (unsigned i = 0; i < rule.count; ++i)
      in_place = in_place && mux->where[rule.cmp[i].arg] ==
                                 static_cast<signed char>(rule.cmp[i].arg);
  errno = 0;
  if (in_place) {
    check_rule_added(seccomp_rule_add_array(i386, SCMP_ACT_ALLOW, number,
                                            rule.count, rule.cmp));
    return;
  }
  // Room for the call number and every comparison of the rule.
  constexpr size_t kRoom = 1 + std::extent_v<decltype(Rule::cmp)>;
  scmp_arg_cmp cmp[kRoom] = {eq(0, mux->call)};
  for (unsigned i = 0; i < rule.count; ++i) {
    signed char where = mux->where[rule.cmp[i].arg];
    if (where == kInMemory) return;
    cmp[1 + i] = rule.cmp[i];
    cmp[1 + i].arg = static_cast<unsigned>(where);
  }
  int multiplexer =
      seccomp_syscall_resolve_name_arch(SCMP_ARCH_NATIVE, mux->via);
  check_rule_added(seccomp_rule_add_exact_array(
      i386, SCMP_ACT_ALLOW, multiplexer, 1 + rule.count, cmp));
}

// A load confines every thread or fails: a thread left out could do all
// that the filter refuses.  The library cannot set this where seccomp(2)
// is out of reach, as it is under this sandbox's own filters; load_filter
// copes with that.
void confine_all_threads(scmp_filter_ctx ctx) {
  seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
}

// ioctl requests by which a process reaches the programs outside the
// sandbox that share its terminal: it types into it (TIOCSTI) or takes it
// over (TIOCLINUX); makes itself the foreground, which stops an outside
// pager reading it (TIOCSPGRP); steals it for its own session (TIOCSCTTY),
// gives it up and so hangs up the foreground (TIOCNOTTY from a session
// leader) or hangs everyone up (TIOCVHANGUP); resizes it, which signals the
// foreground (TIOCSWINSZ); or takes the console's output (TIOCCONS).  A
// pager reads and sets the modes and reads the size, none of these.
constexpr scmp_datum_t kTerminalRequests[] = {
    TIOCSTI,  TIOCLINUX,   TIOCSPGRP,  TIOCSCTTY,
    TIOCNOTTY, TIOCVHANGUP, TIOCSWINSZ, TIOCCONS};

// The kernel keeps only the low 32 bits of an ioctl request, so a request
// with any high bits set does what its low bits say.
constexpr scmp_datum_t kIoctlRequestBits = 0xffffffff;

// The number of threads of this process, or -1 when it cannot be told.
int thread_count() {
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return -1;
  int count = 0;
  while (const struct dirent *entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// load_filter's answer when a thread could not be confined with the caller.
constexpr int kThreadLeftOut = -1;

// A filter's BPF program: one made at build time, or one exported by
// sandbox_init (owned, freed with the record); no code where it could not
// be exported, and the context is then loaded as it is.
struct Program {
  const sock_filter *code = nullptr;
  unsigned short length = 0;
  bool owned = false;
};

// A file-system rule of the Landlock domain: a path beneath which files may
// be read (and written), opened by sandbox_init so that a load need not
// look it up again.  fd is -1 where it could not be opened; dev and ino
// tell whether the descriptor still names what was opened, since a
// program may close or reuse descriptors it did not make.
struct FileRule {
  int fd;
  dev_t dev;
  ino_t ino;
  uint64_t access;
  char path[NAME_MAX + 8];
};

// The rules for / and /proc as they stood at sandbox_init.  When / has
// more entries than there is room for, complete is false and each load
// lists / itself.
struct FileRules {
  static constexpr size_t kRoom = 96;
  size_t count;
  bool complete;
  FileRule rule[kRoom];
};

#if MANUTIL_BUILT_PROGRAMS
template <size_t N>
Program built(const sock_filter (&code)[N]) {
  static_assert(N <= BPF_MAXINSNS, "a program the kernel takes");
  return {code, static_cast<unsigned short>(N), false};
}
#endif

// The record that sandbox_init hands out is the first member of this one:
// the programs stay private to the module.
struct SandboxPrograms {
  struct sandbox record;
  Program strict, permissive, terminal;
  // Whether the filters carry the socket exception, whose daemons the
  // Landlock domain must let the process reach.
  bool socket_exception;
  FileRules files;
};
static_assert(std::is_standard_layout_v<SandboxPrograms>,
              "the record must be interconvertible with its container");

SandboxPrograms *programs_of(struct sandbox *sandbox) {
  return reinterpret_cast<SandboxPrograms *>(sandbox);
}

// libseccomp generates the BPF program anew at every seccomp_load, which
// costs a load several times the kernel's own work; exported once here,
// the program is handed to the kernel as it is.  The library's export
// writes to a descriptor: a memory file, read back at once.
Program export_program(scmp_filter_ctx ctx) {
  Program program;
  int fd = memfd_create("seccomp-bpf", MFD_CLOEXEC);
  if (fd < 0) return program;
  struct stat st;
  size_t count;
  if (seccomp_export_bpf(ctx, fd) == 0 && fstat(fd, &st) == 0 &&
      st.st_size > 0 && st.st_size % sizeof(sock_filter) == 0 &&
      (count = static_cast<size_t>(st.st_size) / sizeof(sock_filter)) <=
          BPF_MAXINSNS) {
    auto *code = XNMALLOC(count, sock_filter);
    if (pread(fd, code, static_cast<size_t>(st.st_size), 0) == st.st_size) {
      program.code = code;
      program.length = static_cast<unsigned short>(count);
      program.owned = true;
    } else {
      free(code);
    }
  }
  close(fd);
  return program;
}

// Put program in force with ctx's attributes, as seccomp_load would:
// no-new-privs first, then seccomp(2), synchronising every thread when
// tsync is set.  0, an error number, or kThreadLeftOut.
int load_program(scmp_filter_ctx ctx, const Program &program, bool tsync) {
  uint32_t nnp = 1;
  if (seccomp_attr_get(ctx, SCMP_FLTATR_CTL_NNP, &nnp) != 0) nnp = 1;
  if (nnp && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // The kernel only reads the program.
  struct sock_fprog fprog = {program.length,
                             const_cast<sock_filter *>(program.code)};
  long rc = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                    tsync ? SECCOMP_FILTER_FLAG_TSYNC : 0, &fprog);
  // With synchronisation the kernel names a thread it could not bring
  // along, and loads nothing.
  if (rc > 0) return kThreadLeftOut;
  if (rc == 0) return 0;
  int err = errno;
  // Kernels without seccomp(2) take a filter for the calling thread alone
  // through prctl(2), as the library would fall back on.
  if (err == ENOSYS && !tsync) {
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0) return 0;
    err = errno;
  }
  return err;
}

// Hand ctx, as program where there is one, to the kernel: 0 once it is in
// force, else an error number or kThreadLeftOut.
int load_filter(scmp_filter_ctx ctx, const Program &program, bool stacking) {
  uint32_t tsync = 0;
  if (seccomp_attr_get(ctx, SCMP_FLTATR_CTL_TSYNC, &tsync) != 0) tsync = 0;
  // Without synchronisation the load confines the calling thread alone.
  // Under a filter that refuses seccomp(2) that counts as the filter
  // refusing the load.  Elsewhere the kernel's answer still decides
  // whether there is anything to confine, but with other threads about the
  // load must not return.
  if (!tsync && stacking) return ENOSYS;
  bool alone = tsync || thread_count() == 1;
  int err;
  if (program.code) {
    err = load_program(ctx, program, tsync != 0);
  } else {
    errno = 0;
    int rc = seccomp_load(ctx);
    err = rc >= 0 ? 0 : failure_errno(rc);
    // The library reports a thread that could not be synchronised as
    // ESRCH, which loading has no other cause for.
    if (tsync && err == ESRCH) err = kThreadLeftOut;
  }
  if (err != 0) return err;
  return alone ? 0 : kThreadLeftOut;
}

// Landlock's interface, spelt out here because the C library's headers may
// predate its scoping.  The same numbers on every architecture.
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_add_rule
#define __NR_landlock_add_rule 445
#endif
#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif

struct LandlockRuleset {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

// A rule that grants access rights beneath a file or directory.
struct LandlockPathBeneath {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));
constexpr int kLandlockRulePathBeneath = 1;

constexpr uint32_t kLandlockAbiVersion = 1;  // LANDLOCK_CREATE_RULESET_VERSION
// From ABI 9 on: connecting to a pathname Unix socket that a process outside
// the domain listens on, unless a rule grants it beneath the socket's path.
constexpr uint64_t kLandlockResolveUnix = 1u << 16;
constexpr long kLandlockFirstResolveUnixAbi = 9;
// Reading and writing files, handled so that /proc is left out of what the
// domain grants (see allow_files).
constexpr uint64_t kLandlockWriteFile = 1u << 1;
constexpr uint64_t kLandlockReadFile = 1u << 2;
constexpr uint64_t kLandlockFileAccess = kLandlockReadFile | kLandlockWriteFile;
// Linking or renaming into another directory: refused by any domain that
// handles a file-system right unless granted, and from ABI 2 on it can be.
// On ABI 1 it cannot, and a confined process renames only within a
// directory (EXDEV otherwise, as across file systems).
constexpr uint64_t kLandlockRefer = 1u << 13;
constexpr long kLandlockFirstReferAbi = 2;
constexpr uint64_t kLandlockScopeAbstractUnixSocket = 1u << 0;
constexpr uint64_t kLandlockScopeSignal = 1u << 1;
constexpr long kLandlockFirstScopingAbi = 6;
// landlock_restrict_self(2) puts every thread of the process into the one
// new domain: LANDLOCK_RESTRICT_SELF_TSYNC, from ABI 8 on.
constexpr uint32_t kLandlockRestrictSelfTsync = 1u << 3;
constexpr long kLandlockFirstTsyncAbi = 8;

// Put the calling thread, or with kLandlockRestrictSelfTsync every thread,
// into a new Landlock domain built from ruleset: 0, or the error number.
// Async-signal-safe: the other threads do it from a signal handler.
int restrict_this_thread(int ruleset, uint32_t flags = 0) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (syscall(__NR_landlock_restrict_self, ruleset, flags) != 0) return errno;
  return 0;
}

// Landlock restricts only the thread that asks, and before ABI 8 the
// kernel has no way to take the others along; so each of them is asked by
// a signal whose handler restricts it, as the C library does for setuid(2)
// in a threaded process.  The signal is one of the real-time ones that the
// C library leaves to programs; while the load runs, one that the program
// sends itself is lost.
int landlock_signal() { return SIGRTMAX; }

// The threads being asked, a batch at a time, all at once: each request
// holds a thread and its answer (kNoAnswer until it has one), and
// landlock_unanswered counts the requests still open.
constexpr int kNoAnswer = -1;
constexpr size_t kBatch = 32;
struct Request {
  std::atomic<pid_t> tid{0};
  std::atomic<int> answer{kNoAnswer};
};
Request landlock_requests[kBatch];
std::atomic<int> landlock_unanswered{0};
std::atomic<int> landlock_ruleset{-1};
static_assert(sizeof(std::atomic<int>) == sizeof(int) &&
                  std::atomic<int>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free,
              "the count is waited on as a futex word, from a handler too");

// How long a thread has to answer.  A thread that sleeps where signals
// cannot reach it never answers.
constexpr long kAnswerNanoseconds = 2'000'000'000;
constexpr long kSliceNanoseconds = 10'000'000;

// Close request r with answer, unless it has one already (the thread's
// handler and the asker's look for ended threads may race).
void settle(Request &r, int answer) {
  int open = kNoAnswer;
  if (!r.answer.compare_exchange_strong(open, answer)) return;
  if (landlock_unanswered.fetch_sub(1) == 1)
    syscall(SYS_futex, reinterpret_cast<int *>(&landlock_unanswered),
            FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void restrict_on_request(int) {
  int saved = errno;
  pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  for (Request &r : landlock_requests)
    if (r.tid.load() == self && r.answer.load() == kNoAnswer) {
      settle(r, restrict_this_thread(landlock_ruleset.load()));
      break;
    }
  errno = saved;
}

// Whether a file of /proc/self/task/TID/ could be read into buf.
bool read_task_file(pid_t tid, const char *name, char *buf, size_t size) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/%s", static_cast<int>(tid),
           name);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = read(fd, buf, size - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  return true;
}

// Whether a task state letter, as /proc shows it, is that of a thread that
// has ended: a zombie or dead.
bool ended_state(char letter) {
  return letter == 'Z' || letter == 'X' || letter == 'x';
}

// Whether thread tid of this process is still one that can run: neither
// gone nor a zombie (a main thread that has ended while the others go on
// stays listed as one).
bool thread_is_alive(pid_t tid) {
  char buf[512];
  if (!read_task_file(tid, "stat", buf, sizeof buf)) return false;
  // The state follows the name, which is in parentheses and may hold any
  // character but is at most 16 bytes long.
  const char *paren = strrchr(buf, ')');
  if (!paren || paren[1] != ' ') return false;
  return !ended_state(paren[2]);
}

int64_t monotonic_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Ask the count threads of tids (at most kBatch) to restrict themselves,
// all at once, so that their answers take one wake-up rather than one
// each: 0 once each has or is gone (or can no longer run), else the first
// error number answered, or ETIMEDOUT, with that thread in *failed.
int ask_threads(const pid_t *tids, size_t count, pid_t *failed) {
  landlock_unanswered.store(static_cast<int>(count));
  for (size_t i = 0; i < count; ++i) {
    landlock_requests[i].answer.store(kNoAnswer);
    landlock_requests[i].tid.store(tids[i]);
  }
  for (size_t i = 0; i < count; ++i)
    if (syscall(SYS_tgkill, getpid(), tids[i], landlock_signal()) != 0)
      settle(landlock_requests[i], errno);
  int64_t deadline = monotonic_ns() + kAnswerNanoseconds;
  for (int open; (open = landlock_unanswered.load()) > 0;) {
    int64_t left = deadline - monotonic_ns();
    if (left < 0) break;
    // An ending thread blocks every signal first, and never answers: look
    // after each slice whether it is still there.
    struct timespec slice = {
        0, static_cast<long>(std::min<int64_t>(left, kSliceNanoseconds))};
    if (syscall(SYS_futex, reinterpret_cast<int *>(&landlock_unanswered),
                FUTEX_WAIT_PRIVATE, open, &slice, nullptr, 0) != 0 &&
        errno == ETIMEDOUT)
      for (size_t i = 0; i < count; ++i)
        if (landlock_requests[i].answer.load() == kNoAnswer &&
            !thread_is_alive(tids[i]))
          settle(landlock_requests[i], ESRCH);
  }
  int err = 0;
  for (size_t i = 0; i < count; ++i) {
    Request &r = landlock_requests[i];
    // A thread that ended meanwhile has nothing left to restrict.
    if (r.answer.load() == kNoAnswer)
      settle(r, thread_is_alive(tids[i]) ? ETIMEDOUT : ESRCH);
    int answer = r.answer.load();
    if (answer != 0 && answer != ESRCH && err == 0) {
      err = answer;
      *failed = tids[i];
    }
  }
  // A thread that did not answer may still take the signal later; its
  // request stays open for it, as the process is about to end.
  if (err == 0)
    for (size_t i = 0; i < count; ++i) landlock_requests[i].tid.store(0);
  return err;
}

bool in_signal_set(uint64_t set, int sig) {
  return (set >> (sig - 1)) & 1;
}

// How the signal that asks a thread would reach it.
enum class Reach {
  handler,  // it would run the handler
  kept,     // it keeps the signal blocked, or waits for it in sigwait*
  busy,     // it blocks every signal for a moment (see signal_reach)
  gone,     // it has ended, or can no longer run
};

// How sig would reach thread tid.  A thread that keeps it blocked would
// not run the handler, and one that took it in sigwaitinfo(2) and the like
// would get it as the program's own.  While it waits there, the kernel
// shows the awaited signals unblocked, so the set it waits for is read from
// its arguments.  Every signal blocked, even those that the C library keeps
// programs from blocking, is the library's own short moment (a thread being
// started, or starting one): such a thread is looked at again.
Reach signal_reach(pid_t tid, int sig) {
  // Room for a long Groups line before the signal masks.
  char buf[8192];
  if (!read_task_file(tid, "status", buf, sizeof buf)) return Reach::gone;
  // As in thread_is_alive; the state's letter follows its tab.
  if (const char *state = strstr(buf, "\nState:\t")) {
    if (ended_state(state[strlen("\nState:\t")])) return Reach::gone;
  }
  if (const char *line = strstr(buf, "\nSigBlk:")) {
    uint64_t blocked = strtoull(line + strlen("\nSigBlk:"), nullptr, 16);
    constexpr uint64_t kUnblockable =
        (1ull << (SIGKILL - 1)) | (1ull << (SIGSTOP - 1));
    if ((blocked | kUnblockable) == ~0ull) return Reach::busy;
    if (in_signal_set(blocked, sig)) return Reach::kept;
  }
  if (!read_task_file(tid, "syscall", buf, sizeof buf)) return Reach::handler;
  long nr;
  unsigned long set_address;
  if (sscanf(buf, "%ld %lx", &nr, &set_address) != 2) return Reach::handler;
  bool sigwait = nr == SYS_rt_sigtimedwait;
#ifdef SYS_rt_sigtimedwait_time64
  sigwait = sigwait || nr == SYS_rt_sigtimedwait_time64;
#endif
  if (!sigwait) return Reach::handler;
  // The set may be gone by now: read it as another process would, which
  // fails instead of faulting.
  uint64_t set = 0;
  struct iovec local = {&set, sizeof set};
  struct iovec remote = {reinterpret_cast<void *>(set_address), sizeof set};
  if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) !=
      static_cast<ssize_t>(sizeof set))
    return Reach::kept;
  return in_signal_set(set, sig) ? Reach::kept : Reach::handler;
}

// signal_reach, but a busy thread is given until the answer's deadline to
// settle; one that never does counts as keeping the signal.
Reach settled_reach(pid_t tid, int sig) {
  Reach reach = signal_reach(tid, sig);
  int64_t deadline = monotonic_ns() + kAnswerNanoseconds;
  while (reach == Reach::busy && monotonic_ns() < deadline) {
    struct timespec pause = {0, 100'000};
    nanosleep(&pause, nullptr);
    reach = signal_reach(tid, sig);
  }
  return reach == Reach::busy ? Reach::kept : reach;
}

// Restrict every other thread of the process: 0, or the error number of
// the first that could not be.  A thread that keeps the signal blocked, or
// waits for it in sigwait*, is not asked and stays outside the domain, with
// a debug line: asking would hand it a signal that is not the program's, or
// wait for an answer that cannot come.  The others are asked in batches.
// Threads may start meanwhile; one started by a thread already restricted
// is born inside its domain, so the scan is repeated until it finds no
// thread left to ask.
int restrict_other_threads(int ruleset) {
  size_t room = 16, count = 0;
  pid_t *done = XNMALLOC(room, pid_t);
  done[count++] = static_cast<pid_t>(syscall(SYS_gettid));
  auto mark_done = [&](pid_t tid) {
    if (count == room)
      done = static_cast<pid_t *>(x2nrealloc(done, &room, sizeof *done));
    done[count++] = tid;
  };
  struct sigaction ask{}, before{};
  ask.sa_handler = restrict_on_request;
  ask.sa_flags = SA_RESTART;
  sigfillset(&ask.sa_mask);
  if (sigaction(landlock_signal(), &ask, &before) != 0) {
    free(done);
    return errno;
  }
  landlock_ruleset.store(ruleset);
  pid_t batch[kBatch];
  size_t batched = 0;
  int err = 0;
  auto ask_batch = [&] {
    pid_t failed = 0;
    err = ask_threads(batch, batched, &failed);
    if (err != 0)
      debug("thread %d cannot enter the Landlock domain: %s\n",
            static_cast<int>(failed), strerror(err));
    else
      for (size_t i = 0; i < batched; ++i) mark_done(batch[i]);
    batched = 0;
  };
  for (bool asked = true; asked && err == 0;) {
    asked = false;
    DIR *dir = opendir("/proc/self/task");
    if (!dir) {
      err = errno;
      break;
    }
    while (const struct dirent *entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      pid_t tid = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
      if (std::find(done, done + count, tid) != done + count ||
          std::find(batch, batch + batched, tid) != batch + batched)
        continue;
      Reach reach = settled_reach(tid, landlock_signal());
      if (reach == Reach::gone) continue;
      asked = true;
      if (reach == Reach::kept) {
        debug("thread %d blocks or awaits signal %d: it stays outside the "
              "Landlock domain\n",
              static_cast<int>(tid), landlock_signal());
        mark_done(tid);
        continue;
      }
      batch[batched++] = tid;
      if (batched == kBatch) {
        ask_batch();
        if (err != 0) break;
      }
    }
    closedir(dir);
    if (err == 0 && batched > 0) ask_batch();
  }
  if (err == 0) sigaction(landlock_signal(), &before, nullptr);
  free(done);
  return err;
}

// The highest Landlock ABI that loads may use; see limit_landlock_abi.
long landlock_abi_limit = -1;

// The Landlock ABI that a load uses: the kernel's, within the limit; 0
// without Landlock.
long usable_landlock_abi() {
  long abi =
      syscall(__NR_landlock_create_ruleset, nullptr, 0, kLandlockAbiVersion);
  if (abi < 1) return 0;
  if (landlock_abi_limit >= 0 && abi > landlock_abi_limit)
    abi = landlock_abi_limit;
  return abi;
}

// MANUTIL_PRELOAD_SOCKETS: the pathname sockets that a process confined
// with the socket exception may still connect to, those of the daemons
// that the preload libraries report to (snoopy's is the system log).  Each
// entry is a socket or a directory above sockets; a missing one is left
// out.

// Grant access beneath what fd holds in ruleset: whether it could be, with
// errno.
bool allow_beneath_fd(int ruleset, int fd, uint64_t access) {
  LandlockPathBeneath rule = {access, fd};
  return syscall(__NR_landlock_add_rule, ruleset, kLandlockRulePathBeneath,
                 &rule, 0) == 0;
}

// Grant access beneath path (a directory, or a file itself) in ruleset:
// whether it could be, with errno.  A path that does not exist is no
// failure.
bool allow_beneath(int ruleset, const char *path, uint64_t access) {
  int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  bool added = allow_beneath_fd(ruleset, fd, access);
  int err = errno;
  close(fd);
  errno = err;
  return added;
}

// Grant connecting to the sockets at and beneath each entry of the
// colon-separated list.  The socket named by a symbolic link (/dev/log
// often is one) is the one granted.
void allow_preload_sockets(int ruleset) {
  const char *list = MANUTIL_PRELOAD_SOCKETS;
  while (*list) {
    const char *end = strchrnul(list, ':');
    char path[4096];
    size_t length = static_cast<size_t>(end - list);
    if (length > 0 && length < sizeof path) {
      memcpy(path, list, length);
      path[length] = '\0';
      if (!allow_beneath(ruleset, path, kLandlockResolveUnix))
        debug("can't let confined processes connect to %s: %s\n", path,
              strerror(errno));
    }
    list = *end ? end + 1 : end;
  }
}

// The entries of /proc that confined programs read, besides the loading
// process's own: what the C library and common tools look at.  /proc/sys
// is read-only, like everything here.
constexpr const char *kProcReadable[] = {
    "cpuinfo", "filesystems", "loadavg", "meminfo", "pressure",
    "stat",    "swaps",       "sys",     "uptime",  "version",
};

// Reading and writing files are granted everywhere but in /proc and /sys:
// beneath each entry of /, as it stands when the sandbox is made.  In /proc
// only the loading process's own files (through /proc/self, looked up at
// each load, since a load may run in a forked child) and the entries
// above; /sys is read-only.  So neither filter lets even root read another
// process's environ, maps or auxv, write its oom_score_adj, coredump_filter
// or clear_refs, or set a sysctl.  Whether the filters let a file be opened
// for writing is theirs to say: this only draws the line around /proc.

// Call f(path, access) for each rule but /proc/self's; false when / cannot
// be listed, with errno.
template <typename F>
bool for_each_file_rule(F &&f) {
  DIR *root = opendir("/");
  if (!root) return false;
  while (const struct dirent *entry = readdir(root)) {
    const char *name = entry->d_name;
    // A symbolic link here (/bin to usr/bin) leads beneath another entry,
    // whose rule covers what it reaches.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 ||
        strcmp(name, "proc") == 0 || entry->d_type == DT_LNK)
      continue;
    char path[NAME_MAX + 8] = "/";
    strcat(path, name);
    f(path, strcmp(name, "sys") == 0 ? kLandlockReadFile : kLandlockFileAccess);
  }
  closedir(root);
  for (const char *name : kProcReadable) {
    char path[NAME_MAX + 8] = "/proc/";
    strcat(path, name);
    f(path, kLandlockReadFile);
  }
  return true;
}

// Open the rules' paths once, for every later load.
void prepare_file_rules(FileRules *files) {
  files->count = 0;
  files->complete = for_each_file_rule([&](const char *path, uint64_t access) {
    if (files->count == FileRules::kRoom) {
      files->complete = false;
      return;
    }
    FileRule &rule = files->rule[files->count++];
    rule.access = access;
    strcpy(rule.path, path);
    rule.fd = open(path, O_PATH | O_CLOEXEC);
    struct stat st;
    if (rule.fd >= 0 && fstat(rule.fd, &st) == 0) {
      rule.dev = st.st_dev;
      rule.ino = st.st_ino;
    } else if (rule.fd >= 0) {
      close(rule.fd);
      rule.fd = -1;
    }
  });
  if (files->count == FileRules::kRoom) files->complete = false;
}

void release_file_rules(FileRules *files) {
  for (size_t i = 0; i < files->count; ++i)
    if (files->rule[i].fd >= 0) close(files->rule[i].fd);
}

// Grant access beneath path; an entry that cannot be opened (gone, a
// dangling link, no permission) holds nothing the process could reach
// either.  False on any other failure, with errno.
bool allow_file_rule(int ruleset, const char *path, uint64_t access) {
  if (allow_beneath(ruleset, path, access)) return true;
  return errno == EACCES || errno == ELOOP;
}

// Add the file rules to ruleset: whether every one went in, with errno.
bool allow_files(int ruleset, const FileRules &files) {
  bool ok = true;
  if (files.complete) {
    for (size_t i = 0; i < files.count && ok; ++i) {
      const FileRule &rule = files.rule[i];
      struct stat st;
      if (rule.fd >= 0 && fstat(rule.fd, &st) == 0 && st.st_dev == rule.dev &&
          st.st_ino == rule.ino) {
        ok = allow_beneath_fd(ruleset, rule.fd, rule.access);
      } else {
        ok = allow_file_rule(ruleset, rule.path, rule.access);
      }
    }
  } else {
    bool listed = for_each_file_rule([&](const char *path, uint64_t access) {
      ok = ok && allow_file_rule(ruleset, path, access);
    });
    ok = ok && listed;
  }
  return ok && allow_beneath(ruleset, "/proc/self", kLandlockFileAccess);
}

// What a domain of the sandbox scopes.
struct Scopes {
  bool signals = false;
  bool abstract_sockets = false;
  bool pathname_sockets = false;
};

// A ruleset for the sandbox's domains under abi, or -1 with errno.  It
// handles reading and writing files, granted everywhere but in /proc (see
// allow_files), and moves across directories, granted everywhere.  From
// ABI 9 on connecting to pathname sockets outside the domain is refused,
// but for the preload libraries' daemons where their exception is in
// force.
int make_ruleset(long abi, bool scope_signals, bool socket_exception,
                 const FileRules &files, Scopes *scopes) {
  LandlockRuleset ruleset{};
  *scopes = Scopes{};
  ruleset.handled_access_fs = kLandlockFileAccess;
  if (abi >= kLandlockFirstScopingAbi) {
    ruleset.scoped = kLandlockScopeAbstractUnixSocket;
    scopes->abstract_sockets = true;
    if (scope_signals) {
      ruleset.scoped |= kLandlockScopeSignal;
      scopes->signals = true;
    }
  }
  if (abi >= kLandlockFirstResolveUnixAbi) {
    ruleset.handled_access_fs |= kLandlockResolveUnix;
    scopes->pathname_sockets = true;
  }
  bool refer = ruleset.handled_access_fs != 0 && abi >= kLandlockFirstReferAbi;
  if (refer) ruleset.handled_access_fs |= kLandlockRefer;
  int fd = static_cast<int>(
      syscall(__NR_landlock_create_ruleset, &ruleset, sizeof ruleset, 0));
  if (fd < 0) return fd;
  if ((refer && !allow_beneath(fd, "/", kLandlockRefer)) ||
      !allow_files(fd, files)) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if (scopes->pathname_sockets && socket_exception) allow_preload_sockets(fd);
  return fd;
}

// Every load that gets as far as Landlock ends its report with one line
// that says what it did: "no Landlock: ..." or "Landlock ABI N: DOMAINS;
// scoped: WHAT".  The tests and the people reading a debug log both go by
// it, so its form stays fixed.
void report_landlock(long abi, const char *domains, const Scopes &scopes) {
  char scoped[96] = "";
  auto add = [&](bool on, const char *what) {
    if (!on) return;
    if (*scoped) strcat(scoped, ", ");
    strcat(scoped, what);
  };
  add(scopes.signals, "signals");
  add(scopes.abstract_sockets, "abstract sockets");
  add(scopes.pathname_sockets, "pathname sockets");
  debug("Landlock ABI %ld: %s; scoped: %s\n", abi, domains,
        *scoped ? scoped : "nothing");
}

void report_no_landlock() {
  debug(
      "no Landlock: confined processes can still trace, signal and "
      "connect to processes outside the sandbox\n");
}

// Being in a Landlock domain is what keeps a process from tracing the
// processes outside it (so from /proc/PID/mem), even of its own user; from
// ABI 6 on the domain can also scope signals and abstract Unix sockets, and
// from ABI 9 on connections to pathname sockets.
//
// From ABI 8 on the kernel puts every thread into one domain at once.  It
// does so by interrupting each thread as a signal would (without running a
// handler): calls that the kernel restarts go on, but those that it never
// restarts (epoll_wait, sigwaitinfo, semop ...) return EINTR.  And it waits
// until every thread has entered: a thread stopped by a tracer, or waiting
// in vfork(2) for its child to exec or exit, holds the load until it runs
// again.
//
// Before ABI 8 each thread has to be asked, and each ends up in a domain
// of its own: a process that one thread starts is then outside the domains
// of the others, so scoping signals would keep the program's threads from
// signalling each other's children.  Signals are scoped only where there
// is one domain: with thread synchronisation, or when the loading thread is
// the only one.
//
// The calling thread goes first: if it cannot enter a domain, no thread
// does, and the load goes on without Landlock as on a kernel without it.
// Once it is in, every other thread that can be asked must follow, or the
// process ends.
void enter_landlock_domain(bool socket_exception, const FileRules &files) {
  long abi = usable_landlock_abi();
  if (abi < 1) {
    report_no_landlock();
    return;
  }
  Scopes scopes;
  if (abi >= kLandlockFirstTsyncAbi) {
    int fd = make_ruleset(abi, true, socket_exception, files, &scopes);
    int err = fd < 0 ? errno
                     : restrict_this_thread(fd, kLandlockRestrictSelfTsync);
    if (fd >= 0) close(fd);
    if (err == 0) {
      report_landlock(abi, "one domain for every thread", scopes);
      return;
    }
    debug("can't put every thread into one Landlock domain: %s\n",
          strerror(err));
  }
  int threads = thread_count();
  bool one_domain = threads == 1;
  int fd = make_ruleset(abi, one_domain, socket_exception, files, &scopes);
  int err = fd < 0 ? errno : restrict_this_thread(fd);
  if (err != 0) {
    debug("can't enter a Landlock domain: %s\n", strerror(err));
    if (fd >= 0) close(fd);
    report_no_landlock();
    return;
  }
  if (threads < 0)
    // Without /proc the other threads cannot be found; the seccomp filter
    // still reaches them.
    debug("can't list this process's threads: only the loading one enters "
          "the Landlock domain\n");
  else if (threads > 1 && restrict_other_threads(fd) != 0)
    error(kFatal, 0,
          "can't load seccomp filter: a thread of this process cannot "
          "enter its Landlock domain");
  close(fd);
  report_landlock(abi,
                  threads < 0  ? "a domain for the loading thread only"
                  : one_domain ? "one domain for the only thread"
                               : "a domain for each thread",
                  scopes);
}

}  // namespace

std::span<const Rule> allow_list() noexcept { return kAllowList; }

void limit_landlock_abi(long most) noexcept { landlock_abi_limit = most; }

bool applies(const Rule &rule, bool permissive,
             const Exceptions &exceptions) noexcept {
  if (rule.mode == (permissive ? Mode::strict : Mode::permissive)) return false;
  switch (rule.exception) {
    case Exception::none:
      return true;
    case Exception::socket:
      return exceptions.socket;
    case Exception::message_queue:
      return exceptions.message_queue;
  }
  return false;
}

Exceptions probe_exceptions() noexcept {
  Exceptions found;
  found.socket = search_ld_preload("libesets_pac.so") ||
                 search_ld_preload("libscep_pac.so") ||
                 search_ld_preload("libsnoopy.so");
  found.message_queue = search_ld_preload("libesets_pac.so") ||
                        search_ld_preload("libscep_pac.so");
  return found;
}

bool search_ld_preload(const char *fragment) noexcept {
  const char *env = getenv("LD_PRELOAD");
  if (env && strstr(env, fragment)) return true;
  if (!ld_preload_file) ld_preload_file = read_preload_list();
  return strstr(ld_preload_file, fragment) != nullptr;
}

scmp_filter_ctx make_seccomp_filter(int permissive) noexcept {
  debug("initialising seccomp filter (permissive: %d)\n", permissive);
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(ENOSYS));
  if (!ctx) error(kFatal, errno, "can't initialise seccomp filter");
  as_tree(ctx);
  scmp_filter_ctx i386 = add_other_x86_abis(ctx);

  // The exceptions are probed only once the table reaches them.
  Exceptions exceptions;
  bool probed = false;
  for (const Rule &rule : kAllowList) {
    if (rule.exception != Exception::none && !probed) {
      exceptions = probe_exceptions();
      probed = true;
    }
    if (!applies(rule, permissive != 0, exceptions)) continue;
    int number = seccomp_syscall_resolve_name(rule.name);
    if (number == __NR_SCMP_ERROR) continue;  // unknown to libseccomp
    if (names_a_call_of(ctx, rule.name)) {
      errno = 0;
      check_rule_added(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number,
                                        rule.count, rule.cmp[0], rule.cmp[1]));
    }
    if (i386) add_i386_rule(i386, number, rule);
  }
  if (i386) {
    errno = 0;
    // A successful merge releases the i386 context; a failed one ends here.
    check_rule_added(seccomp_merge(ctx, i386));
  }
  // After the merge, which takes only contexts of equal attributes.
  confine_all_threads(ctx);
  return ctx;
}

std::span<const scmp_datum_t> terminal_requests() noexcept {
  return kTerminalRequests;
}

scmp_filter_ctx make_terminal_filter() noexcept {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) error(kFatal, errno, "can't initialise seccomp filter");
  add_all_other_x86_abis(ctx);
  for (scmp_datum_t request : kTerminalRequests) {
    scmp_arg_cmp cmp = masked(1, kIoctlRequestBits, request);
    errno = 0;
    check_rule_added(seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(EPERM),
                                            SCMP_SYS(ioctl), 1, &cmp));
  }
  confine_all_threads(ctx);
  return ctx;
}

void _sandbox_load(struct sandbox *sandbox, int permissive) noexcept {
  if (seccomp_filter_unavailable) {
    debug(
        "seccomp filtering requires a kernel configured with "
        "CONFIG_SECCOMP_FILTER\n");
    return;
  }
  const char *disable = getenv("MAN_DISABLE_SECCOMP");
  if (disable && *disable) {
    debug("seccomp filter disabled by user request\n");
    return;
  }
  // Valgrind cannot follow a process whose system calls are filtered.
  if (search_ld_preload("/vgpreload")) {
    debug("seccomp filter disabled while running under Valgrind\n");
    return;
  }

  int mode = prctl(PR_GET_SECCOMP);
  bool stacking = false;
  switch (mode) {
    case 0:
      break;
    case 2:
      // Filters only narrow: stacking one more is never less safe than
      // going on under the existing one alone.
      stacking = true;
      break;
    case -1:
      if (errno == EINVAL)
        debug("running kernel does not support seccomp\n");
      else
        debug("unknown error getting seccomp status: %s\n", strerror(errno));
      return;
    default:
      debug("unknown return value from PR_GET_SECCOMP: %d\n", mode);
      return;
  }

  // Over an existing filter the load is announced only once that filter
  // has let the first part through.
  if (!stacking)
    debug("loading seccomp filter (permissive: %d)\n", permissive);
  // The terminal filter goes first: it admits the calls that the others
  // refuse, seccomp(2) and Landlock's among them.
  SandboxPrograms *programs = programs_of(sandbox);
  int err = load_filter(sandbox->terminal_ctx, programs->terminal, stacking);
  if (err == 0) {
    if (stacking)
      debug("loading seccomp filter (permissive: %d)\n", permissive);
    enter_landlock_domain(programs->socket_exception, programs->files);
    err = permissive ? load_filter(sandbox->permissive_ctx,
                                   programs->permissive, stacking)
                     : load_filter(sandbox->ctx, programs->strict, stacking);
  }
  if (err == 0) return;
  if (err == kThreadLeftOut)
    error(kFatal, 0,
          "can't load seccomp filter: a thread of this process cannot be "
          "confined with it");
  if (stacking) {
    debug("seccomp already enabled\n");
    return;
  }
  if (err == EINVAL || err == EFAULT) {
    debug(
        "seccomp filtering requires a kernel configured with "
        "CONFIG_SECCOMP_FILTER\n");
    seccomp_filter_unavailable = true;
    return;
  }
  error(kFatal, err, "can't load seccomp filter");
}

}  // namespace sandbox_rules

// The exported face: contracts in sandbox.h.

// Everything is built here, before any load, so that a load only hands
// finished programs to the kernel.  The contexts are built as always; their
// programs come from the build where no preload library changes the
// filters (the contexts are then those the build exported), and are
// exported here only where one does: exporting costs libseccomp several
// times what building does.
extern "C" MANUTIL_API struct sandbox *sandbox_init(void) noexcept {
  using namespace sandbox_rules;
  auto *programs =
      static_cast<SandboxPrograms *>(xzalloc(sizeof(SandboxPrograms)));
  struct sandbox *sandbox = &programs->record;
  sandbox->ctx = make_seccomp_filter(0);
  sandbox->permissive_ctx = make_seccomp_filter(1);
  sandbox->terminal_ctx = make_terminal_filter();
  // The probes' answers are cached: this reads nothing again.
  Exceptions found = probe_exceptions();
  programs->socket_exception = found.socket;
  prepare_file_rules(&programs->files);
#if MANUTIL_BUILT_PROGRAMS
  if (!found.socket && !found.message_queue) {
    programs->strict = built(kBuiltStrict);
    programs->permissive = built(kBuiltPermissive);
    programs->terminal = built(kBuiltTerminal);
    return sandbox;
  }
#endif
  programs->strict = export_program(sandbox->ctx);
  programs->permissive = export_program(sandbox->permissive_ctx);
  programs->terminal = export_program(sandbox->terminal_ctx);
  return sandbox;
}

extern "C" MANUTIL_API void sandbox_load(struct sandbox *sandbox) noexcept {
  sandbox_rules::_sandbox_load(sandbox, 0);
}

extern "C" MANUTIL_API void sandbox_load_permissive(
    struct sandbox *sandbox) noexcept {
  sandbox_rules::_sandbox_load(sandbox, 1);
}

extern "C" MANUTIL_API void sandbox_free(struct sandbox *sandbox) noexcept {
  seccomp_release(sandbox->ctx);
  seccomp_release(sandbox->permissive_ctx);
  seccomp_release(sandbox->terminal_ctx);
  sandbox_rules::SandboxPrograms *programs =
      sandbox_rules::programs_of(sandbox);
  for (const sandbox_rules::Program *p :
       {&programs->strict, &programs->permissive, &programs->terminal})
    if (p->owned) free(const_cast<sock_filter *>(p->code));
  sandbox_rules::release_file_rules(&programs->files);
  free(programs);
}
