// SPDX-License-Identifier: GPL-3.0-or-later
// The sandbox module from the inside: its rule table, the filters built from
// it (exported and run as data, for every architecture they cover), the
// preload probe and every decision of the load procedure.
//
// This binary compiles the module itself with the preload list at
// "ld.so.preload" in the working directory, and wraps the calls it watches
// or makes fail (see sandbox_rules_test.cmake).  The preload list is cached
// for the life of a process, so everything that builds a filter or probes
// runs in a forked child that first enters its own fixture directory; the
// parent process never probes.
#include <config.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <manutil/debug.h>
#include <manutil/sandbox.h>
#include <poll.h>
#include <pthread.h>
#include <seccomp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox/rules.h"
#include "sandbox_programs.h"
#include "testutil.h"

using sandbox_rules::Exceptions;
using sandbox_rules::Mode;
using sandbox_rules::Rule;

// ---------------------------------------------------------------------------
// Seams.  Each passes through to the real function unless a test arms it.

namespace {

struct Seams {
  // Preload list accesses.
  int list_opens = 0;
  int list_fd = -1;
  int list_maps = 0;
  bool fail_list_map = false;

  // Filter building.
  bool record = false;
  std::vector<std::string> resolved;  // names looked up, in order
  std::vector<std::string> added;     // rules added, described
  std::string last_name;
  std::string unknown_name;   // looked up as __NR_SCMP_ERROR
  std::string fail_rule_for;  // seccomp_rule_add fails for this name
  int rule_errno = 0;         // errno it leaves (0: untouched)
  int rule_rc = 0;            // what it returns
  bool fail_init = false;     // seccomp_init yields null with ENOMEM

  // Loading.
  bool fake_load = false;
  int load_errno = 0;  // 0: errno untouched
  int load_rc = 0;
  int loads = 0;  // filters handed to the kernel
  int library_loads = 0;
  bool fake_prctl = false;
  int prctl_result = 0;
  int prctl_errno = 0;
  int prctl_calls = 0;
  bool no_tsync = false;  // thread synchronisation cannot be asked for
  bool claim_tsync = false;  // it can, whatever the machine says
  long landlock_abi = -1;  // the Landlock ABI the kernel claims; -1: real
} seams;

std::string describe_rule(const std::string& name, int nr, unsigned count,
                          const scmp_arg_cmp* cmp) {
  std::ostringstream s;
  s << name << " " << nr << " " << count;
  for (unsigned i = 0; i < count; ++i)
    s << std::hex << " a" << cmp[i].arg << "," << cmp[i].op << ",0x"
      << cmp[i].datum_a << ",0x" << cmp[i].datum_b << std::dec;
  return s.str();
}

}  // namespace

extern "C" {

int __real_open(const char* path, int flags, ...);
void* __real_mmap(void* addr, size_t len, int prot, int flags, int fd,
                  off_t off);
int __real_prctl(int option, ...);
scmp_filter_ctx __real_seccomp_init(uint32_t def_action);
int __real_seccomp_syscall_resolve_name(const char* name);
int __real_seccomp_load(const scmp_filter_ctx ctx);
int __real_seccomp_attr_set(scmp_filter_ctx ctx, enum scmp_filter_attr attr,
                            uint32_t value);

long __real_syscall(long nr, ...);

// A kernel with another Landlock ABI, or none (0: ENOSYS).
long __wrap_syscall(long nr, ...) {
  va_list ap;
  va_start(ap, nr);
  long a[6];
  for (long& v : a) v = va_arg(ap, long);
  va_end(ap);
  if (nr == SYS_landlock_create_ruleset && a[0] == 0 && a[2] == 1 &&
      seams.landlock_abi >= 0) {
    if (seams.landlock_abi > 0) return seams.landlock_abi;
    errno = ENOSYS;
    return -1;
  }
  // A filter handed to the kernel; faked as the kernel would answer: a
  // thread's id when it could not synchronise one, else -1 and errno.
  if (nr == SYS_seccomp && a[0] == SECCOMP_SET_MODE_FILTER) {
    ++seams.loads;
    if (seams.fake_load) {
      if (seams.load_rc > 0) return seams.load_rc;
      errno = seams.load_errno;
      return -1;
    }
  }
  return __real_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int __real_seccomp_attr_get(const scmp_filter_ctx ctx,
                            enum scmp_filter_attr attr, uint32_t* value);

// As where seccomp(2) is out of reach, the library refuses the attribute;
// a test whose loads are faked claims it, so that the faked answers mean
// on an emulator what they mean on a kernel.
int __wrap_seccomp_attr_set(scmp_filter_ctx ctx, enum scmp_filter_attr attr,
                            uint32_t value) {
  if (attr == SCMP_FLTATR_CTL_TSYNC && seams.no_tsync) return -EOPNOTSUPP;
  if (attr == SCMP_FLTATR_CTL_TSYNC && seams.claim_tsync) return 0;
  return __real_seccomp_attr_set(ctx, attr, value);
}

int __wrap_seccomp_attr_get(const scmp_filter_ctx ctx,
                            enum scmp_filter_attr attr, uint32_t* value) {
  if (attr == SCMP_FLTATR_CTL_TSYNC && seams.claim_tsync) {
    *value = 1;
    return 0;
  }
  return __real_seccomp_attr_get(ctx, attr, value);
}

int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  int fd = __real_open(path, flags, mode);
  if (strcmp(path, MANUTIL_PRELOAD_LIST) == 0) {
    ++seams.list_opens;
    seams.list_fd = fd;
  }
  return fd;
}

void* __wrap_mmap(void* addr, size_t len, int prot, int flags, int fd,
                  off_t off) {
  if (fd >= 0 && fd == seams.list_fd) {
    ++seams.list_maps;
    if (seams.fail_list_map) {
      errno = ENOMEM;
      return MAP_FAILED;
    }
  }
  return __real_mmap(addr, len, prot, flags, fd, off);
}

int __wrap_prctl(int option, ...) {
  if (option == PR_GET_SECCOMP) {
    ++seams.prctl_calls;
    if (seams.fake_prctl) {
      errno = seams.prctl_errno;
      return seams.prctl_result;
    }
    return __real_prctl(option);
  }
  va_list ap;
  va_start(ap, option);
  unsigned long a2 = va_arg(ap, unsigned long);
  unsigned long a3 = va_arg(ap, unsigned long);
  unsigned long a4 = va_arg(ap, unsigned long);
  unsigned long a5 = va_arg(ap, unsigned long);
  va_end(ap);
  return __real_prctl(option, a2, a3, a4, a5);
}

scmp_filter_ctx __wrap_seccomp_init(uint32_t def_action) {
  if (seams.fail_init) {
    errno = ENOMEM;
    return nullptr;
  }
  return __real_seccomp_init(def_action);
}

int __wrap_seccomp_syscall_resolve_name(const char* name) {
  if (seams.record) seams.resolved.push_back(name);
  seams.last_name = name;
  if (seams.unknown_name == name) return __NR_SCMP_ERROR;
  return __real_seccomp_syscall_resolve_name(name);
}

int __wrap_seccomp_rule_add(scmp_filter_ctx ctx, uint32_t action, int nr,
                            unsigned int count, ...) {
  scmp_arg_cmp cmp[6] = {};
  va_list ap;
  va_start(ap, count);
  for (unsigned i = 0; i < count && i < 6; ++i)
    cmp[i] = va_arg(ap, scmp_arg_cmp);
  va_end(ap);
  if (seams.record)
    seams.added.push_back(describe_rule(seams.last_name, nr, count, cmp));
  if (seams.fail_rule_for == seams.last_name) {
    if (seams.rule_errno) errno = seams.rule_errno;
    return seams.rule_rc;
  }
  if (action != SCMP_ACT_ALLOW) return -EINVAL;  // every rule allows
  return seccomp_rule_add_array(ctx, action, nr, count, cmp);
}

// The library's own load, which generates the program anew: the sandbox
// uses it only where a program could not be exported.
int __wrap_seccomp_load(const scmp_filter_ctx ctx) {
  ++seams.library_loads;
  return __real_seccomp_load(ctx);
}

}  // extern "C"

namespace {

using testutil::ChildEnd;
using testutil::ChildResult;
using testutil::run_in_child;
using testutil::TempDir;

// What a child finds in its environment and working directory.
struct Preload {
  const char* ld_preload = nullptr;  // null: unset
  bool has_list = false;             // whether the system preload list exists
  std::string list;                  // and what it holds
};

Preload nothing() { return {}; }
Preload variable(const char* value) { return {value, false, {}}; }
Preload listed(std::string list, const char* value = nullptr) {
  return {value, true, std::move(list)};
}

// A directory holding the preload list (if any) for one child.
class Fixture {
 public:
  explicit Fixture(const Preload& preload) : preload_(preload) {
    if (preload.has_list) testutil::write_file(list_path(), preload.list);
  }
  std::string list_path() const { return dir_.file(MANUTIL_PRELOAD_LIST); }
  const TempDir& dir() const { return dir_; }

  // In the child: make the fixture the process's world.
  void enter() const {
    if (chdir(dir_.path().c_str()) != 0) _exit(99);
    if (preload_.ld_preload)
      setenv("LD_PRELOAD", preload_.ld_preload, 1);
    else
      unsetenv("LD_PRELOAD");
    unsetenv("MAN_DISABLE_SECCOMP");
  }

