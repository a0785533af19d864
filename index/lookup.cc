// SPDX-License-Identifier: GPL-3.0-or-later
// The index entry model and the lookups, in four parts: the entry model
// (keys, records, the corruption reports), the content codec, the lookups
// by name and the lookup by pattern (whose prefilter is pattern.cc's).
// Contracts of the exported functions: <manidx/indexdb.h>.
#include <config.h>
#include <ctype.h>
#include <error.h>
#include <manidx/indexdb.h>
#include <manutil/debug.h>
#include <manutil/strcontainers.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "gl_array_list.h"
#include "gl_xlist.h"
#include "internal.h"
#include "pattern.h"
#include "xalloc.h"

/*** entry model: keys, records and the corruption reports ***/

// No multibyte folding: the stored keys must stay exactly what earlier
// writers produced.
extern "C" MANUTIL_API char *name_to_key(const char *name) noexcept {
  size_t size = strlen(name) + 1;
  char *key = static_cast<char *>(xmalloc(size));
  manidx::lower_into(key, name, size);
  return key;
}

extern "C" MANUTIL_API datum make_multi_key(const char *page,
                                            const char *ext) noexcept {
  char *key = manidx::join({page, "\t", ext});
  return manidx::string_datum(key);
}

extern "C" MANUTIL_API datum copy_datum(datum dat) noexcept {
  if (!dat.dptr) return dat;
  size_t size = dat.dsize > 0 ? static_cast<size_t>(dat.dsize) : 0;
  char *copy = static_cast<char *>(xmalloc(size + 1));
  memcpy(copy, dat.dptr, size);
  copy[size] = '\0';
  return datum{copy, dat.dsize};
}

extern "C" MANUTIL_API const char *dash_if_unset(const char *s) noexcept {
  return s ? s : "-";
}

extern "C" MANUTIL_API bool name_ext_equals(const void *elt1,
                                            const void *elt2) noexcept {
  const name_ext *a = static_cast<const name_ext *>(elt1);
  const name_ext *b = static_cast<const name_ext *>(elt2);
  return strcmp(a->name, b->name) == 0 && strcmp(a->ext, b->ext) == 0;
}

extern "C" MANUTIL_API void free_mandata_elements(
    struct mandata *pinfo) noexcept {
  free(pinfo->buffer);
  free(pinfo->name);
}

extern "C" MANUTIL_API void free_mandata_struct(const void *pinfo) noexcept {
  if (!pinfo) return;
  mandata *info = static_cast<mandata *>(const_cast<void *>(pinfo));
  free_mandata_elements(info);
  free(info);
}

extern "C" MANUTIL_API void dbprintf(const struct mandata *info) noexcept {
  debug(
      "name:      %s\n"
      "sec. ext:  %s\n"
      "section:   %s\n"
      "comp. ext: %s\n"
      "id:        %c\n"
      "mtime:     %ld.%09ld\n"
      "pointer:   %s\n"
      "filter:    %s\n"
      "whatis:    %s\n\n",
      dash_if_unset(info->name), dash_if_unset(info->ext),
      dash_if_unset(info->sec), dash_if_unset(info->comp), info->id,
      static_cast<long>(info->mtime.tv_sec),
      static_cast<long>(info->mtime.tv_nsec), dash_if_unset(info->pointer),
      dash_if_unset(info->filter), info->whatis ? info->whatis : "");
}

extern "C" MANUTIL_API void gripe_corrupt_data(man_gdbm_wrapper dbf) noexcept {
  error(2, 0, "index cache %s corrupt", dbf->name);
  abort();  // not reached: error ends the process
}

extern "C" MANUTIL_API void gripe_replace_key(man_gdbm_wrapper dbf,
                                              const char *data) noexcept {
  error(0, 0, "cannot replace key %s", data);
  gripe_corrupt_data(dbf);
}

namespace manidx {

char *join(std::initializer_list<Piece> pieces) {
  size_t size = 1;
  for (const Piece &p : pieces) size += p.text.size();
  char *out = static_cast<char *>(xmalloc(size));
  char *end = out;
  for (const Piece &p : pieces) {
    memcpy(end, p.text.data(), p.text.size());
    end += p.text.size();
  }
  *end = '\0';
  return out;
}

std::string_view format_long(char *buf, long value) {
  // Digits from the right, in unsigned arithmetic so that LONG_MIN works.
  char *end = buf + 21;
  char *p = end;
  unsigned long magnitude = value < 0 ? 0UL - static_cast<unsigned long>(value)
                                      : static_cast<unsigned long>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return std::string_view(p, static_cast<size_t>(end - p));
}

}  // namespace manidx

