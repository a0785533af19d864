/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A file of the program with its own gnulib (own_gnulib.c) that reads a
 * lookup's result through the installed <manutil/gnulib/gl_list.h> rather
 * than its own gl_list.h.  Beside it, the program's own gnulib names must
 * keep meaning the program's: the installed header may rename only what it
 * declares, never program_name or xstrdup. */
#include <config.h>

#include "progname.h"
#include "xalloc.h"

#include <manidx/indexdb.h>
#include <manutil/gnulib/gl_list.h>

#include <string.h>

int reader_check(gl_list_t found, const char *whatis, const char *name);
int reader_check(gl_list_t found, const char *whatis, const char *name) {
  int ok = gl_list_size(found) == 1;
  if (ok) {
    const struct mandata *m = gl_list_get_at(found, 0);
    char *copy = xstrdup(m->whatis);
    ok = strcmp(copy, whatis) == 0;
    free(copy);
  }
  /* Set by the program's own set_program_name in main. */
  return ok && program_name != NULL && strcmp(program_name, name) == 0;
}
