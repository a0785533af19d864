// SPDX-License-Identifier: GPL-3.0-or-later
// clang-format off
#include <config.h>
// clang-format on

#include "gdbm_seam.h"

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string_view>

#include <unistd.h>

using FatalFn = void (*)(const char*);

extern "C" {
// The linker's --wrap option binds each __real_ name to GDBM's own function. C linkage does not
// check parameters, so these declarations must match gdbm.h exactly.
GDBM_FILE __real_gdbm_open(const char* name, int block_size, int flags,
                           int mode, FatalFn fatal);
GDBM_FILE __real_gdbm_fd_open(int fd, const char* name, int block_size,
                              int flags, FatalFn fatal);
int __real_gdbm_close(GDBM_FILE file);
datum __real_gdbm_fetch(GDBM_FILE file, datum key);
int __real_gdbm_store(GDBM_FILE file, datum key, datum content, int flag);
int __real_gdbm_delete(GDBM_FILE file, datum key);
int __real_gdbm_exists(GDBM_FILE file, datum key);
datum __real_gdbm_firstkey(GDBM_FILE file);
datum __real_gdbm_nextkey(GDBM_FILE file, datum key);
int __real_gdbm_fdesc(GDBM_FILE file);
}

namespace gdbm_seam {
namespace {

// Each kind of call has one slot, so a new failure request replaces the previous one, while a
// failure and a fatal error can be pending together.
struct Fault {
  long fail_at = 0;      // absolute call number; 0: none
  bool fail_on = false;  // also every later call
  gdbm_error error = GDBM_NO_ERROR;
  long fatal_at = 0;
  std::string message;
};

struct State {
  long counts[kCallKinds] = {};
  Fault faults[kCallKinds];
  std::vector<Event> log;
  // A depth rather than a flag, so that nested Bypass objects work.
  int bypass = 0;
  long stop_at_write = 0;  // absolute write number; 0: none
  int stop_status = 1;
  // The fatal-error function each open handle was given.
  std::map<GDBM_FILE, FatalFn> fatal_fns;
};

State& state() {
  static State* s = new State;  // outlives every static destructor
  return *s;
}

// The enumerators run from 0 without gaps, so they index the arrays directly. A new one also needs
// a larger kCallKinds and a name in call_name.
int index(Call call) { return static_cast<int>(call); }

// Views, not strings: a fatal-error function may longjmp out of a wrapper,
// past any destructor.
std::string_view bytes(datum key) {
  // A negative size would become a huge size_t, so it yields an empty view instead.
  if (!key.dptr || key.dsize <= 0) return std::string_view();
  return std::string_view(key.dptr, static_cast<size_t>(key.dsize));
}

enum class Action { pass, fail };

// Count the call, log it, and raise a requested fatal error.  Returns
// whether the call is to fail.
Action enter(Call call, std::string_view key, FatalFn fatal) {
  State& s = state();
  // Returning before the count keeps bypassed calls from shifting the absolute numbers that
  // pending requests wait for.
  if (s.bypass) return Action::pass;
  // Counting first makes n start at 1, so a request number of 0 never matches.
  long n = ++s.counts[index(call)];
  s.log.push_back(Event{call, std::string(key)});
  // The sum already includes this call. After 3 writes, stop_before_write(2) sets 5: the next
  // write makes 4 and passes, the one after makes 5 and exits before GDBM sees it.
  if ((call == Call::store || call == Call::remove) &&
      s.stop_at_write ==
          s.counts[index(Call::store)] + s.counts[index(Call::remove)])
    _exit(s.stop_status);
  Fault& f = s.faults[index(call)];
  if (f.fatal_at == n && fatal) {
    f.fatal_at = 0;
    // The message lives in the shared state, so it stays valid even if the function jumps out of
    // here.
    fatal(f.message.c_str());
    std::exit(1);
  }
  // After 2 fetches, a request for the 3rd from now sets fail_at to 5: calls 3 and 4 pass and 5
  // fails. Call 6 fails only with fail_on.
  if (f.fail_at != 0 && (n == f.fail_at || (f.fail_on && n > f.fail_at))) {
    gdbm_errno = f.error;
    // A failed system call leaves its errno, which GDBM's reports add.
    if (gdbm_check_syserr(f.error)) errno = EIO;
    return Action::fail;
  }
  return Action::pass;
}

// Looks up with find, since operator[] would add an entry for an unknown handle.
FatalFn fatal_of(GDBM_FILE file) {
  auto& fns = state().fatal_fns;
  auto it = fns.find(file);
  return it == fns.end() ? nullptr : it->second;
}

}  // namespace

// The order must follow the enumerators of Call. Opens through gdbm_fd_open also appear as
// gdbm_open.
const char* call_name(Call call) {
  static const char* const names[kCallKinds] = {
      "gdbm_open",     "gdbm_close",   "gdbm_fetch",
      "gdbm_store",    "gdbm_delete",  "gdbm_exists",
      "gdbm_firstkey", "gdbm_nextkey", "gdbm_fdesc"};
  return names[index(call)];
}

// Open handles keep their fatal-error functions, and the bypass depth stays, because a live Bypass
// will still decrement it.
void reset() {
  State& s = state();
  for (int i = 0; i < kCallKinds; ++i) {
    s.counts[i] = 0;
    s.faults[i] = Fault();
  }
  s.log.clear();
  s.stop_at_write = 0;
}

long count(Call call) { return state().counts[index(call)]; }

// This is the live log: later calls extend it and reset empties it, so copy what must last.
const std::vector<Event>& events() { return state().log; }

std::vector<std::string> keys(Call call) {
  std::vector<std::string> out;
  for (const Event& e : state().log)
    if (e.call == call) out.push_back(e.key);
  return out;
}

// Turns the relative n into an absolute call number. A fatal error pending for the same kind is
// left alone.
void fail_nth(Call call, long n, gdbm_error error) {
  Fault& f = state().faults[index(call)];
  f.fail_at = count(call) + n;
  f.fail_on = false;
  f.error = error;
}

void fail_from(Call call, long n, gdbm_error error) {
  fail_nth(call, n, error);
  // Must follow fail_nth, which clears the flag.
  state().faults[index(call)].fail_on = true;
}

void fatal_nth(Call call, long n, const std::string& message) {
  Fault& f = state().faults[index(call)];
  f.fatal_at = count(call) + n;
  f.message = message;
}

void stop_before_write(long n, int status) {
  state().stop_at_write = writes() + n;
  state().stop_status = status;
}

long writes() { return count(Call::store) + count(Call::remove); }

Bypass::Bypass() { ++state().bypass; }
Bypass::~Bypass() { --state().bypass; }

}  // namespace gdbm_seam