 private:
  Preload preload_;
  TempDir dir_{"manutil-sandbox"};
};

std::string program_prefix() {
  return std::string(program_invocation_name) + ": ";
}

// The rules of one filter, as the table gives them.
std::vector<const Rule*> table_rules(bool permissive,
                                     const Exceptions& exceptions) {
  std::vector<const Rule*> rules;
  sandbox_rules::for_each_rule(permissive, exceptions,
                               [&](const Rule& r) { rules.push_back(&r); });
  return rules;
}

// ---------------------------------------------------------------------------
// The table.

// A preload situation adds its own group of rules, after all the others,
// and changes none of them.
TEST(sandbox, preload_situations_only_append_their_groups) {
  auto names = [](const std::vector<const Rule*>& rules, size_t from) {
    std::vector<std::string> out;
    for (size_t i = from; i < rules.size(); ++i) out.push_back(rules[i]->name);
    return out;
  };
  const std::vector<std::string> sockets = {
      "connect", "recvmsg", "sendmsg", "sendto", "setsockopt", "socket"};
  std::vector<std::string> sockets_and_queues = sockets;
  sockets_and_queues.insert(sockets_and_queues.end(), {"msgget", "msgsnd"});
  struct Case {
    const char* what;
    Exceptions exceptions;
    const std::vector<std::string>* added;
  } cases[] = {
      {"sockets", {true, false}, &sockets},
      {"sockets and queues", {true, true}, &sockets_and_queues},
  };
  for (bool permissive : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(permissive ? "permissive, " : "strict, ") +
                   c.what);
      auto plain = table_rules(permissive, {});
      auto with = table_rules(permissive, c.exceptions);
      ASSERT_EQ(with.size(), plain.size() + c.added->size());
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), with.begin()));
      EXPECT_EQ(names(with, plain.size()), *c.added);
    }
}

// Which calls each filter admits at all, whatever their arguments: a call
// that creates, changes, locks or chowns files belongs to the permissive
// filter alone; calls that reach other processes, namespaces or the
// machine to neither; the calls every program needs, and the process's own
// timers, to both.
TEST(sandbox, each_filter_names_the_calls_its_programs_need) {
  auto named = [](bool permissive, const char* name) {
    auto rules = table_rules(permissive, {});
    return std::any_of(rules.begin(), rules.end(), [&](const Rule* r) {
      return strcmp(r->name, name) == 0;
    });
  };
  struct Case {
    const char* name;
    bool strict, permissive;
  } cases[] = {
      {"umask", true, true},          {"close_range", true, true},
      {"alarm", true, true},          {"setitimer", true, true},
      {"getitimer", true, true},      {"timer_create", true, true},
      {"timer_settime", true, true},  {"timer_delete", true, true},
      {"timerfd_create", true, true}, {"timerfd_settime", true, true},
      {"futex", true, true},          {"fcntl", true, true},
      {"creat", false, true},         {"unlink", false, true},
      {"rename", false, true},        {"mkdir", false, true},
      {"fchmod", false, true},        {"fchown", false, true},
      {"fchown32", false, true},      {"flock", false, true},
      {"chown", false, false},        {"lchown", false, false},
      {"fchownat", false, false},     {"setsid", false, false},
      {"setpgid", false, false},      {"ptrace", false, false},
      {"unshare", false, false},      {"setns", false, false},
      {"clone3", false, false},       {"mount", false, false},
      {"memfd_create", false, false}, {"process_vm_writev", false, false},
      {"socket", false, false},       {"seccomp", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(named(false, c.name), c.strict);
    EXPECT_EQ(named(true, c.name), c.permissive);
  }
}

TEST(sandbox, exceptions_are_the_socket_and_message_queue_calls) {
  std::set<std::string> socket, queue;
  for (const Rule& r : sandbox_rules::allow_list()) {
    if (r.exception == sandbox_rules::Exception::socket) socket.insert(r.name);
    if (r.exception == sandbox_rules::Exception::message_queue)
      queue.insert(r.name);
    if (r.exception != sandbox_rules::Exception::none) {
      EXPECT_EQ(r.mode, Mode::both) << r.name;
    }
  }
  EXPECT_EQ(socket, (std::set<std::string>{"connect", "recvmsg", "sendmsg",
                                           "sendto", "setsockopt", "socket"}));
  EXPECT_EQ(queue, (std::set<std::string>{"msgget", "msgsnd"}));
}

// The open flags are the target's own; the permissive filter's last pair
// refuses O_CREAT and the bit of O_TMPFILE that is not O_DIRECTORY, so that
// directories open.
TEST(sandbox, plain_open_mask_uses_the_targets_flags) {
  std::vector<const Rule*> opens;
  for (const Rule* r : table_rules(true, {}))
    if (strcmp(r->name, "open") == 0 || strcmp(r->name, "openat") == 0)
      opens.push_back(r);
  ASSERT_EQ(opens.size(), 6u);
  const Rule* last_open = opens[4];
  const Rule* last_openat = opens[5];
  EXPECT_STREQ(last_open->name, "open");
  EXPECT_STREQ(last_openat->name, "openat");
#if defined(__aarch64__) || defined(__x86_64__) || defined(__i386__)
  constexpr scmp_datum_t expected = 0x400040;
#else
  constexpr scmp_datum_t expected = O_CREAT | (O_TMPFILE & ~O_DIRECTORY);
#endif
  for (const Rule* r : {last_open, last_openat}) {
    ASSERT_EQ(r->count, 1u);
    EXPECT_EQ(r->cmp[0].arg, r == last_open ? 1u : 2u);
    EXPECT_EQ(r->cmp[0].op, SCMP_CMP_MASKED_EQ);
    EXPECT_EQ(r->cmp[0].datum_a, expected);
    EXPECT_EQ(r->cmp[0].datum_b, 0u);
    EXPECT_EQ(r->cmp[0].datum_a & O_DIRECTORY, 0u);
    EXPECT_NE(r->cmp[0].datum_a & O_TMPFILE, 0u);
  }
}

// ---------------------------------------------------------------------------
// Building a filter.

struct BuildCase {
  const char* what;
  Preload preload;
  bool permissive;
  Exceptions exceptions;
};

// Lines: the looked-up names, "--", the added rules, "--", list opens.
std::string build_report() {
  std::string out;
  for (const auto& n : seams.resolved) out += n + "\n";
  out += "--\n";
  for (const auto& a : seams.added) out += a + "\n";
  out += "--\nopens " + std::to_string(seams.list_opens) + "\n";
  return out;
}

// Whether the filter's own context, which holds every covered
// architecture but i386 (that one has a context of its own), gets a rule
// for name: only when one of those architectures has the call.
bool in_main_context(const char* name) {
  uint32_t native = seccomp_arch_native();
  bool x86 = native == SCMP_ARCH_X86_64 || native == SCMP_ARCH_X86 ||
             native == SCMP_ARCH_X32;
  if (!x86) return seccomp_syscall_resolve_name_arch(native, name) >= 0;
  return seccomp_syscall_resolve_name_arch(SCMP_ARCH_X86_64, name) >= 0 ||
         seccomp_syscall_resolve_name_arch(SCMP_ARCH_X32, name) >= 0;
}

// Every rule's name is looked up; a rule is added for each name that
// libseccomp knows and the main context's architectures have.
std::string expected_build_report(const std::vector<const Rule*>& rules,
                                  int opens) {
  std::string names, added;
  for (const Rule* r : rules) {
    names += std::string(r->name) + "\n";
    int nr = __real_seccomp_syscall_resolve_name(r->name);
    if (nr != __NR_SCMP_ERROR && in_main_context(r->name))
      added += describe_rule(r->name, nr, r->count, r->cmp) + "\n";
  }
  return names + "--\n" + added + "--\nopens " + std::to_string(opens) + "\n";
}

TEST(sandbox, asks_for_every_rule_of_the_table_in_order) {
  const BuildCase cases[] = {
      {"strict, nothing preloaded", {}, false, {}},
      {"permissive, nothing preloaded", {}, true, {}},
      {"strict, libsnoopy.so in LD_PRELOAD",
       variable("/usr/lib/x86_64-linux-gnu/libsnoopy.so"),
       false,
       {true, false}},
      {"permissive, libsnoopy.so in LD_PRELOAD",
       variable("/usr/lib/x86_64-linux-gnu/libsnoopy.so"),
       true,
       {true, false}},
      {"strict, libscep_pac.so in the list",
       listed("libscep_pac.so\n"),
       false,
       {true, true}},
      {"permissive, libscep_pac.so in the list",
       listed("libscep_pac.so\n"),
       true,
       {true, true}},
      {"strict, libesets_pac.so in LD_PRELOAD",
       variable("/opt/eset/libesets_pac.so"),
       false,
       {true, true}},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fixture(c.preload);
    ChildResult r = run_in_child([&] {
      fixture.enter();
      seams.record = true;
      scmp_filter_ctx ctx = sandbox_rules::make_seccomp_filter(c.permissive);
      seams.record = false;
      seccomp_release(ctx);
      fputs(build_report().c_str(), stdout);
    });
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.err, "");
    auto rules = table_rules(c.permissive, c.exceptions);
    // LD_PRELOAD alone answers the probes for libesets_pac.so; otherwise
    // the list is read, once.
    int opens =
        c.preload.ld_preload && strstr(c.preload.ld_preload, "libesets_pac.so")
            ? 0
            : 1;
    EXPECT_EQ(r.out, expected_build_report(rules, opens));
  }
}

TEST(sandbox, init_builds_strict_then_permissive_and_free_releases_both) {
  Fixture fixture(nothing());
  ChildResult r = run_in_child([&] {
    fixture.enter();
    debug_level = true;
    seams.record = true;
    struct sandbox* sandbox = sandbox_init();
    seams.record = false;
    printf("%zu %d %d\n", seams.resolved.size(),
           seccomp_arch_exist(sandbox->ctx, seccomp_arch_native()),
           seccomp_arch_exist(sandbox->permissive_ctx, seccomp_arch_native()));
    sandbox_free(sandbox);
    // With leak checking on, the child's exit reports a filter not freed.
  });
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.err,
            "initialising seccomp filter (permissive: 0)\n"
            "initialising seccomp filter (permissive: 1)\n");
  EXPECT_EQ(r.out, std::to_string(table_rules(false, {}).size() +
                                  table_rules(true, {}).size()) +
                       " 0 0\n");
}

