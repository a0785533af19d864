/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A program with an allocator of its own named like gnulib's, and no gnulib:
 * its xmalloc must not clash with the libraries' private one. */
#include <manutil/misc.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int own_calls;

void *xmalloc(size_t n);
void *xmalloc(size_t n) {
  ++own_calls;
  void *p = malloc(n);
  if (!p) abort();
  return p;
}

int main(void) {
  char *mine = xmalloc(4);
  strcpy(mine, "abc");
  char *escaped = escape_shell("a b");
  int ok = strcmp(escaped, "'a b'") == 0 && own_calls == 1;
  free(escaped);
  free(mine);
  if (!ok) return 1;
  puts("own-xmalloc: ok");
  return 0;
}
