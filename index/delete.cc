// SPDX-License-Identifier: GPL-3.0-or-later
// Deleting one entry, keeping the page key, its multi-entry content and the
// multi keys consistent.
// Contracts of the exported functions: <manidx/indexdb.h>.
#include <config.h>
#include <errno.h>
#include <error.h>
#include <manidx/indexdb.h>
#include <manutil/debug.h>
#include <stdint.h>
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

namespace {

// The tabs among the size bytes at p, eight bytes at a time: a byte equal
// to a tab is a zero byte of the word xor eight tabs, and the exact test
// for zero bytes flags each one by its high bit.
size_t count_tabs(const char *p, size_t size) {
  constexpr uint64_t kTabs = 0x0909090909090909ULL;
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  size_t tabs = 0, i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    memcpy(&word, p + i, sizeof word);
    word ^= kTabs;
    uint64_t zero = ~(((word & kLow7) + kLow7) | word | kLow7);
    // One bit at the bottom of each flagged byte; the product's top byte
    // sums them (eight at most), without a population count instruction.
    tabs += static_cast<size_t>(((zero >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (; i < size; ++i) tabs += p[i] == '\t';
  return tabs;
}

// The first q from at on, before end (the listing's NUL), where "\tEXT"
// ends at a tab or at end.  The listing holds no NUL before end (it was
// measured by strlen), so strstr, whose vector search glibc keeps for
// strings and not for memmem, finds the same.  That search tries each place
// where the needle's first two bytes are; an extension's last two and the
// tab after them vary far more from pair to pair than a tab and its first
// byte, so those are looked for, and the pair that ends the listing, with
// no tab after it, is looked at last.
const char *next_extension(const char *at, const char *end, const char *ext,
                           size_t ext_len) {
  auto ends_at = [&](const char *q) {
    return q >= at && q + ext_len + 1 <= end && *q == '\t' &&
           memcmp(q + 1, ext, ext_len) == 0 &&
           (q[ext_len + 1] == '\t' || q[ext_len + 1] == '\0');
  };
  if (static_cast<size_t>(end - at) < ext_len + 1) return nullptr;
  if (ext_len < 2) {
    char needle[3] = {'\t', ext_len ? ext[0] : '\0', '\0'};
    for (const char *q = at; q < end && (q = strstr(q, needle)); ++q)
      if (ends_at(q)) return q;
    return nullptr;
  }
  const char tail[4] = {ext[ext_len - 2], ext[ext_len - 1], '\t', '\0'};
  // A match of tail at p puts the extension's tab at p + 2 - ext_len - 1.
  for (const char *p = at + ext_len - 1; p < end && (p = strstr(p, tail));
       ++p)
    if (ends_at(p + 1 - ext_len)) return p + 1 - ext_len;
  const char *last = end - ext_len - 1;
  return ends_at(last) ? last : nullptr;
}

}  // namespace

// A listing is "\tname\text" again and again, so a pair is a match of
// "\tNAME\tEXT" that ends at a tab or the end and whose first tab is one
// of the even ones (counted from 0).  Every name of a listing lowers to the
// same page key, so "\tNAME" comes once a pair: the search is for the
// extension (next_extension), the name before it is compared, and the tabs
// are counted only up to a candidate, not pair by pair.  A name or
// extension holding a tab matches no pair, as no field holds one.
PairSpan find_pair(const char *listing, const char *name, const char *ext,
                   size_t *pairs) {
  PairSpan found = {nullptr, nullptr};
  size_t size = strlen(listing);
  if (pairs) *pairs = listing[0] == '\t' ? count_tabs(listing, size) / 2 : 0;
  if (listing[0] != '\t' || strchr(name, '\t') || strchr(ext, '\t'))
    return found;
  size_t name_len = strlen(name), ext_len = strlen(ext);
  const char *end = listing + size;
  const char *counted = listing;  // the tabs before it are in tabs
  size_t tabs = 0;
  // at: the tab before a candidate extension, which needs "\tNAME" before
  // it, so the search starts past the first of those.
  for (const char *at = listing + 1 + name_len; at < end;) {
    at = next_extension(at, end, ext, ext_len);
    if (!at) break;
    const char *begin = at - name_len - 1;
    if (*begin == '\t' && memcmp(begin + 1, name, name_len) == 0) {
      tabs += count_tabs(counted, static_cast<size_t>(begin - counted));
      counted = begin;
      if (tabs % 2 == 0) {
        found = PairSpan{begin, at + ext_len + 1};
        break;
      }
    }
    ++at;
  }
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
        manidx::note_released(dbf->file,
                              static_cast<size_t>(page_key.dsize) +
                                  static_cast<size_t>(content.dsize));
      }
      delete_or_die(dbf, multi_key);
    }
  }
  free(multi_key.dptr);
  free(content.dptr);
  free(key);
  return status;
}