TEST(sandbox, name_unknown_to_the_library_is_skipped_in_silence) {
  Fixture fixture(nothing());
  ChildResult r = run_in_child([&] {
    fixture.enter();
    debug_level = true;
    seams.unknown_name = "getpid";
    seams.record = true;
    seccomp_release(sandbox_rules::make_seccomp_filter(0));
    seams.record = false;
    bool looked_up =
        std::count(seams.resolved.begin(), seams.resolved.end(), "getpid") == 1;
    bool added = std::any_of(
        seams.added.begin(), seams.added.end(),
        [](const std::string& a) { return a.rfind("getpid ", 0) == 0; });
    printf("looked up %d, added %d, %zu rules\n", looked_up, added,
           seams.added.size());
  });
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.err, "initialising seccomp filter (permissive: 0)\n");
  size_t known = 0;
  for (const Rule* rule : table_rules(false, {}))
    if (strcmp(rule->name, "getpid") != 0 &&
        __real_seccomp_syscall_resolve_name(rule->name) != __NR_SCMP_ERROR &&
        in_main_context(rule->name))
      ++known;
  EXPECT_EQ(r.out,
            "looked up 1, added 0, " + std::to_string(known) + " rules\n");
}

TEST(sandbox, failures_end_the_process_with_status_two) {
  struct Case {
    const char* what;
    Preload preload;
    bool fail_init;
    const char* fail_rule_for;
    int rule_errno;
    int rule_rc;
    const char* message;
  } cases[] = {
      {"seccomp_init yields no context",
       {},
       true,
       "",
       0,
       0,
       "can't initialise seccomp filter: Cannot allocate memory"},
      {"first rule refused, errno set",
       {},
       false,
       "clock_getres",
       ENOMEM,
       -ENOMEM,
       "can't add seccomp rule: Cannot allocate memory"},
      {"last rule refused, errno set", variable("libsnoopy.so"), false,
       "socket", EINVAL, -EINVAL, "can't add seccomp rule: Invalid argument"},
      // The failed open of the missing list left ENOENT in errno; the
      // library's own code is the one to report.
      {"rule refused by return code only", variable("libsnoopy.so"), false,
       "connect", 0, -EEXIST, "can't add seccomp rule: File exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fixture(c.preload);
    ChildResult r = run_in_child([&] {
      fixture.enter();
      seams.fail_init = c.fail_init;
      seams.fail_rule_for = c.fail_rule_for;
      seams.rule_errno = c.rule_errno;
      seams.rule_rc = c.rule_rc;
      sandbox_rules::make_seccomp_filter(1);
      puts("returned");
    });
    EXPECT_EQ(r.exit_code(), 2) << r.describe();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, program_prefix() + c.message + "\n");
  }
}

// ---------------------------------------------------------------------------
// The built filters as data: the exported BPF program is run, for every
// system-call number of every architecture, against the table.

struct Program {
  std::vector<sock_filter> code;
};

constexpr uint32_t kBadProgram = 0xffffffffu;

// A classic-BPF interpreter for the instructions seccomp programs use.
uint32_t run_bpf(const Program& p, const seccomp_data& data,
                 std::string* fault) {
  uint32_t a = 0, x = 0, mem[BPF_MEMWORDS] = {};
  auto bad = [&](const char* why, size_t pc) {
    *fault = std::string(why) + " at " + std::to_string(pc);
    return kBadProgram;
  };
  for (size_t pc = 0; pc < p.code.size(); ++pc) {
    const sock_filter& f = p.code[pc];
    uint32_t src = BPF_SRC(f.code) == BPF_X ? x : f.k;
    switch (BPF_CLASS(f.code)) {
      case BPF_LD:
      case BPF_LDX: {
        uint32_t v;
        switch (BPF_MODE(f.code)) {
          case BPF_ABS:
            if (BPF_SIZE(f.code) != BPF_W || f.k % 4 || f.k + 4 > sizeof data)
              return bad("bad load", pc);
            memcpy(&v, reinterpret_cast<const char*>(&data) + f.k, 4);
            break;
          case BPF_IMM:
            v = f.k;
            break;
          case BPF_MEM:
            if (f.k >= BPF_MEMWORDS) return bad("bad memory word", pc);
            v = mem[f.k];
            break;
          case BPF_LEN:
            v = sizeof data;
            break;
          default:
            return bad("unknown load", pc);
        }
        (BPF_CLASS(f.code) == BPF_LD ? a : x) = v;
        break;
      }
      case BPF_ST:
      case BPF_STX:
        if (f.k >= BPF_MEMWORDS) return bad("bad memory word", pc);
        mem[f.k] = BPF_CLASS(f.code) == BPF_ST ? a : x;
        break;
      case BPF_ALU:
        switch (BPF_OP(f.code)) {
          case BPF_ADD:
            a += src;
            break;
          case BPF_SUB:
            a -= src;
            break;
          case BPF_MUL:
            a *= src;
            break;
          case BPF_DIV:
            if (!src) return bad("division by zero", pc);
            a /= src;
            break;
          case BPF_OR:
            a |= src;
            break;
          case BPF_AND:
            a &= src;
            break;
          case BPF_LSH:
            a <<= src;
            break;
          case BPF_RSH:
            a >>= src;
            break;
          case BPF_NEG:
            a = -a;
            break;
          case BPF_XOR:
            a ^= src;
            break;
          default:
            return bad("unknown alu", pc);
        }
        break;
      case BPF_JMP: {
        if (BPF_OP(f.code) == BPF_JA) {
          pc += f.k;
          break;
        }
        bool taken;
        switch (BPF_OP(f.code)) {
          case BPF_JEQ:
            taken = a == src;
            break;
          case BPF_JGT:
            taken = a > src;
            break;
          case BPF_JGE:
            taken = a >= src;
            break;
          case BPF_JSET:
            taken = (a & src) != 0;
            break;
          default:
            return bad("unknown jump", pc);
        }
        pc += taken ? f.jt : f.jf;
        break;
      }
      case BPF_RET:
        return BPF_RVAL(f.code) == BPF_A ? a : f.k;
      case BPF_MISC:
        if (BPF_MISCOP(f.code) == BPF_TAX)
          x = a;
        else
          a = x;
        break;
      default:
        return bad("unknown class", pc);
    }
  }
  return bad("ran off the end", p.code.size());
}

struct Arch {
  uint32_t token;  // libseccomp's architecture
  const char* name;
  uint32_t audit;    // what the kernel puts in seccomp_data.arch
  uint32_t nr_base;  // added to every system-call number
  bool wide;         // arguments compared as 64-bit values
};

const Arch kArches[] = {
    {SCMP_ARCH_X86_64, "x86_64", SCMP_ARCH_X86_64, 0, true},
    {SCMP_ARCH_X86, "x86", SCMP_ARCH_X86, 0, false},
    // x32 calls arrive as x86-64 ones with bit 30 set in the number.
    {SCMP_ARCH_X32, "x32", SCMP_ARCH_X86_64, 0x40000000u, false},
    {SCMP_ARCH_AARCH64, "aarch64", SCMP_ARCH_AARCH64, 0, true},
    {SCMP_ARCH_ARM, "arm", SCMP_ARCH_ARM, 0, false},
};

// The architectures a filter must cover: the native one and, on the x86
// family, the other two x86 ABIs.
std::set<uint32_t> covered_arches() {
  uint32_t native = seccomp_arch_native();
  switch (native) {
    case SCMP_ARCH_X86_64:
    case SCMP_ARCH_X86:
    case SCMP_ARCH_X32:
      return {SCMP_ARCH_X86_64, SCMP_ARCH_X86, SCMP_ARCH_X32};
    default:
      return {native};
  }
}

// How i386 also reaches the System V IPC and socket calls: through ipc(2)
// and socketcall(2), with the call's number in argument 0.  For each
// argument of the direct call, its position among ipc(2)'s (call, first,
// second, third, ptr, fifth), or kInMemory where the kernel reads it from
// memory; socketcall(2) reads all of them from memory.
constexpr int kInMemory = -1;
using Positions = std::array<int, 6>;
struct MuxCall {
  std::string name;
  Positions where;
};
constexpr int kM = kInMemory;
constexpr Positions kAllInMemory = {kM, kM, kM, kM, kM, kM};
const std::map<uint32_t, MuxCall> kIpcCalls = {
    {1, {"semop", {1, 4, 2, kM, kM, kM}}},
    {2, {"semget", {1, 2, 3, kM, kM, kM}}},
    {3, {"semctl", {1, 2, 3, kM, kM, kM}}},
    {4, {"semtimedop", {1, 4, 2, 5, kM, kM}}},
    {11, {"msgsnd", {1, 4, 2, 3, kM, kM}}},
    {12, {"msgrcv", {1, kM, 2, kM, 3, kM}}},
    {13, {"msgget", {1, 2, kM, kM, kM, kM}}},
    {14, {"msgctl", {1, 2, 4, kM, kM, kM}}},
    {21, {"shmat", {1, 4, 2, kM, kM, kM}}},
    {22, {"shmdt", {4, kM, kM, kM, kM, kM}}},
    {23, {"shmget", {1, 2, 3, kM, kM, kM}}},
    {24, {"shmctl", {1, 2, 4, kM, kM, kM}}}};
const std::map<uint32_t, MuxCall> kSocketCalls = {
    {1, {"socket", kAllInMemory}},      {2, {"bind", kAllInMemory}},
    {3, {"connect", kAllInMemory}},     {4, {"listen", kAllInMemory}},
    {5, {"accept", kAllInMemory}},      {6, {"getsockname", kAllInMemory}},
    {7, {"getpeername", kAllInMemory}}, {8, {"socketpair", kAllInMemory}},
    {9, {"send", kAllInMemory}},        {10, {"recv", kAllInMemory}},
    {11, {"sendto", kAllInMemory}},     {12, {"recvfrom", kAllInMemory}},
    {13, {"shutdown", kAllInMemory}},   {14, {"setsockopt", kAllInMemory}},
    {15, {"getsockopt", kAllInMemory}}, {16, {"sendmsg", kAllInMemory}},
    {17, {"recvmsg", kAllInMemory}},    {18, {"accept4", kAllInMemory}},
    {19, {"recvmmsg", kAllInMemory}},   {20, {"sendmmsg", kAllInMemory}}};