using gdbm_seam::Action;
using gdbm_seam::Call;
using gdbm_seam::enter;

extern "C" {

GDBM_FILE __wrap_gdbm_open(const char* name, int block_size, int flags,
                           int mode, FatalFn fatal) {
  if (enter(Call::open, name, fatal) == Action::fail) return nullptr;
  GDBM_FILE file = __real_gdbm_open(name, block_size, flags, mode, fatal);
  // Assignment replaces any older entry, should GDBM reuse a handle's address.
  if (file) gdbm_seam::state().fatal_fns[file] = fatal;
  return file;
}

// A write handle's GDBM works on the private file's descriptor: counted as
// an open, under the name it is given.
GDBM_FILE __wrap_gdbm_fd_open(int fd, const char* name, int block_size,
                              int flags, FatalFn fatal) {
  if (enter(Call::open, name, fatal) == Action::fail) {
    // With GDBM_CLOERROR a failing gdbm_fd_open closes the descriptor, so the simulated failure
    // must too.
    if (flags & GDBM_CLOERROR) close(fd);
    return nullptr;
  }
  GDBM_FILE file = __real_gdbm_fd_open(fd, name, block_size, flags, fatal);
  if (file) gdbm_seam::state().fatal_fns[file] = fatal;
  return file;
}

int __wrap_gdbm_close(GDBM_FILE file) {
  // A close always happens, or the tests would leak what they check.
  enter(Call::close, std::string_view(), gdbm_seam::fatal_of(file));
  gdbm_seam::state().fatal_fns.erase(file);
  return __real_gdbm_close(file);
}

datum __wrap_gdbm_fetch(GDBM_FILE file, datum key) {
  if (enter(Call::fetch, gdbm_seam::bytes(key), gdbm_seam::fatal_of(file)) ==
      Action::fail)
    return datum{nullptr, 0};
  return __real_gdbm_fetch(file, key);
}

int __wrap_gdbm_store(GDBM_FILE file, datum key, datum content, int flag) {
  if (enter(Call::store, gdbm_seam::bytes(key), gdbm_seam::fatal_of(file)) ==
      Action::fail)
    return -1;
  return __real_gdbm_store(file, key, content, flag);
}

int __wrap_gdbm_delete(GDBM_FILE file, datum key) {
  if (enter(Call::remove, gdbm_seam::bytes(key), gdbm_seam::fatal_of(file)) ==
      Action::fail)
    return -1;
  return __real_gdbm_delete(file, key);
}

int __wrap_gdbm_exists(GDBM_FILE file, datum key) {
  if (enter(Call::exists, gdbm_seam::bytes(key), gdbm_seam::fatal_of(file)) ==
      Action::fail)
    return 0;
  return __real_gdbm_exists(file, key);
}

datum __wrap_gdbm_firstkey(GDBM_FILE file) {
  if (enter(Call::firstkey, std::string_view(), gdbm_seam::fatal_of(file)) ==
      Action::fail)
    return datum{nullptr, 0};
  return __real_gdbm_firstkey(file);
}

datum __wrap_gdbm_nextkey(GDBM_FILE file, datum key) {
  // The logged key is the one the scan continues from, not the one returned.
  if (enter(Call::nextkey, gdbm_seam::bytes(key), gdbm_seam::fatal_of(file)) ==
      Action::fail)
    return datum{nullptr, 0};
  return __real_gdbm_nextkey(file, key);
}

int __wrap_gdbm_fdesc(GDBM_FILE file) {
  if (enter(Call::fdesc, std::string_view(), gdbm_seam::fatal_of(file)) ==
      Action::fail)
    return -1;
  return __real_gdbm_fdesc(file);
}

}  // extern "C"
