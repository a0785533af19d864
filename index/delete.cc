// SPDX-License-Identifier: GPL-3.0-or-later
// Deleting one entry, keeping the page key, its multi-entry content and the
// multi keys consistent.
// Contracts of the exported functions: <manidx/indexdb.h>.
#include <config.h>
#include <errno.h>
#include <error.h>
#include <manidx/indexdb.h>
#include <manutil/debug.h>
#include <stdlib.h>
#include <string.h>

#include "internal.h"
#include "xalloc.h"

namespace {

// A deletion that GDBM refuses for any reason but absence (a read-only
// index, a write error) is not reported as done: the process ends with the
// key and GDBM's reason, before anything else is written around a key that
// is still there.  That is a failed write, not damage.
void delete_or_die(man_gdbm_wrapper dbf, datum key) {
  manidx::in_use = dbf;
  if (gdbm_delete(dbf->file, key) == 0 || gdbm_errno == GDBM_ITEM_NOT_FOUND)
    return;
  manidx::die_if_out_of_memory();
  error(2, gdbm_check_syserr(gdbm_errno) ? errno : 0,
        "cannot delete key %s: %s", key.dptr, gdbm_strerror(gdbm_errno));
}

// A multi key that no listing names is what a store or a delete cut short
// between its writes leaves behind: no reader sees it by name, so asking
// to delete it is the way to heal the index.  Return 0 when there was one.
int remove_orphan(man_gdbm_wrapper dbf, datum multi_key) {
  gdbm_errno = GDBM_NO_ERROR;
  manidx::in_use = dbf;
  if (!gdbm_exists(dbf->file, multi_key)) {
    // GDBM clears its error code for a key that is simply absent.
    if (gdbm_errno == GDBM_NO_ERROR || gdbm_errno == GDBM_ITEM_NOT_FOUND)
      return 1;
    manidx::die_if_out_of_memory();
    gripe_corrupt_data(dbf);
  }
  delete_or_die(dbf, multi_key);
  return 0;
}

}  // namespace

namespace manidx {

PairSpan find_pair(const char *listing, const char *name, const char *ext,
                   size_t *pairs) {
  PairSpan found = {nullptr, nullptr};
  size_t name_len = strlen(name), ext_len = strlen(ext), count = 0;
  const char *p = listing;
  while (*p == '\t') {
    const char *pair_name = p + 1;
    const char *tab = strchr(pair_name, '\t');
    if (!tab) break;  // an unpaired trailing name is no pair
    const char *pair_ext = tab + 1;
    const char *end = strchrnul(pair_ext, '\t');
    ++count;
    if (!found.begin && static_cast<size_t>(tab - pair_name) == name_len &&
        static_cast<size_t>(end - pair_ext) == ext_len &&
        memcmp(pair_name, name, name_len) == 0 &&
        memcmp(pair_ext, ext, ext_len) == 0) {
      found = PairSpan{p, end};
      if (!pairs) break;
    }
    p = end;
  }
  if (pairs) *pairs = count;
  return found;
}

}  // namespace manidx

// The page key is rewritten (or, for its last pair, deleted) before the
// multi key goes, so that a process killed between the two writes leaves
// an orphan multi key, which the next delete of the entry removes, and
// never a listing that names a missing key.  The new listing is the old
// one with the pair's bytes cut out: one pass, whatever its length.
extern "C" MANUTIL_API int dbdelete(man_gdbm_wrapper dbf, const char *name,
                                    struct mandata *info) noexcept {
  debug("Attempting delete of %s(%s) entry.\n", name, info->ext);
  // Reserved keys ("$version$") are no entries.
  if (name[0] == '$') return 1;

  char *key = name_to_key(name);
  datum page_key = manidx::string_datum(key);
  datum content = manidx::fetch_or_gripe(dbf, page_key);
  datum multi_key = {nullptr, 0};
  int status = 0;

  if (!content.dptr) {
    multi_key = make_multi_key(name, info->ext);
    status = remove_orphan(dbf, multi_key);
  } else if (content.dptr[0] != '\t') {
    delete_or_die(dbf, page_key);
    // A conversion to a multi-entry content cut short leaves the entry's
    // own multi key behind, a second copy that only the pattern lookup
    // sees; with the page key gone it would stay for good.  The content's
    // first two fields name it; one too damaged to have them is deleted
    // all the same.
    char *tab = strchr(content.dptr, '\t');
    if (tab) {
      *tab = '\0';
      char *ext = tab + 1;
      *strchrnul(ext, '\t') = '\0';
      const char *stored = strcmp(content.dptr, "-") == 0 ? key : content.dptr;
      multi_key = make_multi_key(stored, ext);
      remove_orphan(dbf, multi_key);
    }
  } else {
    size_t pairs = 0;
    manidx::PairSpan found =
        manidx::find_pair(content.dptr, name, info->ext, &pairs);
    debug("found %zu names/extensions\n", pairs);
    multi_key = make_multi_key(name, info->ext);
    if (!found.begin) {
      status = remove_orphan(dbf, multi_key);
    } else {
      manidx::in_use = dbf;
      if (!gdbm_exists(dbf->file, multi_key)) {
        manidx::die_if_out_of_memory();
        error(0, 0, "multi key %s does not exist", multi_key.dptr);
        gripe_corrupt_data(dbf);
      }
      if (pairs == 1) {
        delete_or_die(dbf, page_key);
      } else {
        char *begin = const_cast<char *>(found.begin);
        memmove(begin, found.end, strlen(found.end) + 1);
        manidx::store_or_gripe(dbf, page_key,
                               manidx::string_datum(content.dptr));
      }
      delete_or_die(dbf, multi_key);
    }
  }
  free(multi_key.dptr);
  free(content.dptr);
  free(key);
  return status;
}