// Where i386 passes the arguments of a call it can also multiplex, or null.
const Positions* i386_multiplexed(const std::string& name) {
  for (const auto* calls : {&kIpcCalls, &kSocketCalls})
    for (const auto& [call, mux] : *calls)
      if (mux.name == name) return &mux.where;
  return nullptr;
}

using RuleMap = std::map<std::string, std::vector<const Rule*>>;

// Whether one of rules admits a call whose argument i sits at position
// where[i] of args; a comparison on an argument without a position fails.
bool table_admits(const std::vector<const Rule*>& rules, const uint64_t* args,
                  const Positions& where = {0, 1, 2, 3, 4, 5}) {
  for (const Rule* r : rules) {
    bool all = true;
    for (unsigned i = 0; i < r->count; ++i) {
      const scmp_arg_cmp& c = r->cmp[i];
      if (where[c.arg] == kInMemory) {
        all = false;
        break;
      }
      uint64_t v = args[where[c.arg]];
      all = all && (c.op == SCMP_CMP_EQ ? v == c.datum_a
                                        : (v & c.datum_a) == c.datum_b);
    }
    if (all) return true;
  }
  return false;
}

// The rules of a call that i386 can multiplex that libseccomp can also put
// on its direct form: those whose every argument the multiplexer passes in
// the same position.  The others cannot be had for the direct call alone,
// so the filter refuses it.
std::vector<const Rule*> direct_i386_rules(
    const std::vector<const Rule*>& rules, const Positions& where) {
  std::vector<const Rule*> kept;
  for (const Rule* r : rules)
    if (std::all_of(r->cmp, r->cmp + r->count, [&](const scmp_arg_cmp& c) {
          return where[c.arg] == static_cast<int>(c.arg);
        }))
      kept.push_back(r);
  return kept;
}

using Args = std::vector<uint64_t>;

// Argument vectors around every comparison of rules: each value that
// satisfies one, each single-bit change of it, and arbitrary values.
std::vector<Args> candidate_args(const std::vector<const Rule*>& rules,
                                 bool wide) {
  uint64_t limit = wide ? ~0ull : 0xffffffffull;
  Args junk(6);
  for (unsigned i = 0; i < 6; ++i)
    junk[i] = (0x9abcdef012345678ull + 0x1111ull * i) & limit;
  std::map<unsigned, std::set<uint64_t>> values;
  for (const Rule* r : rules) {
    for (unsigned i = 0; i < r->count; ++i) {
      const scmp_arg_cmp& c = r->cmp[i];
      auto& v = values[c.arg];
      v.insert({0, junk[c.arg], c.datum_a, c.datum_b});
      uint64_t want = c.op == SCMP_CMP_EQ ? c.datum_a : c.datum_b;
      uint64_t mask = c.op == SCMP_CMP_EQ ? ~0ull : c.datum_a;
      v.insert({want + 1, want | (~mask & 0x0f0f0f0f0f0f0f0full)});
      for (unsigned bit = 0; bit < 64; ++bit)
        if (mask & (1ull << bit)) v.insert(want ^ (1ull << bit));
    }
  }
  std::vector<Args> out{junk};
  for (auto& [pos, set] : values) {
    std::vector<Args> next;
    for (const Args& base : out)
      for (uint64_t v : set) {
        Args a = base;
        a[pos] = v & limit;
        next.push_back(a);
      }
    out = std::move(next);
  }
  return out;
}

std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

class FilterCheck {
 public:
  FilterCheck(const Program& program, const RuleMap& rules, uint32_t bad_arch)
      : program_(program), rules_(rules), bad_arch_(bad_arch) {}

  // Every system-call number of arch, judged as the table says.
  void covered(const Arch& arch) {
    Args junk = candidate_args({}, arch.wide)[0];
    for (uint32_t k = 0; k < 1024; ++k) {
      uint32_t nr = arch.nr_base + k;
      char* raw = seccomp_syscall_resolve_num_arch(arch.token, nr);
      std::string name = raw ? raw : "";
      free(raw);
      if (arch.token == SCMP_ARCH_X86 && name == "ipc") {
        multiplexed(arch, nr, kIpcCalls);
        continue;
      }
      if (arch.token == SCMP_ARCH_X86 && name == "socketcall") {
        multiplexed(arch, nr, kSocketCalls);
        continue;
      }
      auto it = rules_.find(name);
      if (it == rules_.end()) {
        expect(arch, nr, name, junk, deny());
        continue;
      }
      const Positions* mux =
          arch.token == SCMP_ARCH_X86 ? i386_multiplexed(name) : nullptr;
      std::vector<const Rule*> judged =
          mux ? direct_i386_rules(it->second, *mux) : it->second;
      for (const Args& args : candidate_args(it->second, arch.wide))
        expect(arch, nr, name, args,
               table_admits(judged, args.data()) ? allow() : deny());
    }
  }

  // An architecture outside the filter gets the library's bad-arch action.
  void foreign(const Arch& arch) {
    Args junk = candidate_args({}, arch.wide)[0];
    for (uint32_t k : {0u, 1u, 39u, 172u})
      expect(arch, arch.nr_base + k, "any", junk, bad_arch_);
  }

  // The number of calls judged otherwise than the table says, and the
  // first few of them.
  int mismatch_count() const { return mismatch_count_; }
  std::string mismatches() const {
    std::string all;
    for (const auto& m : mismatches_) all += "\n  " + m;
    return all;
  }

 private:
  static uint32_t allow() { return SCMP_ACT_ALLOW; }
  static uint32_t deny() { return SCMP_ACT_ERRNO(ENOSYS); }

  // ipc(2) and socketcall(2) carry the call in argument 0.  A call outside
  // the table must be refused, and one in it judged by its rules with its
  // arguments where the multiplexer passes them.  The argument vectors also
  // satisfy each comparison in the direct call's positions, where a filter
  // that kept those positions would wrongly admit the call.
  void multiplexed(const Arch& arch, uint32_t nr,
                   const std::map<uint32_t, MuxCall>& calls) {
    Args junk = candidate_args({}, arch.wide)[0];
    for (uint32_t call = 0; call < 32; ++call) {
      auto named = calls.find(call);
      auto it =
          named == calls.end() ? rules_.end() : rules_.find(named->second.name);
      std::string what =
          "multiplexed " +
          (named == calls.end() ? std::to_string(call) : named->second.name);
      if (it == rules_.end()) {
        Args args = junk;
        args[0] = call;
        expect(arch, nr, what, args, deny());
        continue;
      }
      const Positions& where = named->second.where;
      std::vector<Rule> moved;
      for (const Rule* r : it->second) {
        moved.push_back(*r);
        Rule& m = moved.back();
        m.count = 0;
        for (unsigned i = 0; i < r->count; ++i)
          if (where[r->cmp[i].arg] != kInMemory) {
            m.cmp[m.count] = r->cmp[i];
            m.cmp[m.count++].arg = static_cast<unsigned>(where[r->cmp[i].arg]);
          }
      }
      std::vector<const Rule*> probes = it->second;
      for (const Rule& m : moved) probes.push_back(&m);
      for (Args args : candidate_args(probes, arch.wide)) {
        args[0] = call;
        expect(arch, nr, what, args,
               table_admits(it->second, args.data(), where) ? allow() : deny());
      }
    }
  }

  void expect(const Arch& arch, uint32_t nr, const std::string& name,
              const Args& args, uint32_t want) {
    seccomp_data data{};
    data.nr = static_cast<int>(nr);
    data.arch = arch.audit;
    for (unsigned i = 0; i < 6; ++i) data.args[i] = args[i];
    std::string fault;
    uint32_t got = run_bpf(program_, data, &fault);
    if (got == want) return;
    if (++mismatch_count_ > 5) return;
    std::ostringstream s;
    s << arch.name << " " << (name.empty() ? "?" : name) << " (" << nr << ")";
    for (unsigned i = 0; i < 6; ++i) s << " a" << i << "=" << hex(args[i]);
    s << ": filter " << hex(got) << ", expected " << hex(want) << fault;
    mismatches_.push_back(s.str());
  }

  const Program& program_;
  const RuleMap& rules_;
  uint32_t bad_arch_;
  std::vector<std::string> mismatches_;
  int mismatch_count_ = 0;
};

uint32_t default_bad_arch_action() {
  scmp_filter_ctx ctx = __real_seccomp_init(SCMP_ACT_ALLOW);
  uint32_t value = 0;
  EXPECT_EQ(seccomp_attr_get(ctx, SCMP_FLTATR_ACT_BADARCH, &value), 0);
  seccomp_release(ctx);
  return value;
}

