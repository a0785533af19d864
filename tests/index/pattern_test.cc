// SPDX-License-Identifier: GPL-3.0-or-later
// The pattern lookup's prefilter (index/pattern.h) on its own: what its
// scans of raw keys and contents turn away, and that they never turn away
// what the plain match accepts.  The lookups through a whole index:
// lookup_test.cc; random patterns and texts: fuzz/pattern_fuzzer.cc.
#include <config.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <manidx/indexdb.h>
#include <stdlib.h>

#include <string>

#include "index/pattern.h"

namespace {

using manidx::PatternMatcher;

datum datum_of(const std::string& s) {
  datum d;
  d.dptr = const_cast<char*>(s.data());
  d.dsize = static_cast<int>(s.size());
  return d;
}

// A single-entry content as the codec lays it out: the name field first,
// the description last.
std::string content_of(const std::string& name_field,
                       const std::string& whatis) {
  return name_field + "\t1\t1\t0\t0\t-\tA\t-\t" + whatis;
}

struct LocaleScope {
  explicit LocaleScope(const char* name)
      : ok(setlocale(LC_ALL, name) != nullptr) {}
  ~LocaleScope() { setlocale(LC_ALL, "C"); }
  bool ok;
};

// An entry stored under its page key with its name unset: what each scan
// and the plain match say.
struct Case {
  const char* pattern;
  bool regex, descriptions;
  const char* key;
  const char* whatis;
  bool key_may, content_may, match;
};

TEST(pattern, scans_turn_away_entries_without_the_literals) {
  const Case cases[] = {
      // The literal is in neither the name nor, searched, the description.
      {"printf", true, false, "ls", "list directory contents", false, false,
       false},
      {"printf", true, true, "ls", "list directory contents", true, false,
       false},
      // In the key: both scans let it through, and it matches.
      {"printf", true, false, "snprintf", "format", true, true, true},
      // Only in the description: the key scan cannot know, a names-only
      // search turns it away.
      {"printf", true, true, "echo", "like printf", true, true, true},
      {"printf", true, false, "echo", "like printf", false, false, false},
      // A wildcard's leading characters must begin the key.
      {"ls*", false, false, "lsattr", "list attributes", true, true, true},
      // (The content scan only looks for the literal, which "als" holds.)
      {"ls*", false, false, "als", "an ls", false, true, false},
      // Case is ignored by the scans, whatever the match's rule.
      {"PRINT", true, false, "printf", "x", true, true, true},
      // A byte beyond ASCII is never turned away: it may fold to the
      // literal.
      {"printf", true, false, "pr\xc4\xb1ntf", "x", true, true, false},
      // No literal: nothing is turned away.
      {"*", false, false, "ls", "x", true, true, true},
      {"", true, false, "ls", "x", true, true, true},
      {"t", true, false, "ls", "x", true, true, false},  // one byte: no literal
      // Every branch of an alternation counts.
      {"zz|printf", true, false, "printf", "x", true, true, true},
      {"zz|printf", true, false, "ls", "x", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + (c.regex ? " regex" : "") +
                 (c.descriptions ? " desc" : "") + " on " + c.key);
    PatternMatcher m(c.pattern, false, c.regex, c.descriptions);
    const std::string key = c.key, content = content_of("-", c.whatis);
    EXPECT_EQ(m.key_may_match(datum_of(key)), c.key_may);
    EXPECT_EQ(m.may_match(datum_of(key), content.data(), content.size()),
              c.content_may);
    EXPECT_EQ(m.matches(c.key, c.whatis), c.match);
  }
}

// Every pattern against every name and description, in the C locale and
// a UTF-8 one, either case rule, names alone or descriptions too, and each
// way of storing the entry: the scans never say no to a match.
TEST(pattern, scans_never_turn_away_a_match) {
  const struct {
    const char* text;
    bool regex;
  } patterns[] = {
      {"printf", true},    {"print*", false}, {"*tring", false},
      {"kel*", false},     {"KEL", true},     {"(ab|cd)ef", true},
      {"ab{2,}c", true},   {"(ab)\\1", true}, {"[p]rintf", false},
      {"\\printf", false}, {"caf*", false},   {"string", true},
      {"loud*", false},    {"x{3}", true},    {"a(|b)c", true},
  };
  const struct {
    const char* name;
    const char* whatis;
  } entries[] = {
      {"printf", "formatted output"},
      {"PRINTF", "format and print data"},
      {"pr\xc4\xb1ntf", "a dotless i"},
      {"\xc5\xbftring", "a long s"},
      {"\xe2\x84\xaa"
       "elvin",
       "the unit"},
      {"Kelly", "pr\xc4\xb1ntf and more"},
      {"caf\xe9", "Latin-1"},
      {"menu", "a caf\xe9 in it"},
      {"cdef", "abbbc"},
      {"abab", "xxx"},
      {"dkms", "mentions LOUDLY"},
      {"ac", "no b"},
  };
  int matched = 0;
  for (const char* locale : {"C", "C.UTF-8"}) {
    LocaleScope in(locale);
    ASSERT_TRUE(in.ok) << "no locale " << locale;
    for (const auto& p : patterns)
      for (bool match_case : {false, true})
        for (bool descriptions : {false, true}) {
          PatternMatcher m(p.text, match_case, p.regex, descriptions);
          for (const auto& e : entries) {
            char* lowered = name_to_key(e.name);
            const std::string key = lowered;
            free(lowered);
            const struct {
              const char* how;
              std::string key, content, matched;
            } forms[] = {
                {"page key, name unset", key, content_of("-", e.whatis), key},
                {"page key, name set", key, content_of(e.name, e.whatis),
                 e.name},
                {"multi key", key + "\t1", content_of(e.name, e.whatis),
                 e.name},
            };
            for (const auto& f : forms) {
              if (!m.matches(f.matched.c_str(), e.whatis)) continue;
              ++matched;
              SCOPED_TRACE(std::string(locale) + " " + p.text +
                           (match_case ? " case" : "") +
                           (descriptions ? " desc" : "") + ", " + f.how + ": " +
                           f.matched);
              EXPECT_TRUE(m.key_may_match(datum_of(f.key)));
              EXPECT_TRUE(m.may_match(datum_of(f.key), f.content.data(),
                                      f.content.size()));
            }
          }
        }
  }
  // The table must hold matches for the check to mean anything.
  EXPECT_GT(matched, 100);
}

}  // namespace
