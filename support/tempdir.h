/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Private temporary directories.
 *
 * Thread safety: create_tempdir keeps no state; it may be called from
 * several threads at once while none of them changes the environment, and
 * each call makes its own directory.
 */
#ifndef MANUTIL_TEMPDIR_H
#define MANUTIL_TEMPDIR_H

#include <manutil/conventions.h>

MANUTIL_BEGIN_DECLS

/* Create a new directory named tag followed by six characters, of mode
 * exactly 0700 whatever the umask and owned by the caller's effective
 * user, in the first of these that is a directory the real user may write
 * to: TMPDIR, TMP (both only while the process runs without raised
 * privileges: real and effective user and group ids equal, and no
 * AT_SECURE from the kernel, as after gaining file capabilities), the
 * configured temporary directory, /tmp.  TMPDIR and TMP are passed over
 * unless they hold an absolute path of a directory owned by the caller's
 * effective user or by root that others may not write to unless it has
 * the sticky bit: another user could otherwise replace the new directory.
 * Each candidate is opened once (a link followed once), and the checks,
 * the creation and the name returned are all about the directory opened:
 * a link that somebody changes meanwhile cannot have one directory checked
 * and the new one made in another.  Return the new directory's absolute
 * path, through the parent as the kernel resolved it (where /proc says; else
 * through the candidate's name), which the caller releases with free() (and
 * removes when done).  Return null with errno set when tag holds a slash
 * (EINVAL), when no candidate is usable (errno from the last check) or when
 * making the directory (tag and six random characters, as mkdtemp names
 * it) or setting its mode fails; a directory that fails its checks is
 * removed.  Nothing is printed. */
MANUTIL_API char *create_tempdir(const char *tag) MANUTIL_NOEXCEPT
    MANUTIL_WUR MANUTIL_MALLOC MANUTIL_NONNULL(1);

MANUTIL_END_DECLS

#endif /* MANUTIL_TEMPDIR_H */
