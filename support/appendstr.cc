// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <manutil/appendstr.h>
#include <stdarg.h>
#include <string.h>

#include "xalloc.h"

// Two walks over the pieces, so that the string is reallocated only once.
extern "C" MANUTIL_API char *appendstr(char *str, ...) noexcept {
  size_t len = str ? strlen(str) : 0;
  size_t newlen = len + 1;

  va_list ap;
  va_start(ap, str);
  for (const char *next; (next = va_arg(ap, const char *));)
    newlen += strlen(next);
  va_end(ap);

  char *result = static_cast<char *>(xrealloc(str, newlen));
  char *end = result + len;
  va_start(ap, str);
  for (const char *next; (next = va_arg(ap, const char *));) {
    size_t piece = strlen(next);
    memcpy(end, next, piece);
    end += piece;
  }
  va_end(ap);
  *end = '\0';
  return result;
}