/*** content codec: single-entry contents and multi-entry listings ***/

namespace {

// Fields before the description in a single-entry content.
constexpr int kCutFields = 9;

// strsep(rest, "\t"): the text up to the next tab, which becomes a NUL;
// *rest moves past it, or becomes null after the last field.
char *cut_field(char **rest) {
  char *field = *rest;
  if (!field) return nullptr;
  char *tab = strchr(field, '\t');
  if (tab) {
    *tab = '\0';
    *rest = tab + 1;
  } else {
    *rest = nullptr;
  }
  return field;
}

// The next (name, ext) pair of a multi-entry content's listing at *rest,
// cut in place as cut_field does; false at the end, where an unpaired
// trailing name is ignored.
bool next_pair(char **rest, char **name, char **ext) {
  *name = cut_field(rest);
  if (!*name) return false;
  *ext = cut_field(rest);
  return *ext != nullptr;
}

// The number of pairs that next_pair finds in listing.
size_t count_pairs(const char *listing) {
  size_t fields = 1;
  for (const char *p = listing; (p = strchr(p, '\t')); ++p) ++fields;
  return fields / 2;
}

// The end of the field at p: its tab, or the NUL after the last field.
char *field_end(char *p) {
  while (*p != '\t' && *p != '\0') ++p;
  return p;
}

// The end of the field at field, as field_end, with *value set to atol of
// it.  The plain decimals that this library writes are read on the way,
// since the locale-aware conversion is a good part of a lookup's cost;
// anything else goes to atol itself.
char *number_field_end(char *field, long *value) {
  char *digits = field + (*field == '-');
  char *p = digits;
  // Unsigned, so that a run too long for 18 digits wraps harmlessly before
  // it goes to atol.
  unsigned long magnitude = 0;
  for (unsigned d; (d = static_cast<unsigned char>(*p) - unsigned{'0'}) <= 9;
       ++p)
    magnitude = magnitude * 10 + d;
  if ((*p == '\t' || *p == '\0') && p != digits && p - digits <= 18) {
    long plain = static_cast<long>(magnitude);
    *value = *field == '-' ? -plain : plain;
    return p;
  }
  char *end = field_end(p);
  char saved = *end;
  *end = '\0';  // atol must not read on into the next field
  *value = atol(field);
  *end = saved;
  return end;
}

// A new record decoded from content; split_content sets every field.
mandata *decode(man_gdbm_wrapper dbf, char *content) {
  mandata *info = XMALLOC(mandata);
  split_content(dbf, content, info);
  return info;
}

}  // namespace

// One pass over the fields: each is cut at its tab when the scan reaches it,
// and the two times are read on the way.
extern "C" MANUTIL_API void split_content(man_gdbm_wrapper dbf, char *cont_ptr,
                                          struct mandata *pinfo) noexcept {
  char *field[kCutFields];
  long seconds, nanoseconds;
  // The end of field taken - 1 is its tab, cut here, or the content's NUL,
  // which leaves the content with only taken fields.
  auto cut = [dbf](char *end, int taken) {
    if (*end == '\0') {
      if (taken == 1)
        error(0, 0, "only %d field in content", taken);
      else
        error(0, 0, "only %d fields in content", taken);
      gripe_corrupt_data(dbf);
    }
    *end = '\0';
    return end + 1;
  };
  if (!cont_ptr) {
    error(0, 0, "only %d fields in content", 0);
    gripe_corrupt_data(dbf);
  }
  char *p = cont_ptr;
  // Unrolled in full, the field number is a constant in every step.
#pragma GCC unroll 9
  for (int i = 0; i < kCutFields; ++i) {
    field[i] = p;
    char *end = i == 3   ? number_field_end(p, &seconds)
                : i == 4 ? number_field_end(p, &nanoseconds)
                         : field_end(p);
    p = cut(end, i + 1);
  }

  pinfo->name = strcmp(field[0], "-") == 0 ? nullptr : xstrdup(field[0]);
  pinfo->ext = field[1];
  pinfo->sec = field[2];
  pinfo->mtime.tv_sec = static_cast<time_t>(seconds);
  pinfo->mtime.tv_nsec = nanoseconds;
  pinfo->id = field[5][0];
  pinfo->pointer = field[6];
  pinfo->filter = field[7];
  pinfo->comp = field[8];
  pinfo->whatis = p;
  pinfo->buffer = cont_ptr;
}

