// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <ctype.h>
#include <fnmatch.h>
#include <manutil/wordmatch.h>
#include <stdlib.h>

#include "xalloc.h"

namespace {

bool is_word_char(char c) {
  return isalpha(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

// Each word is cut out in place in a copy of the text, so that fnmatch sees
// it as a whole string.
extern "C" MANUTIL_API bool word_fnmatch(const char *pattern,
                                         const char *string) noexcept {
  char *copy = xstrdup(string);
  char *begin = copy;
  bool found = false;
  for (char *p = copy;; ++p) {
    bool at_end = *p == '\0';
    if (!at_end && is_word_char(*p)) continue;
    if (p - begin >= 2) {
      *p = '\0';
      if (fnmatch(pattern, begin, FNM_CASEFOLD) == 0) {
        found = true;
        break;
      }
    }
    if (at_end) break;
    begin = p + 1;
  }
  free(copy);
  return found;
}
