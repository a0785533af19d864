/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A program of the suite with a gnulib import of its own (xalloc, hash and
 * the list modules, its own config.h and libgnu.a), linked with the
 * installed libraries.  Its own calls must reach its own gnulib, the
 * libraries' calls theirs, and a list made by the libraries must be usable
 * through the program's gl_list.h, and through the installed one in a file
 * of its own (own_gnulib_reader.c). */
#include <config.h>

#include "gl_array_list.h"
#include "gl_xlist.h"
#include "hash.h"
#include "progname.h"
#include "xalloc.h"

#include <manidx/indexdb.h>
#include <manutil/strcontainers.h>
#include <manutil/tempdir.h>
#include <manutil/misc.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

static size_t hash_name(const void *s, size_t n) { return hash_string(s, n); }
static void free_element(const void *p) { free((void *)p); }
static bool same_string(const void *a, const void *b) {
  return strcmp(a, b) == 0;
}

int reader_check(gl_list_t found, const char *whatis, const char *name);

int main(int argc, char **argv) {
  (void)argc;
  /* The program's own gnulib. */
  set_program_name(argv[0]);
  gl_list_t own = gl_list_create_empty(GL_ARRAY_LIST, NULL, NULL, free_element, true);
  gl_list_add_last(own, xstrdup("mine"));
  CHECK(gl_list_size(own) == 1);
  Hash_table *table = hash_initialize(8, NULL, hash_name, same_string, NULL);
  CHECK(table != NULL);
  CHECK(hash_insert(table, "key") != NULL);
  CHECK(hash_lookup(table, "key") != NULL);
  hash_free(table);

  /* The libraries, with their private gnulib inside. */
  char *dir = create_tempdir("consumer-gl-");
  CHECK(dir != NULL);
  if (!dir) return 1;
  char *file = xmalloc(strlen(dir) + sizeof "/index.db");
  strcpy(file, dir);
  strcat(file, "/index.db");
  man_gdbm_wrapper db = man_gdbm_open_wrapper(file, GDBM_NEWDB);
  CHECK(db != NULL);
  if (!db) return 1;
  struct mandata in;
  memset(&in, 0, sizeof in);
  in.ext = "1";
  in.sec = "1";
  in.id = 'A';
  in.whatis = "from the program";
  CHECK(dbstore(db, &in, "prog") == 0);
  gl_list_t found = dblookup_all(db, "prog", NULL, false);
  /* Read and freed through the program's own gl_list.h. */
  CHECK(gl_list_size(found) == 1);
  if (gl_list_size(found) == 1) {
    const struct mandata *m = gl_list_get_at(found, 0);
    CHECK(strcmp(m->whatis, "from the program") == 0);
  }
  CHECK(reader_check(found, "from the program", argv[0]));
  gl_list_free(found);
  man_gdbm_close(db);

  /* A container made by the libraries with the program's implementation. */
  gl_list_t names = new_string_list(GL_ARRAY_LIST, false);
  gl_list_add_last(names, xstrdup("a"));
  CHECK(gl_list_size(names) == 1);
  gl_list_free(names);

  CHECK(remove_directory(dir, 1) == 0);
  free(dir);
  free(file);
  gl_list_free(own);
  if (failures) return 1;
  puts("own-gnulib: ok");
  return 0;
}
