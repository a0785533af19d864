// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// The fatal-report trap and the allocation accounting behind harness.h.
#include <manutil/api.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "harness.h"

extern "C" void __wrap_error(int status, int errnum, const char *format, ...)
    MANUTIL_PRINTF(3, 4);

namespace fuzzharness {
namespace {

// Every allocation made inside run_trapped, in order.  Fixed storage: the
// hooks run inside malloc and must not allocate.  The targets bound their
// input size far below what would fill it.
constexpr size_t kLogSize = size_t{1} << 21;
const volatile void *alloc_log[kLogSize];
size_t log_len;
bool log_full;
bool tracking;

jmp_buf *armed;
char fatal_text[4096];
char warning_text[4096];

void on_malloc(const volatile void *p, size_t) {
  if (!tracking) return;
  if (log_len < kLogSize)
    alloc_log[log_len++] = p;
  else
    log_full = true;
}

void on_free(const volatile void *) {}

// True when something allocated since begin_input() is still allocated.
// The log is read right after the input is done, so a live block at a logged
// address was allocated during the input (perhaps after an earlier block
// there was freed, which is then logged as well).
bool input_left_memory() {
  for (size_t i = 0; i < log_len; ++i)
    if (alloc_log[i] && __sanitizer_get_ownership(alloc_log[i])) return true;
  return false;
}

// What calls ended by a fatal report left allocated: released when the input
// is done, as a process's exit would release it.  Not at once: a block may
// still be referenced by state that outlives the call (the key cache of an
// interrupted walk, freed when its handle is closed).
const volatile void *leftovers[kLogSize];
size_t leftovers_len;
// The sorted log, for telling a leftover from a later block at its address.
const volatile void *sorted_log[kLogSize];

// Move what the log holds from position from on into the leftovers.
void keep_leftovers(size_t from) {
  for (size_t i = from; i < log_len; ++i) {
    if (alloc_log[i] && leftovers_len < kLogSize)
      leftovers[leftovers_len++] = alloc_log[i];
    else if (alloc_log[i])
      log_full = true;
    alloc_log[i] = nullptr;
  }
}

// Free the leftovers that are still allocated and were not allocated anew
// after the call that left them (the log then holds their address again).
// The code under test allocates with malloc only, so free() matches; should
// that change, AddressSanitizer reports the mismatch here.
void release_leftovers() {
  size_t n = 0;
  for (size_t i = 0; i < log_len; ++i)
    if (alloc_log[i]) sorted_log[n++] = alloc_log[i];
  std::sort(sorted_log, sorted_log + n);
  for (size_t i = 0; i < leftovers_len; ++i) {
    const volatile void *p = leftovers[i];
    if (!std::binary_search(sorted_log, sorted_log + n, p) &&
        __sanitizer_get_ownership(p))
      free(const_cast<void *>(p));
  }
  leftovers_len = 0;
}

void copy_text(char *to, size_t size, const char *from) {
  snprintf(to, size, "%s", from);
}

}  // namespace

static void begin_input() {
  log_len = 0;
  log_full = false;
  tracking = true;
}

static void end_input() {
  tracking = false;
  if (log_full) fail("allocation log full; lower -max_len");
  release_leftovers();
  // Memory kept past the input is either state meant to live for the process
  // (reachable) or a leak: let LeakSanitizer tell them apart.
  if (input_left_memory() && __lsan_do_recoverable_leak_check())
    fail("memory leaked");
}

bool run_trapped(void (*body)(void *), void *ctx) {
  if (armed) fail("run_trapped called inside run_trapped");
  jmp_buf env;
  warning_text[0] = '\0';
  fatal_text[0] = '\0';
  size_t from = log_len;
  if (setjmp(env) == 0) {
    armed = &env;
    body(ctx);
    armed = nullptr;
    return true;
  }
  armed = nullptr;
  if (log_full) fail("allocation log full; lower -max_len");
  // A real process ends here; what the interrupted call held is released by
  // the exit, not leaked.
  keep_leftovers(from);
  return false;
}

const char *fatal_message() { return fatal_text; }
const char *last_warning() { return warning_text; }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 32 && c < 127 && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out + "\"";
}

void fail(const std::string &what) {
  tracking = false;
  fprintf(stderr, "FUZZ FINDING: %s\n  last warning: %s\n  fatal report: %s\n",
          what.c_str(), warning_text, fatal_text);
  abort();
}

}  // namespace fuzzharness

// Link-time replacement of error(3) for the code under test (--wrap=error).
extern "C" void __wrap_error(int status, int errnum, const char *format, ...) {
  using namespace fuzzharness;
  char text[4096];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (errnum != 0) {
    size_t n = strlen(text);
    snprintf(text + n, sizeof text - n, ": %s", strerror(errnum));
  }
  if (status == 0) {
    copy_text(warning_text, sizeof warning_text, text);
    return;
  }
  copy_text(fatal_text, sizeof fatal_text, text);
  if (status != 2) fail("fatal report with a status other than 2");
  if (armed) longjmp(*armed, 1);
  fail("fatal report outside a trapped call");
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (!__sanitizer_install_malloc_and_free_hooks(fuzzharness::on_malloc,
                                                 fuzzharness::on_free)) {
    fprintf(stderr, "fuzz harness: cannot install the allocation hooks\n");
    abort();
  }
  fuzzharness::target_init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzharness::begin_input();
  fuzzharness::target_run(data, size);
  fuzzharness::end_input();
  return 0;
}
