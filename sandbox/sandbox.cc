#include <config.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <manutil/debug.h>
#include <manutil/sandbox.h>
#include <seccomp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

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

// O_TMPFILE contains O_DIRECTORY, so this mask also keeps directories out of
// the permissive filter's plain opens.
constexpr scmp_datum_t kCreatingOpen = O_CREAT | O_TMPFILE;

constexpr scmp_arg_cmp eq(unsigned arg, scmp_datum_t value) {
  return {arg, SCMP_CMP_EQ, value, 0};
}

constexpr scmp_arg_cmp masked(unsigned arg, scmp_datum_t mask,
                              scmp_datum_t value) {
  return {arg, SCMP_CMP_MASKED_EQ, mask, value};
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
constexpr Rule kAllowList[] = {
    // Process, identity, time and thread basics.
    any("clock_getres"),
    any("clock_gettime"),
    any("clock_gettime64"),
    any("clock_nanosleep"),
    any("execve"),
    any("exit"),
    any("exit_group"),
    any("futex"),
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
    any("prlimit64"),
    any("restart_syscall"),
    any("rseq"),
    any("rt_sigreturn"),
    any("sched_yield"),
    any("set_robust_list"),
    any("set_thread_area"),
    any("set_tid_address"),
    any("set_tls"),
    any("sigreturn"),
    any("time"),
    any("ugetrlimit"),

    // File-descriptor input and output.
    any("_llseek"),
    any("close"),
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
    any("fcntl"),
    any("fcntl64"),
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
    any("clone"),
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
    any("shmget"),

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
  int fd = open(MANUTIL_PRELOAD_LIST, O_RDONLY);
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

// An i386 process reaches System V IPC and the socket calls also through
// the multiplexers ipc(2) and socketcall(2), which take the call's number
// in argument 0 and its arguments elsewhere than the direct call does.
enum class Multiplexer : unsigned char { ipc, socketcall };

// Where a multiplexer passes an argument that the kernel reads from memory,
// out of a filter's sight.
constexpr signed char kInMemory = -1;

struct I386Multiplexed {
  const char *name;
  Multiplexer via;
  unsigned call;
  // For each argument of the direct call, its position among the
  // multiplexer's arguments, or kInMemory.
  signed char where[6];
};

constexpr signed char M = kInMemory;
constexpr Multiplexer kIpc = Multiplexer::ipc;
constexpr Multiplexer kSocketcall = Multiplexer::socketcall;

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
  if (seccomp_arch_native() != SCMP_ARCH_X86) {
    seccomp_arch_remove(i386, SCMP_ARCH_NATIVE);
    seccomp_arch_add(i386, SCMP_ARCH_X86);
  }
  return i386;
}

// The other x86 ABIs reach the same kernel from the same process, so a
// filter that left them out would leave a way around it.  i386 gets a
// context of its own (see add_i386_rule); ctx takes the others.  Returns
// the i386 context, or null off the x86 family.
scmp_filter_ctx add_other_x86_abis(scmp_filter_ctx ctx) {
  switch (seccomp_arch_native()) {
    case SCMP_ARCH_X86_64:
      seccomp_arch_add(ctx, SCMP_ARCH_X32);
      return new_i386_context();
    case SCMP_ARCH_X86:
      seccomp_arch_add(ctx, SCMP_ARCH_X86_64);
      seccomp_arch_add(ctx, SCMP_ARCH_X32);
      seccomp_arch_remove(ctx, SCMP_ARCH_X86);
      return new_i386_context();
    case SCMP_ARCH_X32:
      seccomp_arch_add(ctx, SCMP_ARCH_X86_64);
      return new_i386_context();
    default:
      return nullptr;
  }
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
  int multiplexer = seccomp_syscall_resolve_name_arch(
      SCMP_ARCH_NATIVE, mux->via == Multiplexer::ipc ? "ipc" : "socketcall");
  check_rule_added(seccomp_rule_add_exact_array(
      i386, SCMP_ACT_ALLOW, multiplexer, 1 + rule.count, cmp));
}

}  // namespace

std::span<const Rule> allow_list() noexcept { return kAllowList; }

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
    errno = 0;
    check_rule_added(seccomp_rule_add(ctx, SCMP_ACT_ALLOW, number, rule.count,
                                      rule.cmp[0], rule.cmp[1]));
    if (i386) add_i386_rule(i386, number, rule);
  }
  if (i386) {
    errno = 0;
    // A successful merge releases the i386 context; a failed one ends here.
    check_rule_added(seccomp_merge(ctx, i386));
  }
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
  switch (mode) {
    case 0:
      break;
    case 2:
      debug("seccomp already enabled\n");
      return;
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

  debug("loading seccomp filter (permissive: %d)\n", permissive);
  errno = 0;
  int rc = seccomp_load(permissive ? sandbox->permissive_ctx : sandbox->ctx);
  if (rc >= 0) return;
  int err = failure_errno(rc);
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

// Build the strict filter, then the permissive one, into a new record owned
// by the caller and released with sandbox_free.  Never returns null: a
// filter that cannot be built, or exhausted memory, ends the process.
extern "C" MANUTIL_API struct sandbox *sandbox_init(void) noexcept {
  auto *sandbox =
      static_cast<struct sandbox *>(xzalloc(sizeof(struct sandbox)));
  sandbox->ctx = sandbox_rules::make_seccomp_filter(0);
  sandbox->permissive_ctx = sandbox_rules::make_seccomp_filter(1);
  return sandbox;
}

// Confine the calling process and its later children with the strict
// filter, or skip with a debug message only (see sandbox.h).  Ends the
// process with status 2 when the kernel refuses the filter unexpectedly.
extern "C" MANUTIL_API void sandbox_load(struct sandbox *sandbox) noexcept {
  sandbox_rules::_sandbox_load(sandbox, 0);
}

// As sandbox_load, with the permissive filter.
extern "C" MANUTIL_API void sandbox_load_permissive(
    struct sandbox *sandbox) noexcept {
  sandbox_rules::_sandbox_load(sandbox, 1);
}

// Release both filters and the record, which must come from sandbox_init.
// A filter already loaded stays in force.
extern "C" MANUTIL_API void sandbox_free(struct sandbox *sandbox) noexcept {
  seccomp_release(sandbox->ctx);
  seccomp_release(sandbox->permissive_ctx);
  free(sandbox);
}