TEST(sandbox, exported_filters_match_the_table_on_every_architecture) {
  struct Case {
    const char* what;
    Preload preload;
    bool permissive;
    Exceptions exceptions;
  } cases[] = {
      {"strict", {}, false, {}},
      {"permissive", {}, true, {}},
      {"strict, libsnoopy.so", variable("libsnoopy.so"), false, {true, false}},
      {"permissive, libsnoopy.so",
       variable("libsnoopy.so"),
       true,
       {true, false}},
      {"strict, libscep_pac.so", listed("libscep_pac.so"), false, {true, true}},
      {"permissive, libscep_pac.so",
       listed("libscep_pac.so"),
       true,
       {true, true}},
  };
  uint32_t bad_arch = default_bad_arch_action();
  std::set<uint32_t> covered = covered_arches();
  ASSERT_TRUE(covered.count(seccomp_arch_native()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fixture(c.preload);
    ChildResult r = run_in_child([&] {
      fixture.enter();
      scmp_filter_ctx ctx = sandbox_rules::make_seccomp_filter(c.permissive);
      fflush(stdout);
      if (seccomp_export_bpf(ctx, STDOUT_FILENO) != 0) _exit(3);
      seccomp_release(ctx);
    });
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    ASSERT_EQ(r.out.size() % sizeof(sock_filter), 0u);
    ASSERT_FALSE(r.out.empty());
    Program program;
    program.code.resize(r.out.size() / sizeof(sock_filter));
    memcpy(program.code.data(), r.out.data(), r.out.size());

    RuleMap rules;
    for (const Rule* rule : table_rules(c.permissive, c.exceptions))
      if (__real_seccomp_syscall_resolve_name(rule->name) != __NR_SCMP_ERROR)
        rules[rule->name].push_back(rule);

    FilterCheck check(program, rules, bad_arch);
    for (const Arch& arch : kArches) {
      if (covered.count(arch.token))
        check.covered(arch);
      else if (!(arch.audit == SCMP_ARCH_X86_64 &&
                 covered.count(SCMP_ARCH_X86_64)))
        check.foreign(arch);
    }
    EXPECT_EQ(check.mismatch_count(), 0) << check.mismatches();
  }
}

// The terminal filter as data: on every architecture the sandbox covers,
// ioctl requests whose low 32 bits are one of those that reach the
// terminal's other users fail with EPERM, whatever the high bits; every
// other request and every other call passes to the filter below it.
TEST(sandbox, terminal_filter_refuses_only_requests_that_reach_others) {
  ChildResult r = run_in_child([&] {
    scmp_filter_ctx ctx = sandbox_rules::make_terminal_filter();
    fflush(stdout);
    if (seccomp_export_bpf(ctx, STDOUT_FILENO) != 0) _exit(3);
    seccomp_release(ctx);
  });
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  ASSERT_FALSE(r.out.empty());
  ASSERT_EQ(r.out.size() % sizeof(sock_filter), 0u);
  Program program;
  program.code.resize(r.out.size() / sizeof(sock_filter));
  memcpy(program.code.data(), r.out.data(), r.out.size());

  auto requests = sandbox_rules::terminal_requests();
  EXPECT_EQ(std::set<scmp_datum_t>(requests.begin(), requests.end()),
            (std::set<scmp_datum_t>{TIOCSTI, TIOCLINUX, TIOCSPGRP, TIOCSCTTY,
                                    TIOCNOTTY, TIOCVHANGUP, TIOCSWINSZ,
                                    TIOCCONS}));
  constexpr uint64_t kHigh[] = {0, 1ull << 32, 0xffffffff00000000ull};
  // What a pager asks: its terminal's modes, set and read, its size, the
  // foreground, and flushing.
  const uint64_t others[] = {TCGETS,      TCSETS,      TCSETSW,   TCSETSF,
                             TIOCGWINSZ,  TIOCGPGRP,   TCFLSH,    FIONREAD,
                             TIOCSTI + 1, TIOCLINUX - 1, TIOCSTI | TIOCLINUX,
                             0};
  uint32_t bad_arch = default_bad_arch_action();
  std::set<uint32_t> covered = covered_arches();
  int checked = 0;
  std::string wrong;
  auto expect = [&](const Arch& arch, uint32_t nr, uint64_t request,
                    uint32_t want) {
    seccomp_data data{};
    data.nr = static_cast<int>(nr);
    data.arch = arch.audit;
    data.args[0] = 1;
    data.args[1] = request;
    std::string fault;
    uint32_t got = run_bpf(program, data, &fault);
    ++checked;
    if (got != want && wrong.size() < 2000)
      wrong += std::string("\n  ") + arch.name + " " + std::to_string(nr) +
               " request " + hex(request) + ": filter " + hex(got) +
               ", expected " + hex(want) + fault;
  };
  for (const Arch& arch : kArches) {
    if (!covered.count(arch.token)) {
      if (arch.audit == SCMP_ARCH_X86_64 && covered.count(SCMP_ARCH_X86_64))
        continue;  // x32 under an x86-64 filter is judged as covered
      expect(arch, arch.nr_base + 16, TIOCSTI, bad_arch);
      continue;
    }
    int ioctl = seccomp_syscall_resolve_name_arch(arch.token, "ioctl");
    ASSERT_GE(ioctl, 0) << arch.name;
    for (uint32_t k = 0; k < 1024; ++k) {
      uint32_t nr = arch.nr_base + k;
      if (nr != static_cast<uint32_t>(ioctl)) {
        expect(arch, nr, TIOCSTI, SCMP_ACT_ALLOW);
        continue;
      }
      for (uint64_t high : kHigh) {
        for (scmp_datum_t request : requests)
          expect(arch, nr, high | request, SCMP_ACT_ERRNO(EPERM));
        for (uint64_t other : others)
          expect(arch, nr, high | other, SCMP_ACT_ALLOW);
      }
    }
  }
  EXPECT_EQ(wrong, "");
  EXPECT_GT(checked, 1024);
}

// One filter, built and exported in a child, nothing preloaded.
Program exported_filter(bool permissive) {
  Fixture fixture(nothing());
  ChildResult r = run_in_child([&] {
    fixture.enter();
    scmp_filter_ctx ctx = sandbox_rules::make_seccomp_filter(permissive);
    fflush(stdout);
    if (seccomp_export_bpf(ctx, STDOUT_FILENO) != 0) _exit(3);
    seccomp_release(ctx);
  });
  Program program;
  EXPECT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out.size() % sizeof(sock_filter), 0u);
  program.code.resize(r.out.size() / sizeof(sock_filter));
  memcpy(program.code.data(), r.out.data(),
         program.code.size() * sizeof(sock_filter));
  return program;
}

