// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <errno.h>
#include <manutil/debug.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

bool debug_level = false;

namespace {

// Both entry points share the formatting so that debug_error's message is
// written exactly as debug would write it.
MANUTIL_PRINTF(1, 0)
void vdebug(const char *message, va_list args) {
  vfprintf(stderr, message, args);
}

}  // namespace

extern "C" MANUTIL_API void init_debug(void) noexcept {
  const char *value = getenv("MAN_DEBUG");
  if (value && strcmp(value, "1") == 0) debug_level = true;
}

extern "C" MANUTIL_API void debug(const char *message, ...) noexcept {
  if (!debug_level) return;
  va_list args;
  va_start(args, message);
  vdebug(message, args);
  va_end(args);
}

extern "C" MANUTIL_API void debug_error(const char *message, ...) noexcept {
  if (!debug_level) return;
  va_list args;
  va_start(args, message);
  vdebug(message, args);
  va_end(args);
  debug(": %s\n", strerror(errno));
}
