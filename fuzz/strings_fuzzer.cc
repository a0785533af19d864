// SPDX-License-Identifier: GPL-3.0-or-later
// The string helpers on arbitrary text: escape_shell (read back by a
// shell's rules for backslashes and single quotes it gives the input),
// trim_spaces, appendstr, word_fnmatch and lang_dir.
//
// The input is up to three strings separated by NUL bytes.
#include <config.h>
#include <ctype.h>
#include <fnmatch.h>
#include <manutil/appendstr.h>
#include <manutil/misc.h>
#include <manutil/wordmatch.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using fuzzharness::fail;
using fuzzharness::quoted;

// A word as a POSIX shell reads it, with backslashes and quotes removed, or
// nothing when the word holds a character that the shell would treat
// specially (expansion, globbing, word splitting).
std::optional<std::string> shell_read(const std::string &s) {
  static const char kPlain[] = ",-./:@_";
  std::string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '\\') {
      if (i + 1 == s.size()) return std::nullopt;
      if (s[i + 1] != '\n') out += s[i + 1];  // else a line continuation
      i += 2;
    } else if (c == '\'') {
      size_t end = s.find('\'', i + 1);
      if (end == std::string::npos) return std::nullopt;
      out.append(s, i + 1, end - i - 1);
      i = end + 1;
    } else if (c == '"') {
      // Inside double quotes $, ` and \ still act; the escape has no use
      // for them there (it double-quotes only a single quote).
      size_t end = s.find('"', i + 1);
      if (end == std::string::npos) return std::nullopt;
      std::string inner = s.substr(i + 1, end - i - 1);
      if (inner.find_first_of("$`\\") != std::string::npos) return std::nullopt;
      out += inner;
      i = end + 1;
    } else if ((c < 128 && isalnum(c)) || strchr(kPlain, c)) {
      out += static_cast<char>(c);
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

void check_escape(const std::string &s) {
  char *esc = nullptr;
  if (!fuzzharness::run_trapped([&] { esc = escape_shell(s.c_str()); }))
    fail("escape_shell ended the process");
  if (!esc) fail("escape_shell returned null for a string");
  std::optional<std::string> back = shell_read(esc);
  if (!back)
    fail("escape_shell(" + quoted(s) + ") = " + quoted(esc) +
         " holds a character a shell interprets");
  if (*back != s)
    fail("escape_shell(" + quoted(s) + ") = " + quoted(esc) +
         " reads back as " + quoted(*back));
  free(esc);
}

void check_trim(const std::string &s) {
  char *t = nullptr;
  if (!fuzzharness::run_trapped([&] { t = trim_spaces(s.c_str()); }))
    fail("trim_spaces ended the process");
  size_t b = s.find_first_not_of(' ');
  std::string want = b == std::string::npos
                         ? ""
                         : s.substr(b, s.find_last_not_of(' ') - b + 1);
  if (want != t)
    fail("trim_spaces(" + quoted(s) + ") = " + quoted(t) + ", want " +
         quoted(want));
  free(t);
}

void check_appendstr(const std::string &a, const std::string &b,
                     const std::string &c) {
  char *r = nullptr;
  if (!fuzzharness::run_trapped([&] {
        r = appendstr(nullptr, a.c_str(), b.c_str(), c.c_str(), nullptr);
        r = appendstr(r, nullptr);
        r = appendstr(r, a.c_str(), nullptr);
      }))
    fail("appendstr ended the process");
  if (a + b + c + a != r) fail("appendstr gave " + quoted(r));
  free(r);
}

bool is_word_char(unsigned char c) { return isalpha(c) || c == '_'; }

// Does pattern match, ignoring case, a whole word of two or more letters or
// underscores of text?
bool any_word_matches(const std::string &pattern, const std::string &text) {
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && is_word_char(text[j])) ++j;
    if (j - i >= 2 && fnmatch(pattern.c_str(), text.substr(i, j - i).c_str(),
                              FNM_CASEFOLD) == 0)
      return true;
    i = j == i ? i + 1 : j;
  }
  return false;
}

void check_word_fnmatch(const std::string &pattern, const std::string &text) {
  // The matcher backtracks once per star: many stars on a long text take
  // exponential time in the C library, which is not what is tested here.
  if (std::count(pattern.begin(), pattern.end(), '*') > 3) return;
  bool got = false;
  if (!fuzzharness::run_trapped(
          [&] { got = word_fnmatch(pattern.c_str(), text.c_str()); }))
    fail("word_fnmatch ended the process");
  if (got != any_word_matches(pattern, text))
    fail("word_fnmatch(" + quoted(pattern) + ", " + quoted(text) +
         ") = " + (got ? "true" : "false"));
}

void check_lang_dir(const std::string &name) {
  char *lang = nullptr;
  if (!fuzzharness::run_trapped([&] { lang = lang_dir(name.c_str()); }))
    fail("lang_dir ended the process");
  if (!lang) fail("lang_dir returned null");
  std::string l = lang;
  free(lang);
  if (l.empty() || l == "C") return;
  if (l.find('/') != std::string::npos)
    fail("lang_dir(" + quoted(name) + ") = " + quoted(l) + " holds a slash");
  // An element only ever comes from the level right below a "man/"
  // directory, with a section directory somewhere below it.
  std::string around = "man/" + l + "/";
  size_t at = name.find(around);
  while (at != std::string::npos && at != 0 && name[at - 1] != '/')
    at = name.find(around, at + 1);
  if (at == std::string::npos ||
      name.find("/man", at + around.size() - 1) == std::string::npos)
    fail("lang_dir(" + quoted(name) + ") = " + quoted(l) +
         " is not a directory between man/ and a section directory");
}

}  // namespace

void fuzzharness::target_init() {
  char *none = escape_shell(nullptr);
  if (none) fail("escape_shell(null) is not null");
  char *lang = lang_dir(nullptr);
  if (!lang || *lang) fail("lang_dir(null) is not the empty string");
  free(lang);
}

void fuzzharness::target_run(const uint8_t *data, size_t size) {
  std::vector<std::string> s;
  const char *p = reinterpret_cast<const char *>(data);
  const char *end = p + size;
  while (s.size() < 3) {
    size_t n = strnlen(p, static_cast<size_t>(end - p));
    s.emplace_back(p, n);
    if (p + n >= end) break;
    p += n + 1;
  }
  while (s.size() < 3) s.emplace_back();
  check_escape(s[0]);
  check_trim(s[0]);
  check_appendstr(s[0], s[1], s[2]);
  check_word_fnmatch(s[0], s[1]);
  check_word_fnmatch(s[1], s[0]);
  check_lang_dir(s[0]);
}
