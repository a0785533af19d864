// SPDX-License-Identifier: GPL-3.0-or-later
// The pattern prefilter: reading a pattern for its literals, and the
// matcher's plain match.  Declarations and the scans: pattern.h.
#include <config.h>

#include "pattern.h"

#include <ctype.h>
#include <fnmatch.h>
#include <manutil/wordmatch.h>
#include <manutil/xregcomp.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <algorithm>

namespace manidx {

namespace {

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
  PatternReader(const char *pattern, bool regex) : p_(pattern), regex_(regex) {}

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
    return n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) ? 0 : n;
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

}  // namespace

Literals::Literals(const char *pattern, bool regex) {
  Strings found = PatternReader(pattern, regex).read();
  count_ = found.count;
  for (int i = 0; i < count_; ++i)
    literal_[i].set(found.text[i], found.size[i]);
}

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

PatternMatcher::PatternMatcher(const char *pattern, bool match_case, bool regex,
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

PatternMatcher::~PatternMatcher() {
  if (regex_) regfree(&compiled_);
}

bool PatternMatcher::matches(const char *name, const char *whatis) const {
  if (regex_ ? regexec(&compiled_, name, 0, nullptr, 0) == 0
             : fnmatch(pattern_, name, fnmatch_flags_) == 0)
    return true;
  if (!descriptions_) return false;
  return regex_ ? regexec(&compiled_, whatis, 0, nullptr, 0) == 0
                : word_fnmatch(pattern_, whatis);
}

}  // namespace manidx