// The decisions that keep a confined helper from reaching other
// processes, and those that let real helpers work, run as data on every
// architecture the filters cover: shared futexes may be waited on but not
// woken or requeued; the strict filter takes no locks, leases or directory
// notifications; timers run only on the process's own clocks; ownership and
// whole-file locks only under the permissive filter.
TEST(sandbox, filters_judge_calls_by_what_they_reach) {
  Program strict = exported_filter(false);
  Program permissive = exported_filter(true);
  ASSERT_FALSE(strict.code.empty());
  ASSERT_FALSE(permissive.code.empty());
  // The kernel reads these arguments as int or unsigned int: high bits
  // change nothing.
  constexpr uint64_t kHigh = 0x8000008000000000ull;
  auto cpu_clock = [](int pid, int which, bool thread) {
    return static_cast<uint64_t>(static_cast<uint32_t>(
        (~static_cast<uint32_t>(pid) << 3) | (thread ? 4u : 0u) |
        static_cast<uint32_t>(which)));
  };
  struct Case {
    const char* what;
    std::vector<const char*> names;
    unsigned arg;
    uint64_t value;
    bool strict, permissive;
  } cases[] = {
      {"FUTEX_WAIT_PRIVATE", {"futex"}, 1, FUTEX_WAIT_PRIVATE, true, true},
      {"FUTEX_WAKE_PRIVATE", {"futex"}, 1, FUTEX_WAKE_PRIVATE, true, true},
      {"FUTEX_CMP_REQUEUE_PRIVATE", {"futex"}, 1, FUTEX_CMP_REQUEUE_PRIVATE,
       true, true},
      {"FUTEX_LOCK_PI_PRIVATE", {"futex"}, 1, FUTEX_LOCK_PI_PRIVATE, true,
       true},
      {"shared FUTEX_WAIT", {"futex"}, 1, FUTEX_WAIT, true, true},
      // pthread_join waits so for the kernel's wake at a thread's exit.
      {"shared FUTEX_WAIT_BITSET, realtime", {"futex"}, 1,
       FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, true, true},
      {"shared FUTEX_WAIT, high bits", {"futex"}, 1, kHigh | FUTEX_WAIT, true,
       true},
      {"shared FUTEX_WAKE", {"futex"}, 1, FUTEX_WAKE, false, false},
      {"shared FUTEX_WAKE, realtime", {"futex"}, 1,
       FUTEX_WAKE | FUTEX_CLOCK_REALTIME, false, false},
      {"shared FUTEX_WAKE_BITSET", {"futex"}, 1, FUTEX_WAKE_BITSET, false,
       false},
      {"shared FUTEX_REQUEUE", {"futex"}, 1, FUTEX_REQUEUE, false, false},
      {"shared FUTEX_CMP_REQUEUE", {"futex"}, 1, FUTEX_CMP_REQUEUE, false,
       false},
      {"shared FUTEX_WAKE_OP", {"futex"}, 1, FUTEX_WAKE_OP, false, false},
      {"shared FUTEX_UNLOCK_PI", {"futex"}, 1, FUTEX_UNLOCK_PI, false, false},
      {"shared FUTEX_CMP_REQUEUE_PI", {"futex"}, 1, FUTEX_CMP_REQUEUE_PI,
       false, false},
      {"shared FUTEX_WAIT_REQUEUE_PI", {"futex"}, 1, FUTEX_WAIT_REQUEUE_PI,
       false, false},
      {"FUTEX_WAKE, private flag in the high bits", {"futex"}, 1,
       (uint64_t{FUTEX_PRIVATE_FLAG} << 32) | FUTEX_WAKE, false, false},
      {"F_GETFD", {"fcntl", "fcntl64"}, 1, F_GETFD, true, true},
      {"F_SETFD", {"fcntl", "fcntl64"}, 1, F_SETFD, true, true},
      {"F_GETFL", {"fcntl", "fcntl64"}, 1, F_GETFL, true, true},
      {"F_SETFL", {"fcntl", "fcntl64"}, 1, F_SETFL, true, true},
      {"F_DUPFD", {"fcntl", "fcntl64"}, 1, F_DUPFD, true, true},
      {"F_DUPFD_CLOEXEC", {"fcntl", "fcntl64"}, 1, F_DUPFD_CLOEXEC, true,
       true},
      {"F_GETLK", {"fcntl", "fcntl64"}, 1, F_GETLK, true, true},
      {"F_OFD_GETLK", {"fcntl", "fcntl64"}, 1, F_OFD_GETLK, true, true},
      {"F_GETPIPE_SZ", {"fcntl", "fcntl64"}, 1, F_GETPIPE_SZ, true, true},
      {"F_SETPIPE_SZ", {"fcntl", "fcntl64"}, 1, F_SETPIPE_SZ, true, true},
      {"F_GETFD, high bits", {"fcntl", "fcntl64"}, 1, kHigh | F_GETFD, true,
       true},
      {"F_SETLK", {"fcntl", "fcntl64"}, 1, F_SETLK, false, true},
      {"F_SETLKW", {"fcntl", "fcntl64"}, 1, F_SETLKW, false, true},
      {"F_SETLK, high bits", {"fcntl", "fcntl64"}, 1, kHigh | F_SETLK, false,
       true},
      {"i386's F_SETLK64", {"fcntl", "fcntl64"}, 1, 13, false, true},
      {"i386's F_SETLKW64", {"fcntl", "fcntl64"}, 1, 14, false, true},
      {"F_OFD_SETLK", {"fcntl", "fcntl64"}, 1, F_OFD_SETLK, false, true},
      {"F_OFD_SETLKW", {"fcntl", "fcntl64"}, 1, F_OFD_SETLKW, false, true},
      {"F_SETLEASE", {"fcntl", "fcntl64"}, 1, F_SETLEASE, false, true},
      {"F_NOTIFY", {"fcntl", "fcntl64"}, 1, F_NOTIFY, false, true},
      {"F_ADD_SEALS", {"fcntl", "fcntl64"}, 1, F_ADD_SEALS, false, true},
      {"timer on CLOCK_MONOTONIC", {"timer_create"}, 0, CLOCK_MONOTONIC, true,
       true},
      {"timer on CLOCK_REALTIME", {"timer_create"}, 0, CLOCK_REALTIME, true,
       true},
      {"timer on CLOCK_BOOTTIME", {"timer_create"}, 0, CLOCK_BOOTTIME, true,
       true},
      {"timer on this process's CPU clock", {"timer_create"}, 0,
       cpu_clock(0, 2, false), true, true},
      {"timer on this thread's CPU clock", {"timer_create"}, 0,
       cpu_clock(0, 2, true), true, true},
      {"timer on another process's CPU clock", {"timer_create"}, 0,
       cpu_clock(1234, 2, false), false, false},
      {"timer on another thread's CPU clock", {"timer_create"}, 0,
       cpu_clock(1, 0, true), false, false},
      {"alarm", {"alarm"}, 0, 1, true, true},
      {"setitimer", {"setitimer"}, 0, 0, true, true},
      {"timerfd_create", {"timerfd_create"}, 0, CLOCK_MONOTONIC, true, true},
      {"timerfd_settime", {"timerfd_settime", "timerfd_settime64"}, 1, 0,
       true, true},
      {"timer_settime", {"timer_settime", "timer_settime64"}, 1, 0, true,
       true},
      {"fchown", {"fchown", "fchown32"}, 1, 0, false, true},
      {"flock", {"flock"}, 1, LOCK_EX, false, true},
  };
  std::set<uint32_t> covered = covered_arches();
  std::string wrong;
  std::set<std::string> unjudged;
  for (const Case& c : cases) unjudged.insert(c.what);
  for (const Arch& arch : kArches) {
    if (!covered.count(arch.token)) continue;
    for (const Case& c : cases)
      for (const char* name : c.names) {
        int nr = seccomp_syscall_resolve_name_arch(arch.token, name);
        if (nr < 0) continue;  // not a call of this architecture
        unjudged.erase(c.what);
        seccomp_data data{};
        data.nr = nr;
        data.arch = arch.audit;
        data.args[c.arg] = arch.wide ? c.value : c.value & 0xffffffffull;
        for (bool perm : {false, true}) {
          std::string fault;
          uint32_t got = run_bpf(perm ? permissive : strict, data, &fault);
          uint32_t want = (perm ? c.permissive : c.strict)
                              ? SCMP_ACT_ALLOW
                              : SCMP_ACT_ERRNO(ENOSYS);
          if (got != want)
            wrong += std::string("\n  ") + arch.name + " " + name + " " +
                     c.what + (perm ? ", permissive" : ", strict") +
                     ": filter " + hex(got) + ", expected " + hex(want) +
                     fault;
        }
      }
  }
  EXPECT_EQ(wrong, "");
  // Every case was judged on some architecture; only alarm(2) is missing
  // from arm64, whose C library arms it with setitimer.
  unjudged.erase("alarm");
  EXPECT_EQ(unjudged, std::set<std::string>());
}

#if MANUTIL_BUILT_PROGRAMS
// The programs compiled into the library are those that libseccomp makes
// of the table here, without preload exceptions: a table changed without
// the programs being made again, or a generator that built them otherwise
// than sandbox_init builds its filters, shows here.
TEST(sandbox, programs_made_at_build_time_are_those_of_the_table) {
  struct Case {
    const char* what;
    const sock_filter* code;
    size_t length;
    int which;  // 0 strict, 1 permissive, 2 terminal
  } cases[] = {
      {"strict", kBuiltStrict, std::size(kBuiltStrict), 0},
      {"permissive", kBuiltPermissive, std::size(kBuiltPermissive), 1},
      {"terminal", kBuiltTerminal, std::size(kBuiltTerminal), 2},
  };
  Fixture fixture(nothing());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult r = run_in_child([&] {
      fixture.enter();
      scmp_filter_ctx ctx = c.which == 2
                                ? sandbox_rules::make_terminal_filter()
                                : sandbox_rules::make_seccomp_filter(c.which);
      fflush(stdout);
      if (seccomp_export_bpf(ctx, STDOUT_FILENO) != 0) _exit(3);
      seccomp_release(ctx);
    });
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    ASSERT_EQ(r.out.size(), c.length * sizeof(sock_filter));
    EXPECT_EQ(memcmp(r.out.data(), c.code, r.out.size()), 0);
  }
}
#endif

// ---------------------------------------------------------------------------
// The preload probe.

TEST(sandbox, probe_matches_plain_substrings_of_the_variable_or_the_list) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    Preload preload;
    const char* fragment;
    bool fail_map;
    bool found;
    int opens;
    int maps;
  } cases[] = {
      {"nothing preloaded, no list", {}, "libsnoopy.so", false, false, 1, 0},
      {"variable holds a full path", variable("/opt/snoopy/lib/libsnoopy.so"),
       "libsnoopy.so", false, true, 0, 0},
      {"variable without it, list with it",
       listed("libsnoopy.so\n", "/lib/libother.so"), "libsnoopy.so", false,
       true, 1, 1},
      {"empty variable, list with it", listed("/usr/lib/libscep_pac.so\n", ""),
       "libscep_pac.so", false, true, 1, 1},
      {"version suffix and directory",
       listed("/usr/lib/x86_64-linux-gnu/libesets_pac.so.1.2.3\n"),
       "libesets_pac.so", false, true, 1, 1},
      {"list without a final newline", listed("a.so libsnoopy.so"),
       "libsnoopy.so", false, true, 1, 1},
      {"list starting with NUL", listed("\0libsnoopy.so\n"s), "libsnoopy.so",
       false, false, 1, 1},
      {"text after a NUL", listed("libother.so\0libsnoopy.so\n"s),
       "libsnoopy.so", false, false, 1, 1},
      {"empty list", listed(""), "libsnoopy.so", false, false, 1, 0},
      {"list that cannot be mapped", listed("libsnoopy.so\n"), "libsnoopy.so",
       true, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fixture(c.preload);
    ChildResult r = run_in_child([&] {
      fixture.enter();
      seams.fail_list_map = c.fail_map;
      int fds = testutil::count_open_fds();
      bool found = sandbox_rules::search_ld_preload(c.fragment);
      printf("found %d opens %d maps %d fds %d\n", found, seams.list_opens,
             seams.list_maps, testutil::count_open_fds() - fds);
    });
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "found " + std::to_string(c.found) + " opens " +
                         std::to_string(c.opens) + " maps " +
                         std::to_string(c.maps) + " fds 0\n");
  }
}

TEST(sandbox, list_is_read_once_though_probed_many_times) {
  Fixture fixture(listed("/usr/lib/libscep_pac.so\n"));
  std::string list = fixture.list_path();
  ChildResult r = run_in_child([&] {
    fixture.enter();
    struct sandbox* sandbox = sandbox_init();  // four probes per filter
    sandbox_free(sandbox);
    bool scep = true;
    for (int i = 0; i < 10; ++i)
      scep = scep && sandbox_rules::search_ld_preload("libscep_pac.so");
    // A changed or removed list is not read again.
    testutil::write_file(list, "libsnoopy.so\n");
    bool snoopy = sandbox_rules::search_ld_preload("libsnoopy.so");
    unlink(list.c_str());
    scep = scep && sandbox_rules::search_ld_preload("libscep_pac.so");
    printf("scep %d snoopy %d opens %d maps %d\n", scep, snoopy,
           seams.list_opens, seams.list_maps);
  });
  ASSERT_EQ(r.exit_code(), 0) << r.describe();
  EXPECT_EQ(r.out, "scep 1 snoopy 0 opens 1 maps 1\n");
}

// ---------------------------------------------------------------------------
// The load procedure.

constexpr const char* kLoading0 = "loading seccomp filter (permissive: 0)\n";
constexpr const char* kLoading1 = "loading seccomp filter (permissive: 1)\n";
constexpr const char* kUnavailable =
    "seccomp filtering requires a kernel configured with "
    "CONFIG_SECCOMP_FILTER\n";
