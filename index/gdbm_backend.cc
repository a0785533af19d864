// SPDX-License-Identifier: GPL-3.0-or-later
// The GDBM binding: opening, timing and closing an index, and the raw key
// iteration under the sorted traversal of keyorder.cc.
// Contracts of the exported functions: <manidx/indexdb.h>.
#include <config.h>
#include <errno.h>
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

// The cause of a failed open, as the header promises it to callers: GDBM's
// code, and the system's error number only where GDBM's code stands for a
// system call that failed (else 0, so that nothing stale is printed).  A
// file GDBM wants recovered says so, whichever error it met first.
struct OpenFailure {
  int gdbm;
  int sys;
};

OpenFailure failure_of(GDBM_FILE file) {
  OpenFailure f = {gdbm_errno, errno};
  if (f.gdbm == GDBM_MALLOC_ERROR) xalloc_die();
  if (file && gdbm_needs_recovery(file)) f.gdbm = GDBM_NEED_RECOVERY;
  if (f.gdbm == GDBM_NO_ERROR) f.gdbm = GDBM_UNKNOWN_ERROR;
  // A lock held elsewhere is a failed system call too, though GDBM does
  // not count it among them: its EAGAIN tells it from a refused lock.
  bool lock = f.gdbm == GDBM_CANT_BE_READER || f.gdbm == GDBM_CANT_BE_WRITER;
  if (!gdbm_check_syserr(f.gdbm) && !lock) f.sys = 0;
  return f;
}

// Close what a failed open left open without losing the cause: gdbm_close
// resets gdbm_errno, and may change errno.
man_gdbm_wrapper fail_open(GDBM_FILE file, OpenFailure f) {
  if (file) gdbm_close(file);
  gdbm_errno = f.gdbm;
  errno = f.sys;
  return nullptr;
}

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

void die_if_out_of_memory() {
  if (gdbm_errno == GDBM_MALLOC_ERROR) xalloc_die();
}

void store_or_gripe(man_gdbm_wrapper dbf, datum key, datum content) {
  if (gdbm_store(dbf->file, key, content, GDBM_REPLACE) == 0) return;
  die_if_out_of_memory();
  gripe_replace_key(dbf, key.dptr);
}

datum unsorted_firstkey(void *wrap) {
  man_gdbm_wrapper dbf = as_wrapper(wrap);
  datum key = gdbm_firstkey(dbf->file);
  if (!key.dptr && failed_by_damage()) {
    die_if_out_of_memory();
    gripe_corrupt_data(dbf);
  }
  return key;
}

datum unsorted_nextkey(void *wrap, datum key) {
  man_gdbm_wrapper dbf = as_wrapper(wrap);
  datum next = gdbm_nextkey(dbf->file, key);
  if (!next.dptr && failed_by_damage()) {
    die_if_out_of_memory();
    gripe_corrupt_data(dbf);
  }
  return next;
}

void raw_close(void *wrap) {
  GDBM_FILE file = as_wrapper(wrap)->file;
  finish_writer(file);
  gdbm_close(file);
}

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
  datum content = gdbm_fetch(dbf->file, key);
  // Every reader takes a failed fetch for absence or damage; want of
  // memory is neither.
  if (!content.dptr) die_if_out_of_memory();
  return terminated(content);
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

// The trap catches GDBM's fatal errors during the open and the probe; a
// probe that fails for any reason but the key's absence fails the open,
// since a file that cannot answer it is no usable index.  Every failure
// closes what was opened and keeps its cause in gdbm_errno and errno.
extern "C" MANUTIL_API man_gdbm_wrapper
man_gdbm_open_wrapper(const char *name, int flags) noexcept {
  // Set between setjmp and a possible longjmp, so it must be volatile.
  GDBM_FILE volatile file = nullptr;

  opening = 1;
  if (setjmp(open_env)) {
    // The trap is disarmed first: should closing raise another fatal
    // error, GDBM gets it reported instead of a jump back here.
    opening = 0;
    return fail_open(file, failure_of(file));
  }
  gdbm_errno = GDBM_NO_ERROR;
  // Close-on-exec like every other descriptor of the libraries: a program
  // the caller starts must not inherit the index (nor its lock).  Added
  // here, not by the caller, so that the probe rule still sees the flags
  // as given.
  file = gdbm_open(name, 0, flags | GDBM_CLOEXEC, 0644, manidx::trap_error);
  if (!file) {
    opening = 0;
    return fail_open(nullptr, failure_of(nullptr));
  }
  if (needs_probe(flags)) {
    datum probe = gdbm_fetch(file, manidx::string_datum(VER_KEY));
    if (probe.dptr) {
      free(probe.dptr);
    } else if (failed_by_damage()) {
      debug("gdbm error: %s\n", gdbm_strerror(gdbm_errno));
      opening = 0;
      return fail_open(file, failure_of(file));
    }
  }
  opening = 0;
  // Only a handle that is returned gets an account: a failed open closes
  // its file without raw_close.
  if ((flags & GDBM_OPENMASK) != GDBM_READER) manidx::tune_writer(file);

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
