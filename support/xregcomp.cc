#include <config.h>
#include <error.h>
#include <manutil/xregcomp.h>

#include "xalloc.h"

// Compile regex into preg with cflags passed through unchanged.  Return only
// when it compiled; otherwise report "fatal: regex `REGEX': REASON" through
// error and exit with status 2.  preg is then released by the caller with
// regfree as usual.
extern "C" MANUTIL_API void xregcomp(regex_t *preg, const char *regex,
                                     int cflags) noexcept {
  int err = regcomp(preg, regex, cflags);
  if (err == 0) return;

  size_t size = regerror(err, preg, nullptr, 0);
  char *message = static_cast<char *>(xmalloc(size));
  regerror(err, preg, message, size);
  error(2, 0, "fatal: regex `%s': %s", regex, message);
}
