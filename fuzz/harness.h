/* SPDX-License-Identifier: GPL-3.0-or-later */
// What the fuzz targets share: a trap for the libraries' fatal reports and
// the memory accounting that goes with it.
//
// The libraries end the process through error(3) with a non-zero status when
// an index is damaged or a pattern is invalid.  Inside a fuzzer that would end
// the whole run, so every target is linked with --wrap=error: a fatal report
// made while run_trapped() runs jumps back into run_trapped() instead.  What
// the interrupted call had allocated is then what a real process would have
// left to exit(): it is released when the input is done, not reported.
// Anything else that one input allocated and did not release is checked for
// leaks then.  A fatal report outside run_trapped(), or a leak, aborts:
// libFuzzer records the input.
#ifndef MANUTIL_FUZZ_HARNESS_H
#define MANUTIL_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace fuzzharness {

// What each target defines.  The harness owns libFuzzer's entry points: it
// installs its allocation hooks, calls target_init() once, and brackets each
// target_run() with the accounting of the input's allocations.
void target_init();
void target_run(const uint8_t *data, size_t size);

// Run body(ctx).  Return true when it returned, false when it ended with a
// fatal report (fatal_message() then holds it).
bool run_trapped(void (*body)(void *), void *ctx);

template <typename F>
bool run_trapped(F &&f) {
  using T = std::remove_reference_t<F>;
  return run_trapped([](void *p) { (*static_cast<T *>(p))(); },
                     const_cast<void *>(static_cast<const void *>(&f)));
}

// The text of the last fatal report, formatted as error(3) would (without
// the program name).
const char *fatal_message();
// The text of the last warning (status 0) seen since the last run_trapped
// began, or "" when there was none.
const char *last_warning();

// s in double quotes, bytes outside printable ASCII (and backslash and
// quote) as \xNN, for messages about arbitrary input.
std::string quoted(std::string_view s);

// Print what and the last reports to standard error, then abort().
[[noreturn]] void fail(const std::string &what);

}  // namespace fuzzharness

#endif  // MANUTIL_FUZZ_HARNESS_H
