// The GDBM binding: opening, timing and closing an index, and the raw key
// iteration under the sorted traversal of keyorder.cc.
// Contracts of the exported functions: <manidx/indexdb.h>.
#include <config.h>
#include <gdbm.h>
#include <manidx/indexdb.h>
#include <manutil/debug.h>
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "internal.h"
#include "xalloc.h"

namespace {

// 1 while man_gdbm_open_wrapper runs: trap_error then jumps to open_env.
unsigned char opening;
jmp_buf open_env;

bool needs_probe(int flags) {
  return flags != GDBM_NEWDB && flags != (GDBM_NEWDB | GDBM_FAST);
}

// After a failed fetch or key step, GDBM's error code tells "not there"
// from damage.
bool failed_by_damage() { return gdbm_errno != GDBM_ITEM_NOT_FOUND; }

man_gdbm_wrapper as_wrapper(void *wrap) {
  return static_cast<man_gdbm_wrapper>(wrap);
}

}  // namespace

namespace manidx {

void trap_error(const char *message) {
  if (opening) {
    debug("gdbm error: %s\n", message);
    longjmp(open_env, 1);
  }
  // What follows is GDBM's business; 1.23 exits with status 1.
  fprintf(stderr, "gdbm fatal: %s\n", message);
}

datum unsorted_firstkey(void *wrap) {
  man_gdbm_wrapper dbf = as_wrapper(wrap);
  datum key = gdbm_firstkey(dbf->file);
  if (!key.dptr && failed_by_damage()) gripe_corrupt_data(dbf);
  return key;
}

datum unsorted_nextkey(void *wrap, datum key) {
  man_gdbm_wrapper dbf = as_wrapper(wrap);
  datum next = gdbm_nextkey(dbf->file, key);
  if (!next.dptr && failed_by_damage()) gripe_corrupt_data(dbf);
  return next;
}

void raw_close(void *wrap) { gdbm_close(as_wrapper(wrap)->file); }

datum terminated(datum dat) {
  // Everything this library writes ends with its NUL; only a damaged file
  // needs the extra byte, so the common case costs no copy.
  if (dat.dptr && (dat.dsize <= 0 || dat.dptr[dat.dsize - 1] != '\0')) {
    size_t used = dat.dsize > 0 ? static_cast<size_t>(dat.dsize) : 0;
    dat.dptr = static_cast<char *>(xrealloc(dat.dptr, used + 1));
    dat.dptr[used] = '\0';
  }
  return dat;
}

datum fetch_content(man_gdbm_wrapper dbf, datum key) {
  return terminated(gdbm_fetch(dbf->file, key));
}

datum fetch_or_gripe(man_gdbm_wrapper dbf, datum key) {
  datum content = fetch_content(dbf, key);
  if (!content.dptr && failed_by_damage()) gripe_corrupt_data(dbf);
  return content;
}

datum string_datum(const char *s) {
  return datum{const_cast<char *>(s), static_cast<int>(strlen(s) + 1)};
}

}  // namespace manidx

extern "C" MANUTIL_API man_gdbm_wrapper
man_gdbm_open_wrapper(const char *name, int flags) noexcept {
  // Set between setjmp and a possible longjmp, so it must be volatile.
  GDBM_FILE volatile file = nullptr;

  opening = 1;
  if (setjmp(open_env)) {
    // A trapped probe leaves an open GDBM handle behind; it is closed here,
    // so that a failed open keeps no descriptor, lock or memory.  The trap
    // is disarmed first: should closing raise another fatal error, GDBM gets
    // it reported instead of a jump back here.
    opening = 0;
    if (file) gdbm_close(file);
    return nullptr;
  }
  file = gdbm_open(name, 0, flags, 0644, manidx::trap_error);
  if (!file) {
    opening = 0;
    return nullptr;
  }
  if (needs_probe(flags)) {
    datum probe = gdbm_fetch(file, manidx::string_datum(VER_KEY));
    if (probe.dptr) {
      free(probe.dptr);
    } else if (failed_by_damage()) {
      // A file that cannot even answer this is no usable index.
      debug("gdbm error: %s\n", gdbm_strerror(gdbm_errno));
      opening = 0;
      gdbm_close(file);
      return nullptr;
    }
  }
  opening = 0;

  man_gdbm_wrapper wrap = XMALLOC(struct man_gdbm_wrapper_s);
  wrap->name = xstrdup(name);
  wrap->file = file;
  return wrap;
}

extern "C" MANUTIL_API void man_gdbm_close(man_gdbm_wrapper wrap) noexcept {
  man_xdbm_close(wrap, manidx::raw_close);
}

extern "C" MANUTIL_API datum man_gdbm_firstkey(man_gdbm_wrapper wrap) noexcept {
  return man_xdbm_firstkey(wrap, manidx::unsorted_firstkey,
                           manidx::unsorted_nextkey);
}

extern "C" MANUTIL_API datum man_gdbm_nextkey(man_gdbm_wrapper wrap,
                                              datum key) noexcept {
  return man_xdbm_nextkey(wrap, key);
}

extern "C" MANUTIL_API struct timespec man_gdbm_get_time(
    man_gdbm_wrapper wrap) noexcept {
  struct stat st;
  if (fstat(gdbm_fdesc(wrap->file), &st) != 0) return timespec{-1, -1};
  return st.st_mtim;
}

extern "C" MANUTIL_API int man_gdbm_set_time(
    man_gdbm_wrapper wrap, const struct timespec time) noexcept {
  struct timespec times[2] = {time, time};
  return futimens(gdbm_fdesc(wrap->file), times);
}
