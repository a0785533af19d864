// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// (gnulib's configuration comes before every other header)

#include "examples/glyphs.h"

#include <algorithm>
#include <iterator>

namespace glyphs {
namespace {

struct Glyph {
  std::string_view name, text;
};

// Where a search would type ASCII, the ASCII form: a description that
// says "foo \(em bar" is found by "-", quotes by '"'.  These come before
// groff's own forms.
constexpr Glyph kAscii[] = {
    {"em", "-"},  {"en", "-"},   {"hy", "-"},   {"mi", "-"},    {"aq", "'"},
    {"cq", "'"},  {"oq", "'"},   {"lq", "\""},  {"rq", "\""},   {"dq", "\""},
    {"bu", "*"},  {"co", "(C)"}, {"rg", "(R)"}, {"tm", "(TM)"}, {"ga", "`"},
    {"ti", "~"},  {"ha", "^"},   {"rs", "\\"},  {"sl", "/"},    {"ba", "|"},
    {"br", "|"},  {"pl", "+"},   {"eq", "="},   {"mu", "x"},    {"->", "->"},
    {"<-", "<-"}, {"<=", "<="},  {">=", ">="},  {"!=", "!="},   {"==", "=="},
    {"+-", "+-"}, {"at", "@"},   {"sh", "#"},   {"Do", "$"},    {"lB", "["},
    {"rB", "]"},  {"lC", "{"},   {"rC", "}"},   {"la", "<"},    {"ra", ">"},
    {"fo", "<"},  {"fc", ">"},   {"dg", "+"},
};

// Every glyph groff names, as its UTF-8 terminal device prints it; made by
// make-glyphs.sh, sorted by name.
constexpr Glyph kGroff[] = {
#include "examples/glyphs_table.inc"
};

// The Latin-1 letter of an accent glyph such as \('e or \(:u, which
// translated pages write (groff composes them); 0 for another name.
unsigned long accented(std::string_view name) {
  struct Accent {
    char mark;
    std::string_view letters;
    unsigned long code[12];  // the code point of each letter
  };
  static constexpr Accent kAccents[] = {
      {'\'',
       "aeiouyAEIOUY",
       {0xE1, 0xE9, 0xED, 0xF3, 0xFA, 0xFD, 0xC1, 0xC9, 0xCD, 0xD3, 0xDA,
        0xDD}},
      {'`',
       "aeiouAEIOU",
       {0xE0, 0xE8, 0xEC, 0xF2, 0xF9, 0xC0, 0xC8, 0xCC, 0xD2, 0xD9}},
      {'^',
       "aeiouAEIOU",
       {0xE2, 0xEA, 0xEE, 0xF4, 0xFB, 0xC2, 0xCA, 0xCE, 0xD4, 0xDB}},
      {':',
       "aeiouyAEIOU",
       {0xE4, 0xEB, 0xEF, 0xF6, 0xFC, 0xFF, 0xC4, 0xCB, 0xCF, 0xD6, 0xDC}},
      {'~', "anoANO", {0xE3, 0xF1, 0xF5, 0xC3, 0xD1, 0xD5}},
      {',', "cC", {0xE7, 0xC7}},
      {'o', "aA", {0xE5, 0xC5}},
  };
  // Slashed o as some pages write it, the other way round from groff's /o.
  if (name == "o/") return 0xF8;
  if (name == "O/") return 0xD8;
  if (name.size() != 2) return 0;
  for (const Accent& a : kAccents) {
    if (a.mark != name[0]) continue;
    std::size_t at = a.letters.find(name[1]);
    if (at != std::string_view::npos) return a.code[at];
  }
  return 0;
}

// \[u00E9], \[u0065_0301]: Unicode characters by their code points, ""
// when name is no such name.
std::string unicode(std::string_view name) {
  if (name.size() < 5 || name[0] != 'u') return {};
  std::string out;
  for (std::size_t i = 1; i <= name.size();) {
    std::size_t end = std::min(name.find('_', i), name.size());
    std::string_view hex = name.substr(i, end - i);
    if (hex.size() < 4 || hex.size() > 6) return {};
    unsigned long cp = 0;
    for (char c : hex) {
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) return {};
      cp = cp * 16 + static_cast<unsigned long>(v);
    }
    std::string one = utf8(cp);
    if (one.empty()) return {};
    out += one;
    i = end + 1;
  }
  return out;
}

}  // namespace

std::string utf8(unsigned long cp) {
  std::string out;
  if (cp < 0x20 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return out;
  }
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::string text(std::string_view name) {
  for (const Glyph& g : kAscii) {
    if (g.name == name) return std::string(g.text);
  }
  const Glyph* end = std::end(kGroff);
  const Glyph* at = std::lower_bound(
      std::begin(kGroff), end, name,
      [](const Glyph& g, std::string_view n) { return g.name < n; });
  if (at != end && at->name == name) return std::string(at->text);
  if (std::string out = unicode(name); !out.empty()) return out;
  if (unsigned long cp = accented(name)) return utf8(cp);
  return "\\[" + std::string(name) + "]";
}

}  // namespace glyphs