extern "C" MANUTIL_API gl_list_t list_extensions(char *data) noexcept {
  gl_list_t list = gl_list_create_empty(GL_ARRAY_LIST, name_ext_equals, nullptr,
                                        plain_free, true);
  char *name, *ext;
  while (next_pair(&data, &name, &ext)) {
    name_ext *pair = XMALLOC(name_ext);
    pair->name = name;
    pair->ext = ext;
    gl_list_add_last(list, pair);
  }
  debug("found %zu names/extensions\n", gl_list_size(list));
  return list;
}

/*** lookups by name ***/

namespace {

// The records of one name lookup until its list is made in one go: the
// usual few on the stack, more on the heap.
using FoundRecords = manidx::SmallBuffer<mandata *, 8>;

// The result list, holding the records: its header and its array are the
// list's only allocations, however many records there are.
gl_list_t make_list(FoundRecords &found) {
  return gl_list_create(
      GL_ARRAY_LIST, nullptr, nullptr, free_mandata_struct, true, found.size(),
      const_cast<const void **>(reinterpret_cast<void **>(found.data())));
}

bool section_matches(const char *section, const char *ext, int flags) {
  if (!section) return true;
  if (flags & manidx::SECTION_EXACT) return strcmp(section, ext) == 0;
  return strncmp(ext, section, strlen(section)) == 0;
}

}  // namespace

namespace manidx {

// Every entry of page that passes the filters of flags and section, in
// stored order, handed to keep, which takes the record.
template <typename Keep>
void find_entries(man_gdbm_wrapper dbf, const char *page, const char *section,
                  int flags, Keep keep) {
  // The keys are no part of the result: they are built in one buffer, on
  // the stack for all but very long names.
  TextBuffer keys;
  // Reserved keys ("$version$") hold no entries.
  if (page[0] == '$') return;
  datum page_key = page_key_in(keys, page);
  datum content = fetch_or_gripe(dbf, page_key);
  if (!content.dptr) return;

  if (content.dptr[0] != '\t') {
    mandata *info = decode(dbf, content.dptr);
    // A name left unset is the key's own spelling, and a case-sensitive
    // request is held to it, as it is to the names of listed pairs.
    bool name_ok = !(flags & NAME_CASE) ||
                   strcmp(info->name ? info->name : page_key.dptr, page) == 0;
    if (!info->name)
      info->name = static_cast<char *>(
          xmemdup(page, static_cast<size_t>(page_key.dsize)));
    if (name_ok && section_matches(section, info->ext, flags))
      keep(info);
    else
      free_mandata_struct(info);
    return;
  }

  // The pairs are read in place, as list_extensions would list them.
  char *rest = content.dptr + 1;
  if (debug_level) debug("found %zu names/extensions\n", count_pairs(rest));
  char *name, *ext;
  while (next_pair(&rest, &name, &ext)) {
    // Filter before fetching: a pair that cannot match costs no access.
    if ((flags & NAME_CASE) && strcmp(name, page) != 0) continue;
    if (!section_matches(section, ext, flags)) continue;

    datum multi_key = multi_key_in(keys, name, ext);
    debug("multi key lookup (%s)\n", multi_key.dptr);
    datum multi_content = fetch_content(dbf, multi_key);
    if (!multi_content.dptr) {
      error(0, 0, "bad fetch on multi key %s", multi_key.dptr);
      gripe_corrupt_data(dbf);
    }
    mandata *info = decode(dbf, multi_content.dptr);
    if (!info->name) info->name = xstrdup(name);
    keep(info);
  }
  free(content.dptr);
}

gl_list_t dblookup(man_gdbm_wrapper dbf, const char *page, const char *section,
                   int flags) {
  FoundRecords found;
  find_entries(dbf, page, section, flags,
               [&](mandata *info) { found.push_back(info); });
  return make_list(found);
}

}  // namespace manidx

extern "C" MANUTIL_API gl_list_t dblookup_all(man_gdbm_wrapper dbf,
                                              const char *page,
                                              const char *section,
                                              bool match_case) noexcept {
  return manidx::dblookup(dbf, page, section,
                          match_case ? manidx::NAME_CASE : 0);
}

extern "C" MANUTIL_API struct mandata *dblookup_exact(
    man_gdbm_wrapper dbf, const char *page, const char *section,
    bool match_case) noexcept {
  // Every entry that passes is still fetched and decoded, so that damage
  // under any of them is reported; only the first is kept.
  mandata *first = nullptr;
  manidx::find_entries(
      dbf, page, section,
      manidx::SECTION_EXACT | (match_case ? manidx::NAME_CASE : 0),
      [&](mandata *info) {
        if (first)
          free_mandata_struct(info);
        else
          first = info;
      });
  return first;
}

