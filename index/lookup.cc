// SPDX-License-Identifier: GPL-3.0-or-later
// The index entry model and the lookups, in four parts: the entry model
// (keys, records, the corruption reports), the content codec, the lookups
// by name and the lookup by pattern.
// Contracts of the exported functions: <manidx/indexdb.h>.
#include <config.h>
#include <ctype.h>
#include <error.h>
#include <fnmatch.h>
#include <manidx/indexdb.h>
#include <manutil/debug.h>
#include <manutil/strcontainers.h>
#include <manutil/wordmatch.h>
#include <manutil/xregcomp.h>
#include <regex.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "gl_array_list.h"
#include "gl_xlist.h"
#include "internal.h"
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
class FoundRecords {
 public:
  FoundRecords() = default;
  FoundRecords(const FoundRecords &) = delete;
  FoundRecords &operator=(const FoundRecords &) = delete;
  ~FoundRecords() {
    if (items_ != inline_) free(items_);
  }

  void add(mandata *info) {
    if (count_ == room_) grow();
    items_[count_++] = info;
  }

  // The result list, holding the records: its header and its array are
  // the list's only allocations, however many records there are.
  gl_list_t make_list() const {
    return gl_list_create(
        GL_ARRAY_LIST, nullptr, nullptr, free_mandata_struct, true, count_,
        const_cast<const void **>(reinterpret_cast<void **>(items_)));
  }

 private:
  void grow() {
    if (items_ == inline_) {
      items_ = XNMALLOC(2 * room_, mandata *);
      memcpy(items_, inline_, sizeof inline_);
      room_ *= 2;
    } else {
      items_ =
          static_cast<mandata **>(x2nrealloc(items_, &room_, sizeof *items_));
    }
  }

  mandata *inline_[8];
  mandata **items_ = inline_;
  size_t count_ = 0, room_ = 8;
};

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
               [&](mandata *info) { found.add(info); });
  return found.make_list();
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

// Literals that every match of a pattern contains, one of them at least,
// looked for in an entry's raw key and content before the entry is fetched
// or decoded and matched: most entries of a search lack them, and the
// matcher (in a UTF-8 locale with case ignored, glibc's wide-character path)
// costs far more than a scan.
//
// The scan compares ASCII letters case-insensitively, whatever the
// matcher's case rule, and is only ever a cheap way to say no: a text with
// a byte of 0x80 or above always goes on to the matcher, since in a UTF-8
// locale a matcher ignoring case finds "string" in "\u017ftring", "printf"
// in "pr\u0131ntf" and "kel*" in "\u212aelvin", and a single-byte locale
// may fold its upper half to ASCII as well.  For the same reason a literal
// never holds such a byte: a character beyond ASCII in a pattern is read as
// one that could match anything.

constexpr int kMaxAlternatives = 8;
constexpr size_t kMaxLiteral = 48;
// A literal of one byte rejects too little to pay for its scan.
constexpr size_t kMinLiteral = 2;
// Deeper groups than this give up on the pattern (its parse is recursive).
constexpr int kMaxDepth = 32;

// A few short strings, each at most kMaxLiteral bytes, without repeats.
struct Strings {
  int count = 0;
  unsigned char size[kMaxAlternatives];
  char text[kMaxAlternatives][kMaxLiteral];

  // False when s does not fit (too long, or one string too many).
  bool add(const char *s, size_t n) {
    for (int i = 0; i < count; ++i)
      if (size[i] == n && memcmp(text[i], s, n) == 0) return true;
    if (count == kMaxAlternatives || n > kMaxLiteral) return false;
    memcpy(text[count], s, n);
    size[count++] = static_cast<unsigned char>(n);
    return true;
  }
  // What a scan for any of them can count on: the shortest one's size.
  size_t weakest() const {
    if (count == 0) return 0;
    size_t least = kMaxLiteral;
    for (int i = 0; i < count; ++i) least = std::min<size_t>(least, size[i]);
    return least;
  }
  bool better_than(const Strings &other) const {
    size_t mine = weakest(), theirs = other.weakest();
    return mine != theirs ? mine > theirs : count < other.count;
  }
};

