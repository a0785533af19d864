// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <error.h>
#include <manutil/xregcomp.h>

#include "xalloc.h"

// Returns only when regcomp gives 0; otherwise regerror is called twice, first for the message's
// size with its NUL, then for the text.
extern "C" MANUTIL_API void xregcomp(regex_t *preg, const char *regex,
                                     int cflags) noexcept {
  int err = regcomp(preg, regex, cflags);
  if (err == 0) return;

  size_t size = regerror(err, preg, nullptr, 0);
  char *message = static_cast<char *>(xmalloc(size));
  regerror(err, preg, message, size);
  // The non-zero status makes error() exit, so no caller goes on with an uncompiled preg.
  error(2, 0, "fatal: regex `%s': %s", regex, message);
}
