/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A plain C11 program that uses the installed headers and libraries the way
 * the suite's programs do.  Built against a staged install with nothing but
 * cc and pkg-config; exits non-zero at the first unexpected result. */
#include <manidx/indexdb.h>
#include <manutil/appendstr.h>
#include <manutil/cleanup.h>
#include <manutil/debug.h>
#include <manutil/fileorder.h>
#include <manutil/linelength.h>
#include <manutil/misc.h>
#include <manutil/pathsearch.h>
#include <manutil/privileges.h>
#include <manutil/sandbox.h>
#include <manutil/strcontainers.h>
#include <manutil/tempdir.h>
#include <manutil/wordmatch.h>
#include <manutil/xregcomp.h>

#include <manutil/version.h>

/* The libraries put no gnulib header, config.h or renaming on the
 * program's include path. */
#if __has_include(<gl_list.h>) || __has_include(<xalloc.h>) || \
    __has_include(<config.h>) || defined MANUTIL_GNULIB_NAMES_H
#error "a gnulib name reached the program's include path"
#endif

/* Without a gnulib of its own, a program uses the copies installed with the
 * libraries, which call the libraries' private gnulib. */
#include <manutil/gnulib/gl_array_list.h>
#include <manutil/gnulib/gl_hash_map.h>
#include <manutil/gnulib/gl_hash_set.h>
#include <manutil/gnulib/gl_rbtree_list.h>
#include <manutil/gnulib/gl_xlist.h>
#include <manutil/gnulib/gl_xmap.h>
#include <manutil/gnulib/gl_xset.h>
#include <manutil/gnulib/xalloc.h>
#include <manutil/gnulib/xvasprintf.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

/* Takes the index and support libraries through one run inside a temporary directory: a database
   is filled, searched, walked and partly emptied, then strings, containers and cleanups are tried.
   CHECK counts a mismatch in failures and goes on, so main returns 1 at the end, or at once when
   the directory or database is null. The order matters: later expected counts rest on the records
   stored earlier, and the directory is removed by a cleanup pushed near the start. */
static int cleaned;
static void count_cleanup(void *arg) { cleaned += *(int *)arg; }

static void remove_tree(void *dir) { remove_directory(dir, 1); }

#if MANUTIL_VERSION_NUMBER < MANUTIL_VERSION_AT(0, 2, 0)
#error "the installed headers predate 0.2.0"
#endif

