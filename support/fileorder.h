/* Ordering files by the physical position of their data on the device. */
#ifndef MANUTIL_FILEORDER_H
#define MANUTIL_FILEORDER_H

#include <manutil/api.h>
#include <manutil/gltypes.h>

MANUTIL_BEGIN_DECLS

/* Name to physical offset, only while order_files runs; null otherwise. */
MANUTIL_API extern gl_map_t physical_offsets;

/* Replace *basenamesp, a list of names of files in dir, by a new list of
 * copies sorted by the physical offset of each file's first extent.  Names
 * whose offset is unknown go last; files that cannot be opened are dropped.
 * The old list is freed.  When dir cannot be opened as a directory the list
 * is left as it was. */
MANUTIL_API void order_files(const char *dir,
                             gl_list_t *basenamesp) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_FILEORDER_H */