// What a part of a pattern says about the texts it matches.  Exact: each
// match is one of the strings.  Otherwise every match contains one of them,
// and without strings nothing is known.
struct Summary {
  bool exact = false;
  Strings strings;

  static Summary unknown() { return Summary(); }
  static Summary nothing() {  // matches the empty text only
    Summary s;
    s.exact = true;
    s.strings.add("", 0);
    return s;
  }
  static Summary character(char c) {
    Summary s;
    s.exact = true;
    s.strings.add(&c, 1);
    return s;
  }
};

// Every string of a followed by one of b, into out; false when they do not
// fit.
bool product(const Strings &a, const Strings &b, Strings *out) {
  if (a.count * b.count > kMaxAlternatives) return false;
  Strings joined;
  for (int i = 0; i < a.count; ++i)
    for (int j = 0; j < b.count; ++j) {
      size_t n = size_t{a.size[i]} + b.size[j];
      if (n > kMaxLiteral) return false;
      char buf[2 * kMaxLiteral];
      memcpy(buf, a.text[i], a.size[i]);
      memcpy(buf + a.size[i], b.text[j], b.size[j]);
      if (!joined.add(buf, n)) return false;
    }
  *out = joined;
  return true;
}

// A concatenation, piece by piece: runs of exact pieces join into longer
// strings; an inexact piece ends the run, and of everything a match must
// contain (each run, each inexact piece's strings) the best is kept.
class Concatenation {
 public:
  Concatenation() : run_(Summary::nothing().strings) {}

  void add(const Summary &piece) {
    if (piece.exact) {
      Strings joined;
      if (product(run_, piece.strings, &joined)) {
        run_ = joined;
        return;
      }
      all_exact_ = false;
      consider(run_);
      run_ = piece.strings;
      return;
    }
    all_exact_ = false;
    consider(run_);
    consider(piece.strings);
    run_ = Summary::nothing().strings;
  }

  Summary result() {
    Summary s;
    if (all_exact_) {
      s.exact = true;
      s.strings = run_;
      return s;
    }
    consider(run_);
    s.strings = best_;
    return s;
  }

 private:
  void consider(const Strings &candidate) {
    if (candidate.better_than(best_)) best_ = candidate;
  }

  Strings run_, best_;
  bool all_exact_ = true;
};

// Either a or b.
Summary either(const Summary &a, const Summary &b) {
  Summary s;
  if (a.strings.count == 0 || b.strings.count == 0) return s;
  s.strings = a.strings;
  for (int i = 0; i < b.strings.count; ++i)
    if (!s.strings.add(b.strings.text[i], b.strings.size[i]))
      return Summary::unknown();
  s.exact = a.exact && b.exact;
  return s;
}

// x repeated from least to most times (most < 0: no limit).  *tail is set
// when the result is exact but only what each match begins with: least
// matches of x, followed by more of them.
Summary repeat(const Summary &x, long least, long most, bool *tail) {
  *tail = false;
  if (most == 0) return Summary::nothing();
  if (least == 0) {
    if (most != 1 || !x.exact) return Summary::unknown();
    Summary s = x;  // x or nothing
    if (!s.strings.add("", 0)) return Summary::unknown();
    return s;
  }
  Summary s;
  s.strings = x.strings;
  if (x.exact) {
    // Each match begins with least matches of x.
    Strings power = x.strings;
    bool fits = true;
    for (long i = 1; i < least && fits; ++i)
      fits = product(power, x.strings, &power);
    if (fits) {
      s.strings = power;
      s.exact = true;
      *tail = least != most;
    }
  }
  return s;
}

