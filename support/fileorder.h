/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Ordering files by the physical position of their data on the device.
 *
 * Thread safety: order_files works through the process-wide
 * physical_offsets; one call at a time per process.  order_files_r keeps
 * its offsets to itself: any number of threads may call it at once, also
 * beside a call of order_files.
 */
#ifndef MANUTIL_FILEORDER_H
#define MANUTIL_FILEORDER_H

#include <manutil/conventions.h>
#include <manutil/gltypes.h>

MANUTIL_BEGIN_DECLS

/* Name to physical offset, only while order_files runs; null otherwise. */
MANUTIL_API extern gl_map_t physical_offsets;

/* Replace *basenamesp, a list of names of files relative to dir, by a new
 * red-black-tree list (new_string_list) of copies of the names that can be
 * opened, in ascending order of the physical offset of the first extent of
 * each file that holds data (behind any hole at its start); an empty file
 * counts as offset 0.  Names whose offset cannot be read (no extent map),
 * or whose first extent has no physical address yet (delayed allocation,
 * FIEMAP_EXTENT_UNKNOWN), go last; files that cannot be opened are
 * dropped; a name that stands twice stays twice.
 * Among equal offsets the caller's order is kept.  The old list is freed
 * with gl_list_free and the new one belongs to the caller.  When dir cannot
 * be opened as a directory, or its file system cannot be examined,
 * *basenamesp is left as it was.  Nothing is reported. */
MANUTIL_API void order_files(const char *dir, gl_list_t *basenamesp)
    MANUTIL_NOEXCEPT MANUTIL_NONNULL(1, 2);

/* order_files with the offsets in a map of the call's own: the same result,
 * physical_offsets left alone, and safe to call from several threads at
 * once (on different lists). */
MANUTIL_API void order_files_r(const char *dir, gl_list_t *basenamesp)
    MANUTIL_NOEXCEPT MANUTIL_NONNULL(1, 2);

MANUTIL_END_DECLS

#endif /* MANUTIL_FILEORDER_H */
