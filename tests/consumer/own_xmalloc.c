/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A program without gnulib whose own functions and variables are named like
 * gnulib's (xmalloc, program_name, gettime, xstrdup): they must not clash
 * with the libraries' private copies, also where the program reads a
 * lookup's result through the installed <manutil/gnulib/gl_list.h>, which
 * may rename only what it declares. */
#include <manidx/indexdb.h>
#include <manutil/gnulib/gl_list.h>
#include <manutil/misc.h>
#include <manutil/tempdir.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "check.h"

static int own_calls;

void *xmalloc(size_t n);
void *xmalloc(size_t n) {
  ++own_calls;
  void *p = malloc(n);
  if (!p) abort();
  return p;
}

char *xstrdup(const char *s);
char *xstrdup(const char *s) {
  char *p = xmalloc(strlen(s) + 1);
  return strcpy(p, s);
}

const char *program_name = "own-xmalloc";

long gettime(void);
long gettime(void) { return (long)time(NULL); }

int main(void) {
  char *mine = xstrdup("abc");
  CHECK(own_calls == 1);
  CHECK(gettime() > 0);
  char *escaped = escape_shell("a b");
  CHECK(strcmp(escaped, "'a b'") == 0);
  CHECK(own_calls == 1);

  char *dir = create_tempdir("consumer-xmalloc-");
  CHECK(dir != NULL);
  if (!dir) return 1;
  char path[4096];
  snprintf(path, sizeof path, "%s/index.db", dir);
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path, GDBM_NEWDB);
  CHECK(db != NULL);
  if (!db) return 1;
  struct mandata in;
  memset(&in, 0, sizeof in);
  in.ext = "1";
  in.sec = "1";
  in.id = 'A';
  in.whatis = "a page";
  CHECK(dbstore(db, &in, "prog") == 0);
  gl_list_t found = dblookup_all(db, "prog", NULL, false);
  CHECK(gl_list_size(found) == 1);
  if (gl_list_size(found) == 1) {
    const struct mandata *m = gl_list_get_at(found, 0);
    CHECK(strcmp(m->name, "prog") == 0 && strcmp(m->whatis, "a page") == 0);
  }
  gl_list_free(found);
  man_gdbm_close(db);
  CHECK(remove_directory(dir, 1) == 0);
  /* The libraries allocated all along, never through the program's xmalloc. */
  CHECK(own_calls == 1);
  CHECK(strcmp(program_name, "own-xmalloc") == 0);

  free(dir);
  free(escaped);
  free(mine);
  if (failures) return 1;
  puts("own-xmalloc: ok");
  return 0;
}