// Reads a pattern as the matcher will, character by character in the
// current locale, for what every match must contain.  Any doubt about how
// the matcher reads a part (an invalid multibyte sequence, a bracket
// expression that does not end where it should) gives up on the whole
// pattern: a wrong literal would lose matches, a missing one only time.
class PatternReader {
 public:
  PatternReader(const char *pattern, bool regex)
      : p_(pattern), regex_(regex) {}

  // The strings, of which each match contains one; none when nothing can
  // be said.
  Strings read() {
    Summary s = regex_ ? alternation(0) : wildcard();
    if (!ok_ || *p_ != '\0' || s.strings.weakest() < kMinLiteral)
      return Strings();
    return s.strings;
  }

 private:
  // The size of the character at p (not at the end): 1 for ASCII; 0 for
  // an invalid or cut-off sequence.  A byte below 0x80 is always a
  // character of its own in the locales glibc supports, never part of a
  // longer one unless a byte of 0x80 or above leads it.
  size_t char_size(const char *p) const {
    if (static_cast<unsigned char>(*p) < 0x80 || MB_CUR_MAX == 1) return 1;
    mbstate_t state = {};
    size_t n = mbrtowc(nullptr, p, strlen(p), &state);
    return n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) ? 0
                                                                         : n;
  }

  // Past one character that no literal takes (beyond ASCII).
  Summary other_character() {
    size_t n = char_size(p_);
    if (n == 0) {
      ok_ = false;
      return Summary::unknown();
    }
    p_ += n;
    return Summary::unknown();
  }

  // Past a bracket expression, p_ at its '['.  Wildcards let a backslash
  // quote the next character inside it; regular expressions do not.
  void bracket() {
    const char *p = p_ + 1;
    if (*p == '^' || (!regex_ && *p == '!')) ++p;
    if (*p == ']') ++p;
    for (;;) {
      if (*p == '\0') {
        ok_ = false;
        return;
      }
      if (*p == ']') break;
      if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
        const char close[3] = {p[1], ']', '\0'};
        const char *end = strstr(p + 2, close);
        if (!end) {
          ok_ = false;
          return;
        }
        p = end + 2;
        continue;
      }
      if (!regex_ && *p == '\\') {
        ++p;
        if (*p == '\0') {
          ok_ = false;
          return;
        }
      }
      size_t n = char_size(p);
      if (n == 0) {
        ok_ = false;
        return;
      }
      p += n;
    }
    p_ = p + 1;
  }

  // A wildcard is one concatenation, matched against a whole text.
  Summary wildcard() {
    Concatenation c;
    while (ok_ && *p_) {
      char ch = *p_;
      if (ch == '*' || ch == '?') {
        ++p_;
        c.add(Summary::unknown());
      } else if (ch == '[') {
        bracket();
        c.add(Summary::unknown());
      } else if (ch == '\\') {
        ++p_;
        if (*p_ == '\0') ok_ = false;
        c.add(escaped());
      } else {
        c.add(plain());
      }
    }
    return c.result();
  }

  // The character at p_, taken as itself.
  Summary plain() {
    if (static_cast<unsigned char>(*p_) >= 0x80) return other_character();
    return Summary::character(*p_++);
  }

  // The character after a backslash.  In a regular expression a backslash
  // before a letter or digit makes a back-reference or one of GNU's
  // classes and anchors (\w, \b ...), and before < > ` ' an anchor: none of
  // them a character of its own.
  Summary escaped() {
    if (*p_ == '\0') return Summary::unknown();
    unsigned char c = static_cast<unsigned char>(*p_);
    if (regex_ && (isalnum(c) || strchr("<>`'", c))) {
      ++p_;
      return Summary::unknown();
    }
    return plain();
  }

  Summary alternation(int depth) {
    Summary s = branch(depth);
    while (ok_ && *p_ == '|') {
      ++p_;
      s = either(s, branch(depth));
    }
    return s;
  }

  Summary branch(int depth) {
    Concatenation c;
    while (ok_ && *p_ && *p_ != '|' && !(*p_ == ')' && depth > 0)) {
      bool tail;
      c.add(repetitions(atom(depth), &tail));
      if (tail) c.add(Summary::unknown());
    }
    return c.result();
  }

  Summary atom(int depth) {
    switch (*p_) {
      case '(': {
        ++p_;
        if (depth == kMaxDepth) {
          ok_ = false;
          return Summary::unknown();
        }
        Summary s = alternation(depth + 1);
        if (*p_ != ')') {
          ok_ = false;
          return Summary::unknown();
        }
        ++p_;
        return s;
      }
      case '^':
      case '$':
        ++p_;
        return Summary::nothing();
      case '[':
        bracket();
        return Summary::unknown();
      case '\\':
        ++p_;
        if (*p_ == '\0') ok_ = false;
        return escaped();
      case '.':
      case ')':  // unmatched, taken as itself by the matcher
      case '*':  // a repetition with nothing before it
      case '+':
      case '?':
      case '{':
        ++p_;
        return Summary::unknown();
      default:
        return plain();
    }
  }

  // The atom s with the repetitions that follow it; *tail as repeat sets
  // it for the last one.
  Summary repetitions(Summary s, bool *tail) {
    *tail = false;
    while (ok_) {
      long least, most;
      switch (*p_) {
        case '*':
          least = 0, most = -1;
          break;
        case '+':
          least = 1, most = -1;
          break;
        case '?':
          least = 0, most = 1;
          break;
        case '{':
          if (!interval(&least, &most)) {
            ok_ = false;
            return Summary::unknown();
          }
          --p_;  // interval() moved past the whole interval
          break;
        default:
          return s;
      }
      ++p_;
      // A repetition of a repetition: what its matches begin with is all
      // that is known of each.
      if (*tail) s.exact = false;
      s = repeat(s, least, most, tail);
    }
    return s;
  }

  // {m}, {m,}, {m,n} or {,n} at p_; false for anything else, which the
  // matcher refuses.
  bool interval(long *least, long *most) {
    const char *p = p_ + 1;
    auto number = [&p](long *value) {
      if (!isdigit(static_cast<unsigned char>(*p))) return false;
      *value = 0;
      while (isdigit(static_cast<unsigned char>(*p))) {
        if (*value < 100000) *value = *value * 10 + (*p - '0');
        ++p;
      }
      return true;
    };
    bool has_least = number(least);
    if (!has_least) *least = 0;
    if (*p == ',') {
      ++p;
      if (!number(most)) *most = -1;
    } else {
      if (!has_least) return false;
      *most = *least;
    }
    if (*p != '}' || (*most >= 0 && *most < *least)) return false;
    p_ = p + 1;
    return true;
  }

  const char *p_;
  bool regex_;
  bool ok_ = true;
};

