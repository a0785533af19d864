/* Private temporary directories. */
#ifndef MANUTIL_TEMPDIR_H
#define MANUTIL_TEMPDIR_H

#include <manutil/api.h>

MANUTIL_BEGIN_DECLS

/* Create a new directory, mode 0700, named tag followed by six characters,
 * in the first writable of TMPDIR, TMP (both only when the process runs
 * with its own ids), the configured temporary directory and /tmp.  Return
 * its path (released with free()), or null with errno set. */
MANUTIL_API char *create_tempdir(const char *tag) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_TEMPDIR_H */
