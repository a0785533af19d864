// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <manutil/appendstr.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include "xalloc.h"

// Two walks over the pieces, so that the string is reallocated only once.
// A piece may point into str itself (appendstr(s, s, NULL) doubles s): such
// a piece is found again in the reallocated block at the same offset, since
// the reallocation keeps the old text and the copies only write behind it.
// The addresses are compared as integers, the old block being gone.
extern "C" MANUTIL_API char *appendstr(char *str, ...) noexcept {
  size_t len = str ? strlen(str) : 0;
  size_t newlen = len + 1;
  const uintptr_t old_start = reinterpret_cast<uintptr_t>(str);

  va_list ap;
  va_start(ap, str);
  for (const char *next; (next = va_arg(ap, const char *));)
    newlen += strlen(next);
  va_end(ap);

  char *result = static_cast<char *>(xrealloc(str, newlen));
  char *end = result + len;
  va_start(ap, str);
  for (const char *next; (next = va_arg(ap, const char *));) {
    uintptr_t at = reinterpret_cast<uintptr_t>(next);
    size_t piece;
    if (str && at >= old_start && at <= old_start + len) {
      next = result + (at - old_start);
      piece = len - (at - old_start);
    } else {
      piece = strlen(next);
    }
    memcpy(end, next, piece);
    end += piece;
  }
  va_end(ap);
  *end = '\0';
  return result;
}
