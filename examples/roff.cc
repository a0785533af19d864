// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// (gnulib's configuration comes before every other header)

#include "examples/roff.h"

#include <algorithm>

#include "examples/glyphs.h"

namespace roff {
namespace {

// Strings interpolate strings; a page defining each string as two copies of
// the last would otherwise grow without bound.
constexpr int kMaxStringDepth = 8;

}  // namespace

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

namespace {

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


}  // namespace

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

/*** escapes and text ***/

namespace {

bool is_dash_glyph(std::string_view name) {
  return name == "em" || name == "en";
}

class PlainWriter {
 public:
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  void put(char c) {
    if (static_cast<unsigned char>(c) <= 0x20) {
      if (!out_.text.empty() && out_.text.back() != ' ') out_.text += ' ';
    } else {
      out_.text += c;
    }
  }
  void dash(std::string_view text) {
    out_.dashes.push_back(out_.text.size());
    put(text);
  }
  // The text of the named glyph; a dash glyph's is marked as a dash.
  void glyph(std::string_view name) {
    std::string text = glyphs::text(name);
    if (is_dash_glyph(name)) {
      dash(text);
    } else {
      put(text);
    }
  }
  Plain take() {
    while (!out_.text.empty() && out_.text.back() == ' ') out_.text.pop_back();
    return std::move(out_);
  }

 private:
  Plain out_;
};

}  // namespace

Plain plain(std::string_view s) {
  PlainWriter out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i++];
    if (c != '\\' || i >= s.size()) {
      out.put(c);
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
        out.glyph(escape_arg(s, i));
        break;
      case 'C':
        out.glyph(delimited_arg(s, i));
        break;
      case '-':
        out.dash("-");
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
        out.put('\\');
        break;
      case ' ':
      case '~':
      case '0':
      case 't':
        out.put(' ');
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
      default:  // \. \' \` and the rest stand for their character
        out.put(e);
        break;
    }
  }
  return out.take();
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

}  // namespace roff
