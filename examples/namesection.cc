// SPDX-License-Identifier: GPL-3.0-or-later
// The NAME-section reader: roff strings and conditions, escapes and mdoc's
// inline macros turned into plain text, the description found in the NAME
// section, and page files read through libarchive.
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <archive.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "examples/namesection.h"

namespace namesection {
namespace {

// A NAME section is near the top of a page; pod2man puts about a hundred
// lines of preamble before it.  Past these limits the page has none worth
// the reading.  The byte limit counts decompressed bytes, whatever they are,
// so that a page of NULs or a compression bomb ends as fast as a real page.
constexpr std::size_t kMaxLines = 2000;
constexpr std::size_t kMaxBytes = 256 * 1024;

// Compressed bytes read at most: real compression gives kMaxBytes from far
// less, so more only comes from data that decompresses to next to nothing
// (a stream of empty gzip members, say).
constexpr std::size_t kMaxInput = 1024 * 1024;

// Most pages are a few KiB compressed: one read of this size takes a whole
// page, and a bigger buffer would only be touched for nothing.
constexpr std::size_t kReadBlock = 8 * 1024;

// Strings interpolate strings; a page defining each string as two copies of
// the last would otherwise grow without bound.
constexpr int kMaxStringDepth = 8;
constexpr std::size_t kMaxLineText = 16 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_spaces(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_space(s[i])) ++i;
  return s.substr(i);
}

bool is_request(std::string_view line) {
  return !line.empty() && (line[0] == '.' || line[0] == '\'');
}

// The macro name of a request line (".SH x" gives "SH"), or "" for a text
// line.
std::string_view request_name(std::string_view line) {
  if (!is_request(line)) return {};
  std::size_t i = 1;
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t start = i;
  while (i < line.size() && !is_space(line[i]) && line[i] != '"') {
    // ".el\{\" is the request "el" followed by its body.
    if (line[i] == '\\' && i > start) break;
    ++i;
  }
  return line.substr(start, i - start);
}

std::string_view request_args(std::string_view line) {
  std::string_view name = request_name(line);
  std::size_t at = static_cast<std::size_t>(name.data() - line.data());
  return skip_spaces(line.substr(at + name.size()));
}

// The line up to a roff comment (\" or \#).
std::string_view strip_comment(std::string_view line) {
  std::size_t i = line.find('\\');
  while (i != std::string_view::npos && i + 1 < line.size()) {
    if (line[i + 1] == '"' || line[i + 1] == '#') return line.substr(0, i);
    i = line.find('\\', i + 2);  // the escaped character starts no comment
  }
  return line;
}

// Does the line go on in the next one (an unescaped backslash at its end)?
// A comment takes the end of its line with it, backslash and all.
bool continues(std::string_view line) {
  line = strip_comment(line);
  std::size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

// The argument of an escape such as \f, \*, \s: one character, "(xx" or
// "[name]".  Advances i past it.
std::string_view escape_arg(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return {};
  if (s[i] == '(') {
    std::string_view arg = s.substr(i + 1, 2);
    i = std::min(s.size(), i + 3);
    return arg;
  }
  if (s[i] == '[') {
    std::size_t end = s.find(']', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view arg = s.substr(i + 1, end - i - 1);
    i = std::min(s.size(), end + 1);
    return arg;
  }
  return s.substr(i++, 1);
}

// The argument of an escape written \X'...' (any delimiter).  Advances i
// past it.
std::string_view delimited_arg(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return {};
  char delim = s[i++];
  std::size_t end = s.find(delim, i);
  if (end == std::string_view::npos) end = s.size();
  std::string_view arg = s.substr(i, end - i);
  i = std::min(s.size(), end + 1);
  return arg;
}

// A size escape's argument: \s+1, \s-1, \s12, \s(12, \s[12], \s'12'.
void skip_size(std::string_view s, std::size_t& i) {
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= s.size()) return;
  if (s[i] == '(' || s[i] == '[') {
    escape_arg(s, i);
  } else if (s[i] == '\'') {
    delimited_arg(s, i);
  } else {
    // One or two digits, as roff reads them: "\s0-" keeps its dash.
    std::size_t digits = s[i] >= '1' && s[i] <= '3' ? 2 : 1;
    while (digits-- > 0 && i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
}

/*** roff strings ***/

// The strings that the man and mdoc macros and the formatters define,
// as they come out in plain text; a page's own .ds overrides them.
std::string_view predefined_string(std::string_view name) {
  struct Def {
    std::string_view name, value;
  };
  static constexpr Def kDefs[] = {
      {"Aq", "'"},        {"lq", "\""},   {"rq", "\""}, {"L\"", "\""},
      {"R\"", "\""},      {"Lq", "\""},   {"Rq", "\""}, {"q", "\""},
      {"R", "(R)"},       {"Tm", "(TM)"}, {"S", ""},    {"HF", ""},
      {"Ba", "|"},        {"Am", "&"},    {"Lt", "<"},  {"Gt", ">"},
      {"Le", "<="},       {"Ge", ">="},   {"Ne", "!="}, {"Pm", "+-"},
      {"If", "infinity"}, {"Na", "NaN"},  {"Pi", "pi"},
  };
  for (const Def& d : kDefs) {
    if (d.name == name) return d.value;
  }
  return {};
}

using Strings = std::unordered_map<std::string, std::string>;

// s with its string interpolations (\*x, \*(xx, \*[name]) replaced by their
// values, appended to out.  Other escapes are kept as they are, so that \\*
// stays a backslash and a star.
void interpolate(std::string_view s, const Strings& strings, int depth,
                 std::string& out) {
  std::size_t i = 0;
  while (i < s.size() && out.size() < kMaxLineText) {
    std::size_t next = s.find('\\', i);
    if (next == std::string_view::npos) next = s.size();
    out.append(s, i, std::min(next, i + kMaxLineText - out.size()) - i);
    i = next;
    if (i >= s.size()) break;
    if (i + 1 >= s.size() || s[i + 1] != '*') {
      out.append(s, i, std::min<std::size_t>(2, s.size() - i));
      i += 2;
      continue;
    }
    i += 2;
    std::string_view name = escape_arg(s, i);
    // \*[name arg ...]: arguments are for macros-as-strings, not used here.
    name = name.substr(0, name.find(' '));
    if (depth >= kMaxStringDepth) continue;
    auto it = strings.find(std::string(name));
    if (it != strings.end()) {
      interpolate(it->second, strings, depth + 1, out);
    } else {
      out += predefined_string(name);
    }
  }
}

// The UTF-8 form of a character, "" for none, a control or a surrogate.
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

// The Latin-1 letter of an accent glyph such as \('e or \(:u, which
// translated pages write; 0 for another name.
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
  if (name == "ss") return 0xDF;
  if (name == "ae") return 0xE6;
  if (name == "AE") return 0xC6;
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

// A named glyph (\(xx, \[xx], \C'xx') as plain text.
std::string glyph(std::string_view name) {
  struct Def {
    std::string_view name, text;
  };
  static constexpr Def kGlyphs[] = {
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
  for (const Def& d : kGlyphs) {
    if (d.name == name) return std::string(d.text);
  }
  // \[u00E9]: a Unicode character.
  if (name.size() >= 5 && name.size() <= 7 && name[0] == 'u') {
    unsigned long cp = 0;
    for (char c : name.substr(1)) {
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) return {};
      cp = cp * 16 + static_cast<unsigned long>(v);
    }
    return utf8(cp);
  }
  return utf8(accented(name));
}

/*** escapes and text ***/

// s without the escapes that print nothing and change no character: fonts,
// sizes, zero-width breaks.  What remains is text the separator search can
// read ("\fBfoo \fP- bar" gives "foo - bar").
std::string drop_invisible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    char e = s[i + 1];
    std::size_t j = i + 2;
    switch (e) {
      case 'f':
      case 'F':
      case 'm':
      case 'M':
        escape_arg(s, j);
        break;
      case 's':
        skip_size(s, j);
        break;
      case '&':
      case '%':
      case ':':
      case '|':
      case '^':
      case ',':
      case '/':
      case ')':
        break;
      default:
        out.append(s, i, 2);
        break;
    }
    i = j;
  }
  return out;
}

// Roff text with its escapes resolved into plain text, blanks collapsed.
std::string plain_text(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i++];
    if (c != '\\' || i >= s.size()) {
      out += c;
      continue;
    }
    char e = s[i++];
    switch (e) {
      case 'f':  // fonts, colours, register values, marks
      case 'F':
      case 'm':
      case 'M':
      case 'k':
      case 'n':
      case 'g':
      case '*':  // a string left over past the nesting limit
      case '$':
      case 'V':
      case 'Y':
        escape_arg(s, i);
        break;
      case 's':
        skip_size(s, i);
        break;
      case '(':
      case '[':
        --i;
        out += glyph(escape_arg(s, i));
        break;
      case 'C':
        out += glyph(delimited_arg(s, i));
        break;
      case 'w':  // widths, motions, lines, device controls: no text
      case 'h':
      case 'v':
      case 'l':
      case 'L':
      case 'D':
      case 'X':
      case 'x':
      case 'b':
      case 'o':
      case 'Z':
      case 'A':
      case 'B':
      case 'N':
      case 'R':
      case 'O':
      case 'H':
      case 'S':
        delimited_arg(s, i);
        break;
      case 'e':
      case '\\':
      case 'E':
        out += '\\';
        break;
      case ' ':
      case '~':
      case '0':
      case 't':
        out += ' ';
        break;
      case '&':
      case '|':
      case '^':
      case ',':
      case '/':
      case '%':
      case ':':
      case 'c':
      case ')':
      case 'a':
      case 'd':
      case 'u':
      case 'r':
      case 'p':
      case 'z':
      case '{':
      case '}':
      case '"':
      case '#':
        break;
      default:  // \- \. \' \` and the rest stand for their character
        out += e;
        break;
    }
  }
  std::string collapsed;
  collapsed.reserve(out.size());
  for (char c : out) {
    bool blank = static_cast<unsigned char>(c) <= 0x20;
    if (blank) {
      if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
    } else {
      collapsed += c;
    }
  }
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  return collapsed;
}

