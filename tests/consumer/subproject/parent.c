/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A parent project's program, linked with the libraries built beside it. */
#include <manidx/indexdb.h>
#include <manutil/tempdir.h>
#include <manutil/misc.h>
#include <manutil/version.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The libraries put no gnulib header, config.h or renaming on the
 * program's include path. */
#if __has_include(<gl_list.h>) || __has_include(<xalloc.h>) || \
    __has_include(<config.h>) || defined MANUTIL_GNULIB_NAMES_H
#error "a gnulib name reached the program's include path"
#endif

int main(void) {
  if (strcmp(manutil_version(), MANUTIL_VERSION_STRING) != 0) return 1;
  char *dir = create_tempdir("parent-");
  if (!dir) return 1;
  char path[4096];
  snprintf(path, sizeof path, "%s/index.db", dir);
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path, GDBM_NEWDB);
  if (!db) return 1;
  dbver_wr(db);
  int version_ok = dbver_rd(db) == 0;
  man_gdbm_close(db);
  if (remove_directory(dir, 1) != 0 || !version_ok) return 1;
  free(dir);
  puts("parent: ok");
  return 0;
}