/*** lookup by pattern: walk, match, collect ***/

namespace {

using manidx::PatternMatcher;

// An entry kept by the walk, until the matches are sorted: its key as the
// storage gave it (owned), its place among the matches and its record.
struct PatternMatch {
  datum key;
  size_t seen;
  mandata *info;
};

// Walk: every key with its content, in GDBM's own storage order, fetching
// each key just after the step that reached it, while its bucket is still
// in GDBM's cache; in sorted order nearly every fetch would read another
// bucket.  Reserved keys are no entries, and a multi-entry page key's
// entries come under their own multi keys: neither reaches visit.
// wanted(key) tells whether the key's content is fetched at all: a key
// that cannot match costs no fetch (and its content is then not checked
// for damage).  visit(key, content) takes the content (its size GDBM's, a
// NUL after it) and returns whether it keeps the key; a key not kept is
// released.
template <typename Wanted, typename Visit>
void walk_entries(man_gdbm_wrapper dbf, Wanted wanted, Visit visit) {
  datum key = manidx::terminated(manidx::unsorted_firstkey(dbf));
  while (key.dptr) {
    bool kept = false;
    if (wanted(key)) {
      datum content = manidx::fetch_content(dbf, key);
      if (!content.dptr) {
        debug("key was %s\n", key.dptr);
        error(2, 0, "Database %s corrupted; rebuild with vendrix --create",
              dbf->name);
      }
      if (key.dptr[0] == '$' || content.dptr[0] == '\t')
        free(content.dptr);
      else
        kept = visit(key, content);
    }
    datum next = manidx::unsorted_nextkey(dbf, key);
    if (!kept) free(key.dptr);
    key = manidx::terminated(next);
  }
}

// Match: the record of the entry with content under key, when it is in
// section and matches; null otherwise, the content then released.  Only
// the entries that the literal leaves in are decoded.
mandata *match_entry(man_gdbm_wrapper dbf, datum key, datum content,
                     const char *section, const PatternMatcher &matcher) {
  size_t size = content.dsize > 0 ? static_cast<size_t>(content.dsize) : 0;
  if (!matcher.may_match(key, content.dptr, size)) {
    free(content.dptr);
    return nullptr;
  }
  mandata info = {};
  split_content(dbf, content.dptr, &info);
  if (section && strcmp(section, info.sec) != 0 &&
      strcmp(section, info.ext) != 0) {
    free_mandata_elements(&info);
    return nullptr;
  }
  // A multi key reads as its page name; the cut is undone before
  // returning, as the walk's next step and the sort need the key as it was.
  char *tab = strrchr(key.dptr, '\t');
  if (tab) *tab = '\0';
  // The (cut) key stands in for an unset name; it is copied only for an
  // entry that is kept.
  mandata *found = nullptr;
  if (matcher.matches(info.name ? info.name : key.dptr, info.whatis)) {
    if (!info.name) info.name = xstrdup(key.dptr);
    found = XMALLOC(mandata);
    *found = info;
  } else {
    free_mandata_elements(&info);
  }
  if (tab) *tab = '\t';
  return found;
}

// Collect: the records of matches in sorted key order, each key once; the
// keys are released.
gl_list_t collect(manidx::KeyedItems<PatternMatch> &matches) {
  // Of a key met twice, the entry met first stays.
  matches.sort_unique(
      [](const PatternMatch &m) -> const datum & { return m.key; },
      [](const PatternMatch &a, const PatternMatch &b) {
        return a.seen < b.seen;
      },
      [](PatternMatch &m) {
        free_mandata_struct(m.info);
        free(m.key.dptr);
      });
  gl_list_t infos = gl_list_create_empty(GL_ARRAY_LIST, nullptr, nullptr,
                                         free_mandata_struct, true);
  for (PatternMatch &m : matches) {
    gl_list_add_last(infos, m.info);
    free(m.key.dptr);
  }
  return infos;
}

}  // namespace

extern "C" MANUTIL_API gl_list_t dblookup_pattern(
    man_gdbm_wrapper dbf, const char *page, const char *section,
    bool match_case, bool pattern_regex, bool try_descriptions) noexcept {
  PatternMatcher matcher(page, match_case, pattern_regex, try_descriptions);
  manidx::KeyedItems<PatternMatch> matches;
  walk_entries(
      dbf, [&](datum key) { return matcher.key_may_match(key); },
      [&](datum key, datum content) {
    mandata *info = match_entry(dbf, key, content, section, matcher);
    if (info) matches.add(PatternMatch{key, matches.size(), info});
    return info != nullptr;
  });
  return collect(matches);
}
