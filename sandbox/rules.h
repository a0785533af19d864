/* SPDX-License-Identifier: GPL-3.0-or-later */
// The sandbox's allow-list as data, and the module's private entry points.
//
// Not installed.  The filter builder walks this table; the tests read the
// same table to know what each filter must admit, without loading anything.
#ifndef MANUTIL_SANDBOX_RULES_H
#define MANUTIL_SANDBOX_RULES_H

#include <seccomp.h>

#include <cstddef>
#include <span>

struct sandbox;

namespace sandbox_rules {

// Which filter a rule belongs to.
enum class Mode : unsigned char { both, strict, permissive };

// Rules that only a known preload library needs.
enum class Exception : unsigned char { none, socket, message_queue };

// One seccomp_rule_add call: the system call's name, the filters and the
// preload situation it belongs to, and up to two argument comparisons that
// must all hold.
struct Rule {
  const char *name;
  Mode mode;
  Exception exception;
  unsigned count;  // comparisons used in cmp
  scmp_arg_cmp cmp[2];
};

// What the preload probes found: which exception groups are added.
struct Exceptions {
  bool socket = false;
  bool message_queue = false;
};

// Every rule of both filters, in the order in which they are added.
std::span<const Rule> allow_list() noexcept;

// Whether rule belongs to the filter of the given mode under exceptions.
bool applies(const Rule &rule, bool permissive,
             const Exceptions &exceptions) noexcept;

// Call f with each rule of one filter, in order.
template <typename F>
void for_each_rule(bool permissive, const Exceptions &exceptions, F &&f) {
  for (const Rule &rule : allow_list())
    if (applies(rule, permissive, exceptions)) f(rule);
}

// Run the preload probes, in their fixed order, for the exception groups.
Exceptions probe_exceptions() noexcept;

// True when fragment occurs in LD_PRELOAD or in the system preload list.
// The list is read on the first probe that needs it and kept for the life
// of the process.
bool search_ld_preload(const char *fragment) noexcept;

// A new filter context, strict when permissive is 0.  Never null: a filter
// that cannot be built ends the process with status 2.  The caller releases
// it with seccomp_release.
scmp_filter_ctx make_seccomp_filter(int permissive) noexcept;

// The terminal filter stacked under both: every ioctl whose request's low
// 32 bits are one of terminal_requests() fails with EPERM, every other call
// passes.  Never null; the caller releases it with seccomp_release.
scmp_filter_ctx make_terminal_filter() noexcept;
std::span<const scmp_datum_t> terminal_requests() noexcept;

// For the tests: make later loads in this process use at most Landlock ABI
// most (0: as without Landlock; negative: whatever the kernel offers), so
// that the paths of older kernels are taken on a newer one.  No shipped
// program calls it; the library reads no setting for it.
void limit_landlock_abi(long most) noexcept;

// Load sandbox's strict (permissive 0) or permissive filter into the calling
// process, stacked on the terminal filter and a Landlock domain, unless the
// kernel cannot filter, the user opted out, Valgrind is present or an
// existing filter refuses the load (see sandbox.h).
void _sandbox_load(struct sandbox *sandbox, int permissive) noexcept;

}  // namespace sandbox_rules

#endif  // MANUTIL_SANDBOX_RULES_H
