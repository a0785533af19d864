// SPDX-License-Identifier: GPL-3.0-or-later
// The pattern lookup's prefilter against the plain match: whenever the
// matcher matches a name (or, with descriptions, a description), neither
// scan of the raw key and content may have said that the entry cannot
// match.  In the C locale and in a UTF-8 one, for wildcards and regular
// expressions, either case rule, names alone or descriptions too, and for
// each way an entry is stored: under its page key with its name unset or
// set, and under a multi key.
//
// The input is a byte of options (bit 0: regular expression, bit 1: case
// matters, bit 2: descriptions, bit 3: the UTF-8 locale), then the pattern,
// the name and the description, separated by NUL bytes.
#include <config.h>
#include <locale.h>
#include <manidx/indexdb.h>
#include <regex.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "index/pattern.h"

namespace {

using fuzzharness::fail;
using fuzzharness::quoted;

bool utf8_available;

datum datum_of(std::string &s) {
  datum d;
  d.dptr = s.data();
  d.dsize = static_cast<int>(s.size());
  return d;
}

// The content of an entry whose name field is name_field: the name first,
// the description last, as the codec lays them out.
std::string content_of(const std::string &name_field,
                       const std::string &whatis) {
  return name_field + "\t1\t1\t0\t0\t-\tA\t-\t" + whatis;
}

void check(const manidx::PatternMatcher &m, const std::string &name,
           const std::string &whatis, const std::string &what) {
  char *lowered = name_to_key(name.c_str());
  std::string key = lowered;
  free(lowered);
  struct Stored {
    const char *how;
    std::string key, content, matched;
  } forms[] = {
      {"page key, name unset", key, content_of("-", whatis), key},
      {"page key, name set", key, content_of(name, whatis), name},
      {"multi key", key + "\t1", content_of(name, whatis), name},
  };
  for (Stored &f : forms) {
    if (!m.matches(f.matched.c_str(), whatis.c_str())) continue;
    datum k = datum_of(f.key);
    if (!m.key_may_match(k))
      fail(what + " " + f.how + ": the key scan rejects the match " +
           quoted(f.matched) + " (key " + quoted(f.key) + ")");
    if (!m.may_match(k, f.content.data(), f.content.size()))
      fail(what + " " + f.how + ": the content scan rejects the match " +
           quoted(f.matched) + " (content " + quoted(f.content) + ")");
  }
}

}  // namespace

void fuzzharness::target_init() {
  utf8_available = setlocale(LC_ALL, "C.UTF-8") != nullptr;
  setlocale(LC_ALL, "C");
}

void fuzzharness::target_run(const uint8_t *data, size_t size) {
  if (size == 0) return;
  const unsigned options = data[0];
  std::vector<std::string> s;
  const char *p = reinterpret_cast<const char *>(data + 1);
  const char *end = reinterpret_cast<const char *>(data + size);
  while (s.size() < 3 && p <= end) {
    size_t n = strnlen(p, static_cast<size_t>(end - p));
    s.emplace_back(p, n);
    p += n + 1;
  }
  while (s.size() < 3) s.emplace_back();
  std::string &pattern = s[0], &name = s[1], &whatis = s[2];
  // A name never holds a tab (it separates the fields of a content and a
  // multi key's parts), and an empty one is never stored.
  std::replace(name.begin(), name.end(), '\t', ' ');
  if (name.empty()) return;
  const bool regex = options & 1, match_case = options & 2,
             descriptions = options & 4;
  const bool utf8 = (options & 8) && utf8_available;
  setlocale(LC_ALL, utf8 ? "C.UTF-8" : "C");
  if (regex) {
    // glibc's regcomp takes memory exponential in stacked repetitions
    // ("a++++..." past twenty of them exhausts 2 GiB): a limit of the C
    // library's, not of the prefilter, so such patterns are left out.
    if (std::count_if(pattern.begin(), pattern.end(), [](char c) {
          return c == '+' || c == '*' || c == '?' || c == '{';
        }) > 6)
      return;
    // An invalid expression ends a lookup before any entry is seen.
    regex_t re;
    if (regcomp(&re, pattern.c_str(),
                REG_EXTENDED | REG_NOSUB | (match_case ? 0 : REG_ICASE)) != 0) {
      setlocale(LC_ALL, "C");
      return;
    }
    regfree(&re);
  }
  {
    manidx::PatternMatcher m(pattern.c_str(), match_case, regex, descriptions);
    check(m, name, whatis,
          std::string(utf8 ? "C.UTF-8" : "C") +
              (regex ? " regex " : " wildcard ") + quoted(pattern) +
              (match_case ? " case" : "") +
              (descriptions ? " descriptions" : ""));
  }
  setlocale(LC_ALL, "C");
}