unsigned char ascii_lower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c | 0x20) : c;
}

// One literal, scanned for eight bytes at a time.
class Literal {
 public:
  Literal() = default;
  Literal(const Literal &) = delete;
  Literal &operator=(const Literal &) = delete;

  // text: size bytes, none of them 0x80 or above.
  void set(const char *text, size_t size) {
    size_ = size;
    for (size_t i = 0; i < size_; ++i)
      lower_[i] = ascii_lower(static_cast<unsigned char>(text[i]));
    if (size_ > 0) {
      unsigned char first = lower_[0];
      if (first >= 'a' && first <= 'z') fold_ = 0x20 * kOnes;
      want_ = first * kOnes;
    }
  }

  bool empty() const { return size_ == 0; }

  // False only when the size bytes at text hold no byte of 0x80 or above
  // and lack the literal.
  bool may_be_in(const char *text, size_t size) const {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + size;
    uint64_t word = 0;
    if (size < 8) {
      memcpy(&word, p, size);  // the zero bytes after it match nothing
      return word_may_hold(word, p, end);
    }
    for (; end - p > 8; p += 8) {
      memcpy(&word, p, sizeof word);
      if (word_may_hold(word, p, end)) return true;
    }
    // The last eight bytes, which may overlap the word before.
    memcpy(&word, end - 8, sizeof word);
    return word_may_hold(word, end - 8, end);
  }

