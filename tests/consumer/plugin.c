/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A plugin (a shared object that a program loads at run time) with the
 * libraries linked into it: it stores a page in a fresh index and looks it
 * up, and says how many entries it found. */
#include <manidx/indexdb.h>
#include <manutil/gnulib/gl_list.h>
#include <manutil/misc.h>
#include <manutil/tempdir.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int plugin_lookup(const char *page);
__attribute__((visibility("default"))) int plugin_lookup(const char *page) {
  char *dir = create_tempdir("consumer-plugin-");
  if (!dir) return -1;
  char path[4096];
  snprintf(path, sizeof path, "%s/index.db", dir);
  int found = -1;
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path, GDBM_NEWDB);
  if (db) {
    struct mandata in;
    memset(&in, 0, sizeof in);
    in.ext = "1";
    in.sec = "1";
    in.id = 'A';
    in.whatis = "a page";
    if (dbstore(db, &in, page) == 0) {
      gl_list_t list = dblookup_all(db, page, NULL, false);
      found = (int)gl_list_size(list);
      gl_list_free(list);
    }
    man_gdbm_close(db);
  }
  if (remove_directory(dir, 1) != 0) found = -1;
  free(dir);
  return found;
}
