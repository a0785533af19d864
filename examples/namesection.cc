#include <config.h>
// (gnulib's configuration comes before every other header)

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <string>

#include "examples/namesection.h"

namespace namesection {
namespace {


// A NAME section is near the top of a page; pod2man puts about a hundred
// lines of preamble before it.  Past these limits the page has none worth
// the reading.
constexpr std::size_t kMaxLines = 2000;
constexpr std::size_t kMaxBytes = 256 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The macro name of a request line (".SH x" gives "SH"), or "" for a text
// line.
std::string_view request_name(std::string_view line) {
  if (line.empty() || (line[0] != '.' && line[0] != '\'')) return {};
  std::size_t i = 1;
  while (i < line.size() && is_space(line[i])) ++i;
  std::size_t start = i;
  while (i < line.size() && !is_space(line[i]) && line[i] != '"') ++i;
  return line.substr(start, i - start);
}

std::string_view request_args(std::string_view line) {
  std::string_view name = request_name(line);
  std::size_t i = name.data() - line.data() + name.size();
  while (i < line.size() && is_space(line[i])) ++i;
  return line.substr(i);
}

// The line up to a roff comment (\" or \#).
std::string_view strip_comment(std::string_view line) {
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] != '\\') continue;
    if (line[i + 1] == '"' || line[i + 1] == '#') return line.substr(0, i);
    ++i;  // the escaped character cannot start a comment
  }
  return line;
}

// Macro arguments as text: quotes dropped; the alternating-font macros (BR,
// IR, ...) join their arguments without blanks, as they print.
std::string macro_text(std::string_view args, bool join) {
  std::string out;
  std::size_t i = 0;
  bool first = true;
  while (i < args.size()) {
    while (i < args.size() && is_space(args[i])) ++i;
    if (i >= args.size()) break;
    std::string word;
    if (args[i] == '"') {
      ++i;
      while (i < args.size() && args[i] != '"') word += args[i++];
      if (i < args.size()) ++i;
    } else {
      while (i < args.size() && !is_space(args[i])) word += args[i++];
    }
    if (!first && !join) out += ' ';
    out += word;
    first = false;
  }
  return out;
}

bool is_heading(std::string_view line) {
  std::string_view name = request_name(line);
  return name == "SH" || name == "Sh";
}

bool ends_name_section(std::string_view line) {
  std::string_view name = request_name(line);
  return name == "SH" || name == "Sh" || name == "SS" || name == "Ss";
}

// Requests whose following lines, up to "..", print nothing here.
bool starts_definition(std::string_view line) {
  std::string_view name = request_name(line);
  return name == "de" || name == "de1" || name == "dei" || name == "am" ||
         name == "am1" || name == "ami" || name == "ig";
}

bool breaks_line(std::string_view line) {
  std::string_view name = request_name(line);
  return name == "br" || name == "sp" || name == "PP" || name == "LP" ||
         name == "P" || name == "Pp";
}

// The text that one line of the NAME section contributes, or "" for the
// requests that print nothing there (.IX, .PD, .br, ...).
std::string line_text(std::string_view line) {
  line = strip_comment(line);
  std::string_view name = request_name(line);
  if (line.empty() || (line[0] != '.' && line[0] != '\'')) {
    return std::string(line);
  }
  std::string_view args = request_args(line);
  if (name == "Nd") return "\\- " + macro_text(args, false);
  if (name == "Nm" || name == "B" || name == "I" || name == "R" ||
      name == "SM" || name == "SB") {
    return macro_text(args, false);
  }
  constexpr std::string_view kFonts = "BIR";
  if (name.size() == 2 && kFonts.find(name[0]) != kFonts.npos &&
      kFonts.find(name[1]) != kFonts.npos) {
    return macro_text(args, true);
  }
  return {};
}