 private:
  static constexpr uint64_t kOnes = 0x0101010101010101ULL;
  static constexpr uint64_t kHigh = 0x8080808080808080ULL;

  // Whether word, the eight bytes at p (text ending at end), holds a byte
  // of 0x80 or above or the start of the literal.  Candidate starts are the
  // bytes equal to the literal's first one (a letter folded by its 0x20
  // bit): the zero bytes of the difference, flagged eight at a time; a flag
  // may be false above a true one, never missing, and each is checked.
  bool word_may_hold(uint64_t word, const unsigned char *p,
                     const unsigned char *end) const {
    if (word & kHigh) return true;
    uint64_t diff = (word | fold_) ^ want_;
    for (uint64_t flags = (diff - kOnes) & ~diff & kHigh; flags;
         flags &= flags - 1) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      int at = __builtin_ctzll(flags) / 8;
#else
      int at = __builtin_clzll(flags) / 8;
#endif
      if (starts_here(p + at, end)) return true;
    }
    return false;
  }

  // A flag may also fall on the zero bytes that pad a text shorter than a
  // word, past its end: p beyond end must be caught before the
  // subtraction, which would otherwise wrap to a huge size.
  bool starts_here(const unsigned char *p, const unsigned char *end) const {
    if (p >= end || static_cast<size_t>(end - p) < size_) return false;
    for (size_t i = 0; i < size_; ++i)
      if (ascii_lower(p[i]) != lower_[i]) return false;
    return true;
  }

  unsigned char lower_[kMaxLiteral];
  size_t size_ = 0;
  uint64_t fold_ = 0, want_ = 0;  // the literal's first byte, eight times
};

// The literals of a pattern, of which every match contains one.
class Literals {
 public:
  Literals(const char *pattern, bool regex) {
    Strings found = PatternReader(pattern, regex).read();
    count_ = found.count;
    for (int i = 0; i < count_; ++i)
      literal_[i].set(found.text[i], found.size[i]);
  }

  bool empty() const { return count_ == 0; }

  // False only when the size bytes at text hold no byte of 0x80 or above
  // and lack every literal.
  bool may_be_in(const char *text, size_t size) const {
    // One literal is the usual case, and the scan's loop is its cost.
    if (count_ == 1) return literal_[0].may_be_in(text, size);
    for (int i = 0; i < count_; ++i)
      if (literal_[i].may_be_in(text, size)) return true;
    return count_ == 0;
  }

 private:
  Literal literal_[kMaxAlternatives];
  int count_;
};

// The ordinary characters that a wildcard begins with, at most
// kMaxLiteral of them, into out: every text that it matches as a whole
// begins with them.  Stepping only over ASCII keeps to character bounds.
size_t wildcard_prefix(const char *pattern, unsigned char *out) {
  size_t n = 0;
  for (const char *p = pattern; n < kMaxLiteral;) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      c = static_cast<unsigned char>(p[1]);
      if (c == '\0') break;
      p += 2;
    } else if (c == '\0' || c == '*' || c == '?' || c == '[') {
      break;
    } else {
      ++p;
    }
    if (c >= 0x80) break;
    out[n++] = ascii_lower(c);
  }
  return n;
}