constexpr const char* kByUser = "seccomp filter disabled by user request\n";
constexpr const char* kValgrind =
    "seccomp filter disabled while running under Valgrind\n";
constexpr const char* kAlready = "seccomp already enabled\n";

// An answer a seam gives in place of the real call.
struct Fake {
  bool on = false;
  int result = 0;
  int err = 0;  // errno it leaves; 0: untouched
};
constexpr Fake kReal{};
constexpr Fake prctl_says(int result, int err = 0) {
  return {true, result, err};
}
constexpr Fake load_fails(int err) { return {true, -1, err}; }
// The kernel could not synchronise the thread it names.
constexpr Fake thread_left_out() { return {true, 4242, 0}; }

struct LoadCase {
  const char* what;
  // Steps: 'S' sandbox_load, 'P' sandbox_load_permissive, 'D' set
  // MAN_DISABLE_SECCOMP=1, 'E' leave a stale EINVAL in errno, 'T' start a
  // thread that stays.
  const char* steps;
  std::string err;  // standard error, debugging on
  int status;       // exit status
  // After the steps: whether the kernel reports a filter in force, the number
  // of seccomp_load and PR_GET_SECCOMP calls, and what a new file's creation
  // gave (only a strict filter refuses it).
  const char* report;
  Fake prctl = kReal;
  Fake load = kReal;
  const char* disable = nullptr;  // MAN_DISABLE_SECCOMP; null: unset
  Preload preload = {};
  bool no_tsync = false;
  // Loads that got as far as Landlock, each ending with a line that says
  // what the kernel at hand gave; the sandbox tests check what it says.
  int landlock_lines = 0;
};

// Whether line is the one with which a load ends its Landlock part.
bool is_landlock_line(const std::string& line) {
  long abi;
  char rest[2];
  return line.rfind("no Landlock: ", 0) == 0 ||
         sscanf(line.c_str(), "Landlock ABI %ld: %1c", &abi, rest) == 2;
}

// err without its Landlock lines, which are counted in *lines.
std::string without_landlock_lines(const std::string& err, int* lines) {
  std::string kept;
  *lines = 0;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (is_landlock_line(line)) {
      ++*lines;
      continue;
    }
    kept += line + (in.eof() ? "" : "\n");
  }
  return kept;
}

void* stay(void*) {
  for (;;) pause();
}

ChildResult run_load_case(const LoadCase& c) {
  Fixture fixture(c.preload);
  return run_in_child(
      [&] {
        fixture.enter();
        if (c.disable) setenv("MAN_DISABLE_SECCOMP", c.disable, 1);
        seams.no_tsync = c.no_tsync;
        seams.claim_tsync = c.load.on;
        struct sandbox* sandbox = sandbox_init();
        seams.fake_prctl = c.prctl.on;
        seams.prctl_result = c.prctl.result;
        seams.prctl_errno = c.prctl.err;
        seams.fake_load = c.load.on;
        seams.load_errno = c.load.err;
        seams.load_rc = c.load.result;
        seams.prctl_calls = 0;
        debug_level = true;
        for (const char* s = c.steps; *s; ++s) {
          if (*s == 'S') sandbox_load(sandbox);
          if (*s == 'P') sandbox_load_permissive(sandbox);
          if (*s == 'D') setenv("MAN_DISABLE_SECCOMP", "1", 1);
          if (*s == 'E') errno = EINVAL;
          pthread_t thread;
          if (*s == 'T') pthread_create(&thread, nullptr, stay, nullptr);
        }
        debug_level = false;
        int fd = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, "made", O_WRONLY | O_CREAT, 0644));
        printf("%s loads %d prctl %d create %s\n",
               __real_prctl(PR_GET_SECCOMP) == 2 ? "confined" : "unconfined",
               seams.loads, seams.prctl_calls,
               fd >= 0 ? "ok" : strerrorname_np(errno));
      },
      ChildEnd::quick_exit);
}

void check_load_cases(const std::vector<LoadCase>& cases) {
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    ChildResult r = run_load_case(c);
    EXPECT_EQ(r.exit_code(), c.status) << r.describe();
    int lines = 0;
    EXPECT_EQ(without_landlock_lines(r.err, &lines), c.err) << r.err;
    EXPECT_EQ(lines, c.landlock_lines) << r.err;
    EXPECT_EQ(r.out, c.report);
  }
}

// Whether this kernel takes a filter at all; where it does not, only the
// unavailability path can be checked on it.
bool kernel_takes_filters(std::string* why) {
  Fixture fixture(nothing());
  ChildResult r = run_in_child(
      [&] {
        fixture.enter();
        struct sandbox* sandbox = sandbox_init();
        debug_level = true;
        sandbox_load(sandbox);
        _exit(__real_prctl(PR_GET_SECCOMP) == 2 ? 0 : 1);
      },
      ChildEnd::quick_exit);
  *why = r.describe();
  if (r.exit_code() != 0) {
    EXPECT_TRUE(r.err == std::string(kLoading0) + kUnavailable ||
                r.err == "running kernel does not support seccomp\n")
        << r.describe();
  }
  return r.exit_code() == 0;
}

TEST(sandbox, decisions_on_the_real_kernel) {
  std::string why;
  if (!kernel_takes_filters(&why))
    GTEST_SKIP() << "this kernel refuses seccomp filters (" << why << ")";
  const char* vg_path =
      "/usr/libexec/valgrind/vgpreload_memcheck-amd64-linux.so";
  std::string vg_list = "/usr/libexec/valgrind/vgpreload_core-arm64-linux.so\n";
  const char* untouched = "unconfined loads 0 prctl 0 create ok\n";
  check_load_cases({
      {.what = "empty MAN_DISABLE_SECCOMP is no opt-out",
       .steps = "S",
       .err = kLoading0,
       .status = 0,
       // The terminal filter, then the strict one.
       .report = "confined loads 2 prctl 1 create ENOSYS\n",
       .disable = "",
       .landlock_lines = 1},
      {.what = "MAN_DISABLE_SECCOMP=0 opts out",
       .steps = "S",
       .err = kByUser,
       .status = 0,
       .report = untouched,
       .disable = "0"},
      {.what = "Valgrind in LD_PRELOAD",
       .steps = "P",
       .err = kValgrind,
       .status = 0,
       .report = untouched,
       .preload = variable(vg_path)},
      {.what = "Valgrind in the preload list",
       .steps = "S",
       .err = kValgrind,
       .status = 0,
       .report = untouched,
       .preload = listed(vg_list)},
      {.what = "the opt-out is tested before Valgrind",
       .steps = "S",
       .err = kByUser,
       .status = 0,
       .report = untouched,
       .disable = "1",
       .preload = variable(vg_path)},
      // The sandbox's own filters refuse seccomp(2): the second load's
      // first filter does not get through.
      {.what = "strict, then permissive changes nothing",
       .steps = "SP",
       .err = std::string(kLoading0) + kAlready,
       .status = 0,
       .report = "confined loads 3 prctl 2 create ENOSYS\n",
       .landlock_lines = 1},
      {.what = "permissive, then strict changes nothing",
       .steps = "PS",
       .err = std::string(kLoading1) + kAlready,
       .status = 0,
       .report = "confined loads 3 prctl 2 create ok\n",
       .landlock_lines = 1},
      {.what = "a filter in force that admits the load: stacked",
       .steps = "S",
       .err = kLoading0,
       .status = 0,
       .report = "confined loads 2 prctl 1 create ENOSYS\n",
       .prctl = prctl_says(2),
       .landlock_lines = 1},
      // Without thread synchronisation the library would confine the
      // calling thread alone.
      {.what = "no thread synchronisation, one thread: loaded",
       .steps = "S",
       .err = kLoading0,
       .status = 0,
       .report = "confined loads 2 prctl 1 create ENOSYS\n",
       .no_tsync = true,
       .landlock_lines = 1},
      {.what =
           "no thread synchronisation, two threads: the load does not return",
       .steps = "TP",
       .err = std::string(kLoading1) + program_prefix() +
              "can't load seccomp filter: a thread of this process cannot be "
              "confined with it\n",
       .status = 2,
       .report = "",
       .no_tsync = true},
      // As in a program that a confined one started: seccomp(2) is refused.
      {.what = "no thread synchronisation over a filter in force",
       .steps = "S",
       .err = kAlready,
       .status = 0,
       .report = "unconfined loads 0 prctl 1 create ok\n",
       .prctl = prctl_says(2),
       .no_tsync = true},
  });
}

// The programs are generated once, by sandbox_init; a load hands them to
// the kernel and leaves the record as it was, for the next load.
TEST(sandbox, load_hands_the_programs_made_at_init_to_the_kernel) {
  std::string why;
  if (!kernel_takes_filters(&why))
    GTEST_SKIP() << "this kernel refuses seccomp filters (" << why << ")";
  Fixture fixture(nothing());
  for (bool permissive : {false, true}) {
    SCOPED_TRACE(permissive ? "permissive" : "strict");
    ChildResult r = run_in_child(
        [&] {
          fixture.enter();
          struct sandbox* sandbox = sandbox_init();
          seams.resolved.clear();
          seams.record = true;
          for (int child = 0; child < 2; ++child) {
            fflush(stdout);
            pid_t pid = fork();
            if (pid == 0) {
              if (permissive)
                sandbox_load_permissive(sandbox);
              else
                sandbox_load(sandbox);
              int fd = static_cast<int>(syscall(
                  SYS_openat, AT_FDCWD, "made", O_WRONLY | O_CREAT, 0644));
              printf("loads %d, by the library %d, names looked up %zu, "
                     "create %s\n",
                     seams.loads, seams.library_loads, seams.resolved.size(),
                     fd >= 0 ? "ok" : strerrorname_np(errno));
              fflush(stdout);
              _exit(0);
            }
            waitpid(pid, nullptr, 0);
            unlink("made");
          }
          sandbox_free(sandbox);
        },
        ChildEnd::quick_exit);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    std::string line = std::string("loads 2, by the library 0, names looked "
                                   "up 0, create ") +
                       (permissive ? "ok" : "ENOSYS") + "\n";
    EXPECT_EQ(r.out, line + line);
  }
}