// A named glyph (\(xx, \[xx]) as plain text.
std::string_view glyph(std::string_view name) {
  if (name == "em" || name == "en" || name == "hy" || name == "mi") return "-";
  if (name == "aq" || name == "cq" || name == "oq") return "'";
  if (name == "lq" || name == "rq" || name == "dq") return "\"";
  if (name == "bu") return "*";
  return {};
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
      case 'f':  // font change
      case 'F':
      case 'm':
      case 'M':
      case 'k':
        escape_arg(s, i);
        break;
      case 's':  // size change: \s+1, \s-1, \s12, \s(12, \s[12]
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i < s.size() && (s[i] == '(' || s[i] == '[')) {
          escape_arg(s, i);
        } else {
          while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        }
        break;
      case '(':
      case '[':
        --i;
        out += glyph(escape_arg(s, i));
        break;
      case '*': {
        std::string_view name = escape_arg(s, i);
        if (name == "lq" || name == "rq" || name == "L\"" || name == "R\"") {
          out += '"';
        } else if (name == "R") {
          out += "(R)";
        } else if (name == "Tm") {
          out += "(TM)";
        }
        break;
      }
      case 'e':
      case '\\':
        out += '\\';
        break;
      case ' ':
      case '~':
      case '0':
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
        break;
      default:  // \- \. \' \` and the rest stand for their character
        out += e;
        break;
    }
  }
  std::string collapsed;
  for (char c : out) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' ||
                 static_cast<unsigned char>(c) < 0x20;
    if (blank) {
      if (!collapsed.empty() && collapsed.back() != ' ') collapsed += ' ';
    } else {
      collapsed += c;
    }
  }
  while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
  return collapsed;
}

// The description after the name list: after the first "\-" (or an em or
// en dash, or a plain "-") that follows a blank, since names may hold
// dashes themselves (git\-log); failing that, after the first "\-".
std::string description(const std::string& text) {
  // Zero-width \& may stand between the blank and the dash ("RSA \&\- ...").
  std::string raw;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != '&') raw.append(text, i, 2);
      ++i;
    } else {
      raw += text[i];
    }
  }
  static constexpr std::array<std::string_view, 7> kSeparators = {
      " \\-", " \\(em", " \\[em]", " \\(en", " \\[en]", " - ", " -- "};
  std::size_t best = std::string::npos, len = 0;
  for (std::string_view sep : kSeparators) {
    std::size_t at = raw.find(sep);
    if (at < best) {
      best = at;
      len = sep.size();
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
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (++lines_ > kMaxLines) return false;
    if (skipping_) {
      // A macro definition or an .ig block ends at "..", which may be
      // spaced out as ".  ." inside a conditional block.
      skipping_ = request_name(line) != ".";
      return true;
    }
    if (starts_definition(line)) {
      skipping_ = true;
      return true;
    }
    if (!inside_) {
      inside_ = is_heading(line);
      return true;
    }
    if (ends_name_section(line)) return false;
    // A break after the first name line starts the next one ("bzip2 \- a
    // compressor", .br, "bzcat \- ..."): the first description is the
    // page's.
    if (!raw_.empty() && breaks_line(line)) return false;
    std::string text = line_text(line);
    if (!text.empty()) {
      if (!raw_.empty()) raw_ += ' ';
      raw_ += text;
    }
    return true;
  }

  std::string result() const { return inside_ ? description(raw_) : ""; }

 private:
  bool inside_ = false;
  bool skipping_ = false;
  std::size_t lines_ = 0;
  std::string raw_;
};

}  // namespace

PageText page_from_source(std::string_view source) {
  PageText out;
  out.whatis = whatis_from_source(source);
  return out;
}

std::string whatis_from_source(std::string_view source) {
  NameSection ns;
  std::size_t start = 0;
  while (start <= source.size()) {
    std::size_t end = source.find('\n', start);
    if (end == std::string_view::npos) end = source.size();
    if (!ns.feed(source.substr(start, end - start))) break;
    start = end + 1;
  }
  return ns.result();
}

PageText read_page(int fd) {
  PageText out;
  int own = dup(fd);
  if (own < 0) {
    out.error = errno;
    return out;
  }
  gzFile gz = gzdopen(own, "rb");
  if (gz == nullptr) {
    out.error = errno;
    close(own);
    return out;
  }
  std::string text;
  char buf[4096];
  int n;
  while (text.size() < kMaxBytes && (n = gzread(gz, buf, sizeof buf)) > 0) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  gzclose(gz);
  return page_from_source(text);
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

std::string read_whatis(const std::string& path, const std::string&) {
  return read_page(path).whatis;
}

}  // namespace namesection