int main(void) {
  /* The headers and the archive come from one install. */
  CHECK(strcmp(manutil_version(), MANUTIL_VERSION_STRING) == 0);
  char version[32];
  snprintf(version, sizeof version, "%d.%d.%d", MANUTIL_VERSION_MAJOR,
           MANUTIL_VERSION_MINOR, MANUTIL_VERSION_PATCH);
  /* Joined with dots, the three numbers must spell the string: 0, 2 and 0 go with "0.2.0". */
  CHECK(strcmp(version, MANUTIL_VERSION_STRING) == 0);

  init_debug();
  init_security();
  CHECK(!running_setuid());

  char *dir = create_tempdir("consumer-");
  CHECK(dir != NULL);
  if (!dir) return 1;
  CHECK(is_directory(dir) == 1);
  /* The cleanup keeps using dir, so the string is freed only after do_cleanups has run. */
  CHECK(push_cleanup(remove_tree, dir, 0) == 0);

  /* The index: store, look up, walk, delete. */
  char *file = xasprintf("%s/index.db", dir);
  man_gdbm_wrapper db = man_gdbm_open_wrapper(file, GDBM_NEWDB);
  CHECK(db != NULL);
  if (!db) return 1;
  dbver_wr(db);
  CHECK(dbver_rd(db) == 0);

  mandata in;
  /* Fields not set below stay null or zero. */
  memset(&in, 0, sizeof in);
  in.ext = "1";
  in.sec = "1";
  in.id = 'A';
  in.whatis = "list directory contents";
  in.mtime.tv_sec = 5;
  in.mtime.tv_nsec = 7;
  CHECK(dbstore(db, &in, "ls") == 0);
  in.ext = "3";
  in.sec = "3";
  in.whatis = "a library call";
  /* The name differs from the first only in case. The id and mtime are still those set for "ls". */
  CHECK(dbstore(db, &in, "Ls") == 0);

  gl_list_t found = dblookup_all(db, "ls", NULL, false);
  CHECK(gl_list_size(found) == 2);
  /* CHECK does not stop the program, so the size is tested again before elements 0 and 1 are read.
     The exact spelling "ls" is expected ahead of "Ls". */
  if (gl_list_size(found) == 2) {
    const struct mandata *first = gl_list_get_at(found, 0);
    const struct mandata *second = gl_list_get_at(found, 1);
    CHECK(strcmp(first->name, "ls") == 0);
    CHECK(strcmp(first->whatis, "list directory contents") == 0);
    CHECK(first->mtime.tv_sec == 5 && first->mtime.tv_nsec == 7);
    CHECK(strcmp(second->name, "Ls") == 0);
  }
  gl_list_free(found);

  /* Only "Ls" was stored with extension "3", so a hit for "ls" shows that the name is matched
     without regard to case here. */
  struct mandata *exact = dblookup_exact(db, "ls", "3", false);
  CHECK(exact != NULL && strcmp(exact->ext, "3") == 0);
  free_mandata_struct(exact);

  gl_list_t matches = dblookup_pattern(db, "l*", NULL, false, false, false);
  CHECK(gl_list_size(matches) == 2);
  gl_list_free(matches);
  /* Neither name contains "library"; the single match has to come from the whatis text "a library
     call". */
  matches = dblookup_pattern(db, "library", NULL, false, false, true);
  CHECK(gl_list_size(matches) == 1);
  gl_list_free(matches);

  int keys = 0;
  for (datum key = man_gdbm_firstkey(db); key.dptr;) {
    ++keys;
    /* The next key is looked up from the current one, so key.dptr may be freed only afterwards. */
    datum next = man_gdbm_nextkey(db, key);
    free(key.dptr);
    key = next;
  }
  /* Two stored pages give three keys besides the version's: one for each page and a plain "ls" for
     the name they share when case is ignored. */
  CHECK(keys == 4); /* "$version$", "Ls\t3", "ls", "ls\t1" */

  struct mandata del;
  memset(&del, 0, sizeof del);
  del.ext = "1";
  CHECK(dbdelete(db, "ls", &del) == 0);
  /* The first call removed the "1" record, so the same request now finds nothing and returns 1. */
  CHECK(dbdelete(db, "ls", &del) == 1);
  struct timespec t = man_gdbm_get_time(db);
  CHECK(t.tv_sec > 0);
  man_gdbm_close(db);

  /* Strings and patterns. */
  char *s = appendstr(NULL, "\t", "ls", "\t", "1", (char *)NULL);
  /* The argument list above ends in a cast null because a bare NULL need not be passed as a
     pointer through variable arguments. */
  CHECK(strcmp(s, "\tls\t1") == 0);
  free(s);
  s = escape_shell("a b");
  CHECK(strcmp(s, "'a b'") == 0);
  free(s);
  s = trim_spaces("  x  ");
  CHECK(strcmp(s, "x") == 0);
  free(s);
  /* The pattern is held against single words: "directory" matches, though the whole text begins
     with "list". */
  CHECK(word_fnmatch("dir*", "list directory contents"));
  regex_t re;
  xregcomp(&re, "^l.", REG_EXTENDED | REG_NOSUB);
  CHECK(regexec(&re, "ls", 0, NULL, 0) == 0);
  regfree(&re);
  s = lang_dir("/usr/share/man/de/man1/ls.1.gz");
  CHECK(strcmp(s, "de") == 0);
  free(s);

  /* Containers. */
  gl_set_t set = new_string_set(GL_HASH_SET);
  /* The set frees its elements, so it is given a heap copy; the search compares content and can
     use a literal. */
  CHECK(gl_set_add(set, xstrdup("a")));
  CHECK(gl_set_search(set, "a"));
  gl_set_free(set);
  gl_map_t map = new_string_map(GL_HASH_MAP, plain_free);
  gl_map_put(map, xstrdup("k"), xstrdup("v"));
  CHECK(strcmp(gl_map_get(map, "k"), "v") == 0);
  gl_map_free(map);
  gl_list_t names = new_string_list(GL_RBTREE_LIST, false);
  gl_list_add_last(names, xstrdup("index.db"));
  /* The list is passed by address, so names is read afresh afterwards for the size and the
     release. */
  order_files(dir, &names);
  CHECK(gl_list_size(names) == 1);
  gl_list_free(names);

  /* The rest of the support library. */
  CHECK(get_line_length() >= 1);
  CHECK(pathsearch_executable("sh"));
  CHECK(!directory_on_path("/nonexistent-directory"));
  struct sandbox *box = sandbox_init();
  CHECK(box != NULL);
  sandbox_free(box);

  static int one = 1;
  CHECK(push_cleanup(count_cleanup, &one, 1) == 0);
  do_cleanups_sigsafe(1);
  CHECK(cleaned == 1);
  /* Removed with the same function and argument as it was pushed with, before do_cleanups runs
     what is left. */
  pop_cleanup(count_cleanup, &one);

  free(file);
  do_cleanups(); /* removes the temporary directory */
  /* A missing path gives -1, where the existing directory gave 1 above. */
  CHECK(is_directory(dir) == -1);
  free(dir);
  if (failures) return 1;
  puts("consumer: ok");
  return 0;
}
