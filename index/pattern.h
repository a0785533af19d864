// SPDX-License-Identifier: GPL-3.0-or-later
// The pattern lookup's prefilter, private to libmanidx: the literals that
// every match of a wildcard or regular expression contains, and the cheap
// scans of raw keys and contents that say an entry cannot match before it
// is fetched or decoded.  Its answers are only ever "cannot match" or
// "maybe": matches() decides.
#ifndef MANIDX_INDEX_PATTERN_H
#define MANIDX_INDEX_PATTERN_H

#include <manidx/indexdb.h>
#include <regex.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace manidx {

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

inline unsigned char ascii_lower(unsigned char c) {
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
  Literals(const char *pattern, bool regex);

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
// begins with them.
size_t wildcard_prefix(const char *pattern, unsigned char *out);

inline  // Whether the size bytes at text begin with the size bytes of lower
        // (ASCII
    // letters folded) or hold a byte of 0x80 or above.
    bool
    may_begin_with(const char *text, size_t size, const unsigned char *lower,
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
  // An invalid regular expression ends the process (xregcomp).
  PatternMatcher(const char *pattern, bool match_case, bool regex,
                 bool descriptions);
  PatternMatcher(const PatternMatcher &) = delete;
  PatternMatcher &operator=(const PatternMatcher &) = delete;
  ~PatternMatcher();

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

  // The plain match, which the prefilter's answers must never contradict:
  // the name, and with descriptions the description (a wildcard matching
  // one of its words, case ignored).
  bool matches(const char *name, const char *whatis) const;

 private:
  const char *pattern_;
  bool regex_, descriptions_;
  int fnmatch_flags_;
  Literals literals_;
  unsigned char prefix_[kMaxLiteral];  // a wildcard's leading characters
  size_t prefix_size_;
  regex_t compiled_;
};

}  // namespace manidx

#endif  // MANIDX_INDEX_PATTERN_H
