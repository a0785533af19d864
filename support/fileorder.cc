// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <manutil/fileorder.h>
#include <manutil/strcontainers.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>

#include "gl_hash_map.h"
#include "gl_rbtree_list.h"
#include "gl_xlist.h"
#include "gl_xmap.h"
#include "xalloc.h"

extern "C" {
MANUTIL_API gl_map_t physical_offsets = nullptr;
}

namespace {

// A file's offset when the extent map could not be read: such files go last.
constexpr uint64_t unknown_offset = UINT64_MAX;

// The fiemap header followed by room for exactly one extent.
union single_extent_request {
  struct fiemap header;
  unsigned char bytes[sizeof(struct fiemap) + sizeof(struct fiemap_extent)];
};

uint64_t offset_of(gl_map_t offsets, const void *name) {
  const void *cell = gl_map_get(offsets, name);
  return cell ? *static_cast<const uint64_t *>(cell) : unknown_offset;
}

// A name that opened, with its offset once every name has been looked at.
struct Placed {
  uint64_t offset;
  size_t seen;  // its place among the names that opened
  const char *name;
};

// Record where the data of the open file fd begins.  Nothing is recorded
// when the file system has no extent map for it, nor when the first extent
// has no physical address yet (delayed allocation: the UNKNOWN flag, and
// fe_physical 0), so that such a file goes after those whose place is
// known.  The request covers the whole file, not its first block alone:
// a file whose data starts after a hole maps nothing there.  A file with
// no extent at all (an empty one) counts as offset 0, before every file
// with data.
void record_offset(gl_map_t offsets, int fd, const char *name) {
  single_extent_request request;
  memset(&request, 0, sizeof request);
  request.header.fm_start = 0;
  request.header.fm_length = FIEMAP_MAX_OFFSET;
  request.header.fm_flags = 0;
  request.header.fm_extent_count = 1;
  if (ioctl(fd, FS_IOC_FIEMAP, &request.header) != 0) return;
  const struct fiemap_extent &first = request.header.fm_extents[0];
  if (request.header.fm_mapped_extents > 0 &&
      (first.fe_flags & FIEMAP_EXTENT_UNKNOWN))
    return;
  uint64_t *cell = static_cast<uint64_t *>(xmalloc(sizeof *cell));
  *cell = request.header.fm_mapped_extents > 0 ? first.fe_physical : 0;
  gl_map_put(offsets, name, cell);
}

// The ordering itself, with the offsets in *offsets: the process-wide map
// for order_files, a map of the call's own for order_files_r.
void order_into(const char *dir, gl_list_t *basenamesp, gl_map_t *offsets) {
  // O_PATH: the directory is only named relative to, never read.
  int dir_fd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  struct statfs fs;
  if (fstatfs(dir_fd, &fs) < 0) {
    close(dir_fd);
    return;
  }

  // The keys are the caller's own strings, which outlive the map: the map
  // is freed before the caller's list.
  *offsets =
      gl_map_create_empty(&gl_hash_map_implementation, string_equals,
                          string_hash, nullptr, plain_free);

  size_t count = 0;
  // One more than needed, so that an empty list asks for a block too.
  Placed *placed = XNMALLOC(gl_list_size(*basenamesp) + 1, Placed);
  gl_list_iterator_t it = gl_list_iterator(*basenamesp);
  const void *elt;
  while (gl_list_iterator_next(&it, &elt, nullptr)) {
    const char *name = static_cast<const char *>(elt);
    // O_NONBLOCK: a FIFO among the names would otherwise block the open
    // until some writer came along.  O_NOCTTY: a terminal device must not
    // become the caller's controlling terminal.
    int fd =
        openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    record_offset(*offsets, fd, name);
    close(fd);
    placed[count] = Placed{0, count, name};
    ++count;
  }
  gl_list_iterator_free(&it);

  // Each offset is looked up once, after the last name, so that a name
  // that stands twice gets the offset found last for both copies; a sorted
  // insertion would look both names up at every comparison.  The order
  // among equal offsets (all names without one, in particular) is not
  // promised; it is kept stable, the caller's.
  for (size_t i = 0; i < count; ++i)
    placed[i].offset = offset_of(*offsets, placed[i].name);
  std::sort(placed, placed + count, [](const Placed &a, const Placed &b) {
    return a.offset != b.offset ? a.offset < b.offset : a.seen < b.seen;
  });
  gl_list_t sorted = new_string_list(&gl_rbtree_list_implementation, false);
  for (size_t i = 0; i < count; ++i)
    gl_list_add_last(sorted, xstrdup(placed[i].name));
  free(placed);

  gl_map_free(*offsets);
  *offsets = nullptr;
  close(dir_fd);

  gl_list_free(*basenamesp);
  *basenamesp = sorted;
}

}  // namespace

extern "C" MANUTIL_API void order_files(const char *dir,
                                        gl_list_t *basenamesp) noexcept {
  order_into(dir, basenamesp, &physical_offsets);
}

extern "C" MANUTIL_API void order_files_r(const char *dir,
                                          gl_list_t *basenamesp) noexcept {
  gl_map_t offsets = nullptr;
  order_into(dir, basenamesp, &offsets);
}
