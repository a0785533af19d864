// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <ctype.h>
#include <fnmatch.h>
#include <manutil/wordmatch.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <wctype.h>

#include "xalloc.h"

namespace {

// One character of the text: its length in bytes (at least 1) and whether
// it belongs to a word.
struct Char {
  size_t len;
  bool word;
};

// In a single-byte locale every byte is a character, a letter when isalpha
// says so.
Char byte_char(const char *p) {
  unsigned char c = static_cast<unsigned char>(*p);
  return {1, isalpha(c) || c == '_'};
}

// In a multibyte locale (UTF-8, EUC-JP, ...) a letter may take several
// bytes: testing each byte with isalpha would split every word that has
// one.  A byte that begins no valid character separates words, as any
// other non-letter does, and the decoding starts afresh behind it.
Char multibyte_char(const char *p, const char *end, mbstate_t *state) {
  wchar_t wc;
  size_t n = mbrtowc(&wc, p, static_cast<size_t>(end - p), state);
  if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
    memset(state, 0, sizeof *state);
    return {1, false};
  }
  return {n, iswalpha(static_cast<wint_t>(wc)) || wc == L'_'};
}

}  // namespace

// Each word is cut out in place in a copy of the text, so that fnmatch sees
// it as a whole string.
extern "C" MANUTIL_API bool word_fnmatch(const char *pattern,
                                         const char *string) noexcept {
  char *copy = xstrdup(string);
  char *end = copy + strlen(copy);
  bool multibyte = MB_CUR_MAX > 1;
  mbstate_t state;
  memset(&state, 0, sizeof state);
  char *begin = copy;
  size_t chars = 0;  // in the stretch from begin
  bool found = false;
  for (char *p = copy;;) {
    bool at_end = p == end;
    Char c = {1, false};
    if (!at_end) c = multibyte ? multibyte_char(p, end, &state) : byte_char(p);
    if (c.word) {
      p += c.len;
      ++chars;
      continue;
    }
    if (chars >= 2) {
      *p = '\0';
      if (fnmatch(pattern, begin, FNM_CASEFOLD) == 0) {
        found = true;
        break;
      }
    }
    if (at_end) break;
    p += c.len;
    begin = p;
    chars = 0;
  }
  free(copy);
  return found;
}