// Whether the size bytes at text begin with the size bytes of lower (ASCII
// letters folded) or hold a byte of 0x80 or above.
bool may_begin_with(const char *text, size_t size, const unsigned char *lower,
                    size_t lower_size) {
  if (size >= lower_size) {
    size_t i = 0;
    while (i < lower_size) {
      if (ascii_lower(static_cast<unsigned char>(text[i])) != lower[i]) break;
      ++i;
    }
    if (i == lower_size) return true;
  }
  for (size_t i = 0; i < size; ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  return false;
}

// What one pattern lookup asks of an entry.
class PatternMatcher {
 public:
  PatternMatcher(const char *pattern, bool match_case, bool regex,
                 bool descriptions)
      : pattern_(pattern),
        regex_(regex),
        descriptions_(descriptions),
        fnmatch_flags_(match_case ? 0 : FNM_CASEFOLD),
        literals_(pattern, regex),
        prefix_size_(regex ? 0 : wildcard_prefix(pattern, prefix_)) {
    if (regex_)
      xregcomp(&compiled_, pattern,
               REG_EXTENDED | REG_NOSUB | (match_case ? 0 : REG_ICASE));
  }
  PatternMatcher(const PatternMatcher &) = delete;
  PatternMatcher &operator=(const PatternMatcher &) = delete;
  ~PatternMatcher() {
    if (regex_) regfree(&compiled_);
  }

  // False when the entry of content (size bytes, undecoded) under key
  // cannot match: the texts that are matched (its name, the name field or
  // else the key's page name part, and with descriptions its description)
  // lie within the key and the content.
  bool may_match(datum key, const char *content, size_t size) const {
    if (literals_.empty()) return true;
    size_t key_size = key.dsize > 0 ? static_cast<size_t>(key.dsize) : 0;
    bool name_is_key = content[0] == '-' && content[1] == '\t';
    if (name_is_key && literals_.may_be_in(key.dptr, key_size)) return true;
    if (descriptions_) return literals_.may_be_in(content, size);
    if (name_is_key) return false;
    const char *tab = static_cast<const char *>(memchr(content, '\t', size));
    return literals_.may_be_in(content,
                               tab ? static_cast<size_t>(tab - content) : size);
  }

  // False when the entry under key cannot match whatever its content
  // holds: in a search of names only, the name is a multi key's page name
  // part (its content names no entry), and for a page key the key itself or
  // a name that lowers to it byte by byte.  Lowering turns an ASCII letter
  // into the same letter or into a byte of 0x80 or above, which the scan
  // never rejects, so a name that holds a literal has it in its key too.
  // The one way round that, a byte beyond ASCII that lowers to an ASCII
  // letter (the Turkish capital dotted I of ISO-8859-9), folds to that same
  // letter in a matcher that ignores case, and to no ASCII letter in one
  // that does not.  Reserved keys and multi-entry listings are no entries
  // either way.
  // A wildcard matches a whole name, so its leading characters must begin
  // the key, which costs less to see than a scan for its literals.
  bool key_may_match(datum key) const {
    if (descriptions_ || (literals_.empty() && prefix_size_ == 0)) return true;
    size_t size = key.dsize > 0 ? static_cast<size_t>(key.dsize) : 0;
    const char *tab = static_cast<const char *>(memrchr(key.dptr, '\t', size));
    if (tab) size = static_cast<size_t>(tab - key.dptr);
    if (prefix_size_ > 0)
      return may_begin_with(key.dptr, size, prefix_, prefix_size_);
    return literals_.may_be_in(key.dptr, size);
  }

  bool matches(const char *name, const char *whatis) const {
    if (regex_ ? regexec(&compiled_, name, 0, nullptr, 0) == 0
               : fnmatch(pattern_, name, fnmatch_flags_) == 0)
      return true;
    if (!descriptions_) return false;
    return regex_ ? regexec(&compiled_, whatis, 0, nullptr, 0) == 0
                  : word_fnmatch(pattern_, whatis);
  }

 private:
  const char *pattern_;
  bool regex_, descriptions_;
  int fnmatch_flags_;
  Literals literals_;
  unsigned char prefix_[kMaxLiteral];  // a wildcard's leading characters
  size_t prefix_size_;
  regex_t compiled_;
};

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