// A listening Unix socket at path, or -1.
int listen_at(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// With the socket exception, a confined process still reaches the preload
// daemons' sockets (built here as "daemon.sock" and the directory
// "daemons", relative to the fixture), but where Landlock controls pathname
// sockets no other socket of a process outside: the listeners, in this
// unconfined process, see which connections came.
TEST(sandbox, socket_exception_reaches_only_the_preload_daemons) {
  std::string why;
  if (!kernel_takes_filters(&why))
    GTEST_SKIP() << "this kernel refuses seccomp filters (" << why << ")";
  Fixture fixture(variable("/usr/lib/libsnoopy.so"));
  ASSERT_EQ(mkdir(fixture.dir().file("daemons").c_str(), 0755), 0);
  struct Target {
    const char* path;
    bool daemon;  // one of the preload daemons' sockets
    int listener = -1;
  } targets[] = {
      {"daemon.sock", true}, {"daemons/a.sock", true}, {"other.sock", false}};
  for (Target& t : targets) {
    t.listener = listen_at(fixture.dir().file(t.path));
    ASSERT_GE(t.listener, 0) << t.path << ": " << strerror(errno);
  }
  for (bool permissive : {false, true}) {
    SCOPED_TRACE(permissive ? "permissive" : "strict");
    ChildResult r = run_in_child(
        [&] {
          fixture.enter();
          struct sandbox* sandbox = sandbox_init();
          debug_level = true;
          if (permissive)
            sandbox_load_permissive(sandbox);
          else
            sandbox_load(sandbox);
          debug_level = false;
          for (const Target& t : targets) {
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            strcpy(addr.sun_path, t.path);
            int s =
                static_cast<int>(syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0));
            errno = 0;
            long rc = syscall(SYS_connect, s, &addr, sizeof addr);
            printf("%s %s\n", t.path, rc == 0 ? "ok" : strerrorname_np(errno));
          }
        },
        ChildEnd::quick_exit);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    bool controlled = r.err.find("pathname sockets\n") != std::string::npos;
    std::string expected, reached;
    for (Target& t : targets) {
      bool refused = controlled && !t.daemon;
      expected += std::string(t.path) + (refused ? " EACCES\n" : " ok\n");
      struct pollfd p = {t.listener, POLLIN, 0};
      bool waiting = poll(&p, 1, 0) == 1;
      reached +=
          std::string(t.path) + (waiting ? " reached\n" : " not reached\n");
      if (waiting) close(accept(t.listener, nullptr, nullptr));
      EXPECT_EQ(waiting, !refused) << t.path;
    }
    EXPECT_EQ(r.out, expected) << r.err;
    RecordProperty(permissive ? "permissive" : "strict", reached);
  }
  for (Target& t : targets) close(t.listener);
}

// Where the kernel has no Landlock, or one without scoping, the load goes on
// with what there is and says what is missing.  A domain of any ABI keeps
// the process from tracing its parent; only scoping keeps it from
// signalling it.
TEST(sandbox, landlock_fallbacks_on_older_kernels) {
  std::string why;
  if (!kernel_takes_filters(&why))
    GTEST_SKIP() << "this kernel refuses seccomp filters (" << why << ")";
  long real_abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u);
  if (real_abi < 6)
    GTEST_SKIP() << "these fallbacks are shown on a kernel with Landlock ABI "
                    "6 or later; this one has "
                 << real_abi;
  // A kernel of ABI 8 puts every thread into one domain; claimed on an
  // older one, the load asks each thread as before.
  std::string no_tsync =
      real_abi >= 8 ? ""
                    : "can't put every thread into one Landlock domain: "
                      "Invalid argument\n";
  struct Case {
    long abi;
    bool thread;  // another thread exists at the load
    std::string note;  // the debug lines
    const char* out;
  } cases[] = {
      {0, false,
       "no Landlock: confined processes can still trace, signal and connect "
       "to processes outside the sandbox\n",
       "trace parent ok\nsignal parent ok\n"},
      {5, false,
       "Landlock ABI 5: one domain for the only thread; scoped: nothing\n",
       "trace parent EACCES\nsignal parent ok\n"},
      {6, false,
       "Landlock ABI 6: one domain for the only thread; scoped: signals, "
       "abstract sockets\n",
       "trace parent EACCES\nsignal parent EPERM\n"},
      // Each thread in a domain of its own: signals are not scoped, so that
      // the threads can signal each other's children.
      {6, true,
       "Landlock ABI 6: a domain for each thread; scoped: abstract sockets\n",
       "trace parent EACCES\nsignal parent ok\n"},
      {8, false,
       no_tsync + "Landlock ABI 8: " +
           (real_abi >= 8 ? "one domain for every thread"
                          : "one domain for the only thread") +
           "; scoped: signals, abstract sockets\n",
       "trace parent EACCES\nsignal parent EPERM\n"},
      {8, true,
       no_tsync + (real_abi >= 8
                       ? "Landlock ABI 8: one domain for every thread; "
                         "scoped: signals, abstract sockets\n"
                       : "Landlock ABI 8: a domain for each thread; scoped: "
                         "abstract sockets\n"),
       real_abi >= 8 ? "trace parent EACCES\nsignal parent EPERM\n"
                     : "trace parent EACCES\nsignal parent ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.abi) + (c.thread ? ", two threads" : ""));
    Fixture fixture(nothing());
    ChildResult r = run_in_child(
        [&] {
          fixture.enter();
          struct sandbox* sandbox = sandbox_init();
          pthread_t thread;
          if (c.thread && pthread_create(&thread, nullptr, stay, nullptr) != 0)
            _exit(7);
          seams.landlock_abi = c.abi;
          debug_level = true;
          sandbox_load_permissive(sandbox);
          debug_level = false;
          std::string mem = "/proc/" + std::to_string(getppid()) + "/mem";
          int fd = open(mem.c_str(), O_RDONLY);
          printf("trace parent %s\n", fd >= 0 ? "ok" : strerrorname_np(errno));
          printf("signal parent %s\n",
                 kill(getppid(), 0) == 0 ? "ok" : strerrorname_np(errno));
        },
        ChildEnd::quick_exit);
    ASSERT_EQ(r.exit_code(), 0) << r.describe();
    EXPECT_EQ(r.err, kLoading1 + c.note);
    EXPECT_EQ(r.out, c.out);
  }
}

// The kernel's answers come from the seams here: PR_GET_SECCOMP answers 0
// (no filter yet) where the load itself is to be refused.
TEST(sandbox, decisions_on_kernel_answers_and_refusals) {
  const std::string fatal = program_prefix() + "can't load seccomp filter: ";
  const std::string kThreadLeftOut =
      fatal + "a thread of this process cannot be confined with it\n";
  const char* untouched = "unconfined loads 0 prctl 1 create ok\n";
  check_load_cases({
      {.what = "refused with EINVAL: remembered, even over the opt-out",
       .steps = "SDS",
       .err = std::string(kLoading0) + kUnavailable + kUnavailable,
       .status = 0,
       .report = "unconfined loads 1 prctl 1 create ok\n",
       .prctl = prctl_says(0),
       .load = load_fails(EINVAL)},
      {.what = "refused with EFAULT: remembered",
       .steps = "PP",
       .err = std::string(kLoading1) + kUnavailable + kUnavailable,
       .status = 0,
       .report = "unconfined loads 1 prctl 1 create ok\n",
       .prctl = prctl_says(0),
       .load = load_fails(EFAULT)},
      {.what = "refused otherwise: fatal",
       .steps = "P",
       .err = kLoading1 + fatal + "Operation not permitted\n",
       .status = 2,
       .report = "",
       .prctl = prctl_says(0),
       .load = load_fails(EPERM)},
      // A stale EINVAL must not pass for the kernel's answer.
      {.what = "refused after a stale EINVAL: fatal",
       .steps = "ES",
       .err = kLoading0 + fatal + "Operation canceled\n",
       .status = 2,
       .report = "",
       .prctl = prctl_says(0),
       .load = load_fails(ECANCELED)},
      {.what = "kernel without seccomp: said on every call, nothing remembered",
       .steps = "SSDS",
       .err = std::string("running kernel does not support seccomp\n") +
              "running kernel does not support seccomp\n" + kByUser,
       .status = 0,
       .report = "unconfined loads 0 prctl 2 create ok\n",
       .prctl = prctl_says(-1, EINVAL)},
      {.what = "PR_GET_SECCOMP fails otherwise",
       .steps = "S",
       .err = "unknown error getting seccomp status: Operation not permitted\n",
       .status = 0,
       .report = untouched,
       .prctl = prctl_says(-1, EPERM)},
      {.what = "PR_GET_SECCOMP gives an odd mode",
       .steps = "P",
       .err = "unknown return value from PR_GET_SECCOMP: 1\n",
       .status = 0,
       .report = untouched,
       .prctl = prctl_says(1)},
      {.what = "a filter in force refuses the load",
       .steps = "S",
       .err = kAlready,
       .status = 0,
       .report = "unconfined loads 1 prctl 1 create ok\n",
       .prctl = prctl_says(2),
       .load = load_fails(EPERM)},
      // The kernel could not synchronise a thread: never a partial load,
      // whether or not a filter was in force.
      {.what = "a thread cannot be confined",
       .steps = "S",
       .err = kLoading0 + kThreadLeftOut,
       .status = 2,
       .report = "",
       .prctl = prctl_says(0),
       .load = thread_left_out()},
      {.what = "a thread cannot be confined, over a filter in force",
       .steps = "P",
       .err = kThreadLeftOut,
       .status = 2,
       .report = "",
       .prctl = prctl_says(2),
       .load = thread_left_out()},
  });
}

}  // namespace
