/* SPDX-License-Identifier: GPL-3.0-or-later */
// A seam between the index library and GDBM, for test binaries only.
//
// A test binary linked with -Wl,--wrap=gdbm_open,... (see this folder's
// CMakeLists.txt, INDEX_SEAM_WRAP) routes every GDBM call of the library
// through the wrappers in gdbm_seam.cc.  They count the calls per function,
// log the keys they are given, and on request make the n-th call of a
// function fail with a chosen GDBM error or raise a fatal error through the
// fatal-error function that the handle was opened with.  Without a request
// every call goes straight to GDBM.
#ifndef MANUTIL_TESTS_INDEX_GDBM_SEAM_H
#define MANUTIL_TESTS_INDEX_GDBM_SEAM_H

#include <gdbm.h>

#include <string>
#include <vector>

namespace gdbm_seam {

enum class Call {
  open,
  close,
  fetch,
  store,
  remove,  // gdbm_delete
  exists,
  firstkey,
  nextkey,
  fdesc,
};
inline constexpr int kCallKinds = 9;
const char* call_name(Call call);

// One call that went through the seam.  key holds the key's bytes as given
// (dsize of them, the NUL included), or the file name for open; empty for
// calls without one.
struct Event {
  Call call;
  std::string key;
};

// Forget counts, the log and every pending fault.
void reset();

// Calls of a kind since the last reset (bypassed calls not counted).
long count(Call call);

// Every counted call since the last reset, in order.
const std::vector<Event>& events();
// The keys of the counted calls of one kind, in order.
std::vector<std::string> keys(Call call);

// Make the n-th call of a kind from now (1: the next one) fail: gdbm_errno
// is set to error (and errno to EIO when error stands for a failed system
// call) and the call returns GDBM's failure value (a null handle,
// a null datum, -1 from store and delete, 0 from exists, -1 from fdesc),
// without reaching GDBM.
void fail_nth(Call call, long n, gdbm_error error);

// Make every call of a kind from the n-th on fail as fail_nth does.
void fail_from(Call call, long n, gdbm_error error);

// At the n-th call of a kind from now, call the fatal-error function that
// the handle was opened with (for open, the one it is given) with message.
// Should that function return, the process exits with status 1, as GDBM
// 1.23 does after its fatal-error function returns: run such a test in a
// child.
void fatal_nth(Call call, long n, const std::string& message);

// End the process with _exit(status) right before the n-th write from now
// (1: the next one), a gdbm_store or a gdbm_delete, whichever comes: exactly
// n - 1 whole writes reach the file, as when a process is killed between two
// of them.  Run such a test in a child.
void stop_before_write(long n, int status = 1);

// Writes (gdbm_store and gdbm_delete calls) since the last reset.
long writes();

// While one is alive, calls go straight to GDBM: not counted, not logged,
// no faults.  For tests that read a file back behind the library's back.
class Bypass {
 public:
  Bypass();
  ~Bypass();
  Bypass(const Bypass&) = delete;
  Bypass& operator=(const Bypass&) = delete;
};

}  // namespace gdbm_seam

#endif  // MANUTIL_TESTS_INDEX_GDBM_SEAM_H