// The words of a macro line's arguments: blanks separate them, a double
// quote groups ("" inside quotes is one quote).
std::vector<std::string> macro_words(std::string_view args) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < args.size()) {
    while (i < args.size() && is_space(args[i])) ++i;
    if (i >= args.size()) break;
    std::string word;
    if (args[i] == '"') {
      ++i;
      while (i < args.size()) {
        if (args[i] == '"') {
          if (i + 1 < args.size() && args[i + 1] == '"') {
            word += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        word += args[i++];
      }
    } else {
      while (i < args.size() && !is_space(args[i])) {
        // An escaped blank belongs to the word.
        if (args[i] == '\\' && i + 1 < args.size()) word += args[i++];
        word += args[i++];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

// Macro arguments as text; the alternating-font macros (BR, IR, ...) join
// their arguments without blanks, as they print.
std::string macro_text(std::string_view args, bool join) {
  std::string out;
  for (const std::string& word : macro_words(args)) {
    if (!out.empty() && !join) out += ' ';
    out += word;
  }
  return out;
}

/*** mdoc inline macros ***/

// How an mdoc macro prints its arguments.
enum class Mdoc {
  kText,        // the arguments as they are (Pa, Ev, Vt, Ar, ...)
  kFlag,        // each argument behind a dash (Fl)
  kXref,        // name(section) (Xr)
  kFunction,    // name(arg, arg) (Fn)
  kEnclose,     // the rest of the line between two marks (Dq, Qq, Pq, ...)
  kMark,        // one mark (Do, Dc, Po, Pc, ...)
  kNoSpace,     // no blank before what follows (Ns)
  kPrefix,      // its argument, no blank after it (Pf)
  kName,        // the page's name when no argument is given (Nm)
  kWord,        // a fixed word and its argument (Ux, Bx, Ox, ...)
  kApostrophe,  // an apostrophe set close on both sides (Ap)
};

struct MdocMacro {
  std::string_view name;
  Mdoc kind;
  std::string_view open, close;  // for kEnclose and kMark: the marks; for
                                 // kWord: the word; for kText: the text of
                                 // the macro given no argument
};

// The callable macros: a word of a macro line naming one of these is that
// macro, not text.
constexpr MdocMacro kMdocMacros[] = {
    {"Ad", Mdoc::kText, "", ""},          {"An", Mdoc::kText, "", ""},
    {"Ar", Mdoc::kText, "file ...", ""},  {"Cd", Mdoc::kText, "", ""},
    {"Cm", Mdoc::kText, "", ""},          {"Dv", Mdoc::kText, "", ""},
    {"Em", Mdoc::kText, "", ""},          {"Er", Mdoc::kText, "", ""},
    {"Ev", Mdoc::kText, "", ""},          {"Fa", Mdoc::kText, "", ""},
    {"Ft", Mdoc::kText, "", ""},          {"Ic", Mdoc::kText, "", ""},
    {"Li", Mdoc::kText, "", ""},          {"Lk", Mdoc::kText, "", ""},
    {"Ms", Mdoc::kText, "", ""},          {"Mt", Mdoc::kText, "", ""},
    {"No", Mdoc::kText, "", ""},          {"Pa", Mdoc::kText, "~", ""},
    {"St", Mdoc::kText, "", ""},          {"Sx", Mdoc::kText, "", ""},
    {"Sy", Mdoc::kText, "", ""},          {"Tn", Mdoc::kText, "", ""},
    {"Va", Mdoc::kText, "", ""},          {"Vt", Mdoc::kText, "", ""},
    {"Ta", Mdoc::kText, "", ""},          {"Fl", Mdoc::kFlag, "", ""},
    {"Xr", Mdoc::kXref, "", ""},          {"Fn", Mdoc::kFunction, "", ""},
    {"Nm", Mdoc::kName, "", ""},          {"Ns", Mdoc::kNoSpace, "", ""},
    {"Pf", Mdoc::kPrefix, "", ""},        {"Ap", Mdoc::kApostrophe, "", ""},
    {"Dq", Mdoc::kEnclose, "\"", "\""},   {"Qq", Mdoc::kEnclose, "\"", "\""},
    {"Sq", Mdoc::kEnclose, "'", "'"},     {"Ql", Mdoc::kEnclose, "'", "'"},
    {"Pq", Mdoc::kEnclose, "(", ")"},     {"Bq", Mdoc::kEnclose, "[", "]"},
    {"Op", Mdoc::kEnclose, "[", "]"},     {"Aq", Mdoc::kEnclose, "<", ">"},
    {"Brq", Mdoc::kEnclose, "{", "}"},    {"Do", Mdoc::kMark, "\"", ""},
    {"Dc", Mdoc::kMark, "", "\""},        {"Qo", Mdoc::kMark, "\"", ""},
    {"Qc", Mdoc::kMark, "", "\""},        {"So", Mdoc::kMark, "'", ""},
    {"Sc", Mdoc::kMark, "", "'"},         {"Po", Mdoc::kMark, "(", ""},
    {"Pc", Mdoc::kMark, "", ")"},         {"Bo", Mdoc::kMark, "[", ""},
    {"Bc", Mdoc::kMark, "", "]"},         {"Oo", Mdoc::kMark, "[", ""},
    {"Oc", Mdoc::kMark, "", "]"},         {"Ao", Mdoc::kMark, "<", ""},
    {"Ac", Mdoc::kMark, "", ">"},         {"Bro", Mdoc::kMark, "{", ""},
    {"Brc", Mdoc::kMark, "", "}"},        {"Eo", Mdoc::kMark, "", ""},
    {"Ec", Mdoc::kMark, "", ""},          {"Fo", Mdoc::kMark, "", "("},
    {"Fc", Mdoc::kMark, "", ")"},         {"Ux", Mdoc::kWord, "UNIX", ""},
    {"Bx", Mdoc::kWord, "BSD", ""},       {"Ox", Mdoc::kWord, "OpenBSD", ""},
    {"Nx", Mdoc::kWord, "NetBSD", ""},    {"Fx", Mdoc::kWord, "FreeBSD", ""},
    {"Dx", Mdoc::kWord, "DragonFly", ""}, {"Bsx", Mdoc::kWord, "BSD/OS", ""},
    {"At", Mdoc::kWord, "AT&T UNIX", ""},
};

const MdocMacro* mdoc_macro(std::string_view word) {
  // Every name is two or three letters, the first a capital: most words of
  // a line are rejected here.
  if (word.size() < 2 || word.size() > 3 || word[0] < 'A' || word[0] > 'Z') {
    return nullptr;
  }
  for (const MdocMacro& m : kMdocMacros) {
    if (m.name[0] == word[0] && m.name == word) return &m;
  }
  return nullptr;
}

// Punctuation that mdoc sets against the word before it, and that ends a
// macro's arguments.
bool closes(std::string_view w) {
  return w.size() == 1 && strchr(".,:;)]?!", w[0]) != nullptr;
}
bool opens(std::string_view w) { return w == "(" || w == "["; }

// Text pieces joined by blanks, except where mdoc sets them close.
class Pieces {
 public:
  void add(std::string_view text) {
    if (text.empty()) return;
    if (!out_.empty() && !tight_) out_ += ' ';
    out_ += text;
    tight_ = false;
  }
  void add_close(std::string_view text) {
    out_ += text;
    tight_ = false;
  }
  void tight() { tight_ = true; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  bool tight_ = false;
};

// The text of mdoc macro words from w[i] on, a macro word first.
void mdoc_words(const std::vector<std::string>& w, std::size_t i,
                const std::string& page_name, Pieces& out) {
  while (i < w.size()) {
    const MdocMacro* m = mdoc_macro(w[i]);
    if (m == nullptr) {  // text, or punctuation set against it
      if (closes(w[i])) {
        out.add_close(w[i]);
      } else {
        out.add(w[i]);
        if (opens(w[i])) out.tight();
      }
      ++i;
      continue;
    }
    ++i;
    // The macro's own arguments: up to the next macro or punctuation.
    std::size_t end = i;
    while (end < w.size() && !mdoc_macro(w[end]) && !closes(w[end])) ++end;
    switch (m->kind) {
      case Mdoc::kText:
        if (end == i) out.add(m->open);
        for (; i < end; ++i) out.add(w[i]);
        break;
      case Mdoc::kFlag:
        if (end == i) out.add("-");
        for (; i < end; ++i) out.add("-" + w[i]);
        break;
      case Mdoc::kName:
        if (end == i) out.add(page_name);
        for (; i < end; ++i) out.add(w[i]);
        break;
      case Mdoc::kXref:
        if (i < end) {
          std::string ref = w[i++];
          if (i < end) ref += "(" + w[i++] + ")";
          out.add(ref);
        }
        for (; i < end; ++i) out.add(w[i]);
        break;
      case Mdoc::kFunction:
        if (i < end) {
          std::string call = w[i++] + "(";
          for (std::size_t first = i; i < end; ++i) {
            if (i > first) call += ", ";
            call += w[i];
          }
          out.add(call + ")");
        }
        break;
      case Mdoc::kEnclose: {
        // Everything up to the trailing punctuation of the line.
        std::size_t last = w.size();
        while (last > i && closes(w[last - 1])) --last;
        Pieces inner;
        mdoc_words(std::vector<std::string>(w.begin() + i, w.begin() + last), 0,
                   page_name, inner);
        out.add(std::string(m->open) + inner.take() + std::string(m->close));
        i = last;
        break;
      }
      case Mdoc::kMark:
        if (!m->open.empty()) {
          out.add(m->open);
          out.tight();
        }
        for (; i < end; ++i) out.add(w[i]);
        if (!m->close.empty()) out.add_close(m->close);
        break;
      case Mdoc::kNoSpace:
        out.tight();
        break;
      case Mdoc::kPrefix:
        if (i < w.size()) {
          out.add(w[i++]);
          out.tight();
        }
        break;
      case Mdoc::kWord:
        out.add(m->open);
        for (; i < end; ++i) out.add(w[i]);
        break;
      case Mdoc::kApostrophe:
        out.add_close("'");
        out.tight();
        break;
    }
  }
}

/*** the NAME section ***/

bool is_heading(std::string_view name) { return name == "SH" || name == "Sh"; }

bool ends_name_section(std::string_view name) {
  return name == "SH" || name == "Sh" || name == "SS" || name == "Ss";
}

// Requests whose following lines, up to "..", print nothing here.
bool starts_definition(std::string_view name) {
  return name == "de" || name == "de1" || name == "dei" || name == "am" ||
         name == "am1" || name == "ami" || name == "ig";
}

bool breaks_line(std::string_view name) {
  return name == "br" || name == "sp" || name == "PP" || name == "LP" ||
         name == "P" || name == "Pp";
}

// The description after the name list: after the first "\-" (or an em or
// en dash, or a plain "-") that follows a blank, since names may hold
// dashes themselves (git\-log); failing that, after the first "\-".
std::string description(std::string_view text) {
  std::string raw = drop_invisible(text);
  static constexpr std::array<std::string_view, 7> kSeparators = {
      " \\-", " \\(em", " \\[em]", " \\(en", " \\[en]", " - ", " -- "};
  // One pass over the blanks: the earliest separator wins.
  std::size_t best = std::string::npos, len = 0;
  for (std::size_t at = raw.find(' '); at != std::string::npos && len == 0;
       at = raw.find(' ', at + 1)) {
    for (std::string_view sep : kSeparators) {
      if (raw.compare(at, sep.size(), sep) == 0) {
        best = at;
        len = sep.size();
        break;
      }
    }
  }
  if (best == std::string::npos) {
    best = raw.find("\\-");
    len = 2;
  }
  if (best == std::string::npos) return {};
  std::size_t i = best + len;
  // "foo \-\- bar" and "foo -- bar" separate as well.
  for (;;) {
    if (raw.compare(i, 2, "\\-") == 0) {
      i += 2;
    } else if (i < raw.size() && raw[i] == '-') {
      ++i;
    } else {
      break;
    }
  }
  return plain_text(std::string_view(raw).substr(i));
}

// Feeds the lines of a page, in order, until its NAME section is over.
class NameSection {
 public:
  // Return false once no further line can change the result.
  bool feed(std::string_view line) {
    if (done_) return false;
    done_ = !take(line);
    return !done_;
  }

  // The end of the page: a last line continued with a backslash counts.
  void end() {
    if (!done_ && !pending_.empty()) {
      std::string last = std::move(pending_);
      pending_.clear();
      logical_line(last);
    }
    done_ = true;
  }

  PageText result() const {
    PageText out;
    if (inside_) out.whatis = description(raw_);
    if (so_only_) out.so_target = so_target_;
    return out;
  }

 private:
  bool take(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (++lines_ > kMaxLines) return false;
    if (continues(line)) {
      pending_.append(line.substr(0, line.size() - 1));
      if (pending_.size() > kMaxLineText) pending_.resize(kMaxLineText);
      return true;
    }
    if (!pending_.empty()) {
      pending_.append(line);
      std::string joined = std::move(pending_);
      pending_.clear();
      return logical_line(joined);
    }
    return logical_line(line);
  }

  bool logical_line(std::string_view line) {
    if (skip_depth_ > 0) {  // a block of a condition that does not hold
      skip_depth_ += braces(line);
      return true;
    }
    if (skipping_) {
      // A macro definition or an .ig block ends at "..", which may be
      // spaced out as ".  ." inside a conditional block.
      skipping_ = request_name(line) != ".";
      return true;
    }
    note_content(line);
    if (!is_request(line)) return text_line(line);
    std::string_view name = request_name(line);
    if (starts_definition(name)) {
      skipping_ = true;
      return true;
    }
    if (name == "if" || name == "ie" || name == "el") {
      return conditional(name, request_args(line));
    }
    if (name == "ds" || name == "ds1" || name == "as" || name == "as1") {
      define(name[0] == 'a', request_args(line));
      return true;
    }
    if (!inside_) {
      inside_ = is_heading(name);
      return true;
    }
    if (ends_name_section(name)) return false;
    // A break after the first name line starts the next one ("bzip2 \- a
    // compressor", .br, "bzcat \- ..."): the first description is the
    // page's.
    if (!raw_.empty() && breaks_line(name)) return false;
    add(request_text(line));
    return true;
  }

  bool text_line(std::string_view line) {
    if (!inside_) return true;
    line = strip_comment(line);
    if (line.find("\\*") == std::string_view::npos) {
      add(line);
    } else {
      std::string expanded;
      interpolate(line, strings_, 0, expanded);
      add(expanded);
    }
    return true;
  }

  // A stub is a page whose only content is one .so request.
  void note_content(std::string_view line) {
    if (content_seen_ && !so_only_) return;  // decided: no stub
    std::string_view rest = skip_spaces(strip_comment(line));
    if (rest.empty() || rest == "." || rest == "'") return;  // comments
    if (!content_seen_ && request_name(rest) == "so") {
      so_target_ = macro_text(request_args(rest), false);
      so_only_ = !so_target_.empty();
    } else {
      so_only_ = false;
    }
    content_seen_ = true;
  }

  // The text a request line of the NAME section contributes, or "" for the
  // requests that print nothing there (.IX, .PD, .br, ...).
  std::string request_text(std::string_view line) {
    std::string expanded;
    interpolate(strip_comment(line), strings_, 0, expanded);
    std::string_view name = request_name(expanded);
    std::string_view args = request_args(expanded);
    if (name == "Nd") {
      Pieces out;
      std::vector<std::string> words = macro_words(args);
      mdoc_words(words, 0, first_name_, out);
      return "\\- " + out.take();
    }
    if (name == "Nm" && first_name_.empty()) {
      std::vector<std::string> words = macro_words(args);
      if (!words.empty()) first_name_ = words[0];
    }
    if (mdoc_macro(name) != nullptr) {
      std::vector<std::string> words = macro_words(expanded.substr(
          static_cast<std::size_t>(name.data() - expanded.data())));
      Pieces out;
      mdoc_words(words, 0, first_name_, out);
      return out.take();
    }
    if (name == "B" || name == "I" || name == "R" || name == "SM" ||
        name == "SB") {
      return macro_text(args, false);
    }
    constexpr std::string_view kFonts = "BIR";
    if (name.size() == 2 && kFonts.find(name[0]) != kFonts.npos &&
        kFonts.find(name[1]) != kFonts.npos) {
      return macro_text(args, true);
    }
    return {};
  }

  // Text of the NAME section, its strings already interpolated.
  void add(std::string_view text) {
    if (text.empty() || raw_.size() > kMaxLineText) return;
    if (!raw_.empty()) raw_ += ' ';
    raw_ += text;
  }

  // .ds NAME VALUE: a leading double quote is dropped, so that a value can
  // start with blanks; \\ in the value is one backslash (copy mode).
  void define(bool append, std::string_view args) {
    std::size_t n = 0;
    while (n < args.size() && !is_space(args[n])) ++n;
    if (n == 0) return;
    std::string name(args.substr(0, n));
    std::string_view value = skip_spaces(strip_comment(args.substr(n)));
    if (!value.empty() && value[0] == '"') value.remove_prefix(1);
    std::string copied;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
      copied += value[i];
    }
    std::string expanded;
    interpolate(copied, strings_, 0, expanded);
    std::string& slot = strings_[name];
    if (append) {
      slot += expanded;
      if (slot.size() > kMaxLineText) slot.resize(kMaxLineText);
    } else {
      slot = std::move(expanded);
    }
  }

  // The net count of \{ and \} on a line.
  static long braces(std::string_view line) {
    long depth = 0;
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
      if (line[i] != '\\') continue;
      if (line[i + 1] == '{') ++depth;
      if (line[i + 1] == '}') --depth;
      ++i;
    }
    return depth;
  }

  // .if COND BODY, .ie COND BODY, .el BODY.  The body runs as a line of its
  // own when the condition holds; a \{ block that does not run is skipped
  // to its \}.
  bool conditional(std::string_view name, std::string_view args) {
    bool holds;
    std::string_view body = args;
    if (name == "el") {
      holds = !last_ie_;
    } else {
      holds = condition(body);
      if (name == "ie") last_ie_ = holds;
    }
    body = skip_spaces(body);
    if (!holds) {
      skip_depth_ = std::max(0L, braces(body));
      return true;
    }
    if (body.size() >= 2 && body[0] == '\\' && body[1] == '{') {
      body = skip_spaces(body.substr(2));
    }
    if (body.empty()) return true;
    std::string copy(body);
    return logical_line(copy);
  }

  // Whether a condition holds for a text formatter, as these pages test
  // it: n (nroff) holds, t (typesetter) does not, \n(.g (groff) holds.
  // Advances s past the condition.
  bool condition(std::string_view& s) {
    s = skip_spaces(s);
    bool negate = false;
    while (!s.empty() && s[0] == '!') {
      negate = !negate;
      s.remove_prefix(1);
    }
    bool holds = false;
    if (s.empty()) return negate;
    char c = s[0];
    if (c == '\'' || c == '"') {  // 'a'b': equal strings
      std::size_t mid = s.find(c, 1);
      std::size_t end = mid == s.npos ? s.npos : s.find(c, mid + 1);
      if (end == s.npos) {
        s = {};
        return negate;
      }
      std::string left, right;
      interpolate(s.substr(1, mid - 1), strings_, 0, left);
      interpolate(s.substr(mid + 1, end - mid - 1), strings_, 0, right);
      holds = left == right;
      s.remove_prefix(end + 1);
    } else if (strchr("ntoev", c) != nullptr &&
               (s.size() == 1 || !isalnum(static_cast<unsigned char>(s[1])))) {
      holds = c == 'n' || c == 'o';
      s.remove_prefix(1);
    } else if (strchr("drcmFS", c) != nullptr && s.size() > 1 &&
               is_space(s[1])) {
      s = skip_spaces(s.substr(1));
      std::size_t n = 0;
      while (n < s.size() && !is_space(s[n])) ++n;
      holds = c == 'd' && strings_.count(std::string(s.substr(0, n))) > 0;
      s.remove_prefix(n);
    } else {  // a number expression: true when it tests for groff
      std::size_t n = 0;
      while (n < s.size() && !is_space(s[n]) && s.compare(n, 2, "\\{") != 0) {
        ++n;
      }
      std::string_view expr = s.substr(0, n);
      holds = expr.find(".g") != expr.npos ||
              (!expr.empty() && expr[0] >= '1' && expr[0] <= '9');
      s.remove_prefix(n);
    }
    return holds != negate;
  }

  bool done_ = false;
  bool inside_ = false;
  bool skipping_ = false;
  long skip_depth_ = 0;
  bool last_ie_ = true;
  bool content_seen_ = false;
  bool so_only_ = false;
  std::size_t lines_ = 0;
  std::string pending_;
  std::string raw_;
  std::string first_name_;
  std::string so_target_;
  Strings strings_;
};

/*** reading page files ***/

struct Source {
  int fd = -1;
  std::size_t read = 0;
  bool capped = false;  // stopped at kMaxInput
  int error = 0;        // of read(2)
  char buf[kReadBlock];
};

la_ssize_t read_block(struct archive*, void* data, const void** block) {
  Source* src = static_cast<Source*>(data);
  *block = src->buf;
  if (src->read >= kMaxInput) {
    src->capped = true;
    return 0;
  }
  std::size_t want = std::min(sizeof src->buf, kMaxInput - src->read);
  ssize_t n;
  do {
    n = read(src->fd, src->buf, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    src->error = errno;
    return -1;
  }
  src->read += static_cast<std::size_t>(n);
  return n;
}

// Feeds the decompressed bytes of a page to ns line by line.
class LineSplitter {
 public:
  explicit LineSplitter(NameSection* ns) : ns_(ns) {}

  // Return false once the reader wants no more.
  bool add(const char* p, std::size_t n) {
    // Blocks come as the decompressor makes them: the limit may fall
    // inside one.
    n = std::min(n, kMaxBytes - total_);
    total_ += n;
    while (n > 0) {
      const char* nl = static_cast<const char*>(memchr(p, '\n', n));
      if (nl == nullptr) {  // the line goes on in the next block
        partial_.append(p, n);
        break;
      }
      std::size_t len = static_cast<std::size_t>(nl - p);
      bool go_on;
      if (partial_.empty()) {
        go_on = ns_->feed(std::string_view(p, len));
      } else {
        partial_.append(p, len);
        go_on = ns_->feed(partial_);
        partial_.clear();
      }
      if (!go_on) return false;
      p = nl + 1;
      n -= len + 1;
    }
    return total_ < kMaxBytes;
  }

  void finish() {
    if (!partial_.empty() && total_ < kMaxBytes) ns_->feed(partial_);
    ns_->end();
  }

 private:
  NameSection* ns_;
  std::string partial_;
  std::size_t total_ = 0;
};

// The filters for the compressions of manual trees: gzip (also for .z),
// bzip2, xz, lzma, zstd, lzip and compress (.Z).  A page is recognised by
// its content, so a misnamed page still reads.
void support_compressions(struct archive* a) {
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_filter_lzma(a);
  archive_read_support_filter_zstd(a);
  archive_read_support_filter_lzip(a);
  archive_read_support_filter_compress(a);
  archive_read_support_format_raw(a);
  archive_read_support_format_empty(a);
}

}  // namespace

PageText page_from_source(std::string_view source) {
  NameSection ns;
  std::size_t start = 0;
  while (start < source.size()) {
    std::size_t end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    if (!ns.feed(source.substr(start, end - start))) break;
    start = end + 1;
  }
  ns.end();
  return ns.result();
}

std::string whatis_from_source(std::string_view source) {
  return page_from_source(source).whatis;
}

PageText read_page(int fd) {
  struct archive* a = archive_read_new();
  if (a == nullptr) {
    PageText out;
    out.error = ENOMEM;
    return out;
  }
  support_compressions(a);
  Source src;
  src.fd = fd;
  NameSection ns;
  LineSplitter lines(&ns);
  // ARCHIVE_WARN is a notice (a filter run as an outside program, say);
  // the data still comes.
  int status = archive_read_open(a, &src, nullptr, read_block, nullptr);
  struct archive_entry* entry;
  if (status == ARCHIVE_WARN) status = ARCHIVE_OK;
  if (status == ARCHIVE_OK) status = archive_read_next_header(a, &entry);
  if (status == ARCHIVE_WARN) status = ARCHIVE_OK;
  bool done = status == ARCHIVE_EOF;  // an empty file
  while (status == ARCHIVE_OK) {
    const void* block;
    size_t size;
    la_int64_t offset;
    status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) {
      lines.finish();
      done = true;
    } else if (status == ARCHIVE_OK || status == ARCHIVE_WARN) {
      status = ARCHIVE_OK;
      if (!lines.add(static_cast<const char*>(block), size)) done = true;
    }
    if (done) break;
  }
  PageText out;
  if (done || src.capped) {
    out = ns.result();
  } else {
    // A failed read(2) keeps its errno; data that does not decompress
    // reads as an I/O error.
    out.error = src.error != 0 ? src.error : EIO;
  }
  archive_read_free(a);
  return out;
}

PageText read_page(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    PageText out;
    out.error = errno;
    return out;
  }
  PageText out = read_page(fd);
  close(fd);
  return out;
}

}  // namespace namesection
