// SPDX-License-Identifier: GPL-3.0-or-later
// The NAME-section reader: the NAME section found among a page's lines
// (conditions, definitions and strings followed as a formatter would), its
// names and description told apart, and page files read through zlib
// (gzip, nearly every page there is) or libarchive (every other
// compression, and none).  The roff it needs is in roff.h, mdoc's macros
// in mdoc.h, the glyphs in glyphs.h.
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <archive.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <vector>

#include "examples/mdoc.h"
#include "examples/namesection.h"
#include "examples/roff.h"

namespace namesection {
namespace {

using roff::continues;
using roff::interpolate;
using roff::is_request;
using roff::is_space;
using roff::kMaxLineText;
using roff::macro_text;
using roff::macro_words;
using roff::Plain;
using roff::plain;
using roff::request_args;
using roff::request_name;
using roff::skip_spaces;
using roff::strip_comment;
using roff::Strings;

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

// A NAME section lists a few names, on a few lines; a page that means
// otherwise gets no more than these.
constexpr std::size_t kMaxNameLines = 64;
constexpr std::size_t kMaxNames = 1024;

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

// Where the names of a NAME line end and its description begins, in its
// plain text: [at, end) is the separator, at == npos when there is none.
struct Separator {
  std::size_t at = std::string::npos, end = 0;
};

bool blank_or_end(const std::string& t, std::size_t i) {
  return i >= t.size() || t[i] == ' ';
}

// The first dash that follows a blank: one written as an escape (\-, \(em,
// \(en); a plain "-" or "--" standing alone; or an en or em dash standing
// alone (the text is UTF-8 by now: an 8-bit page's Windows-1252 dashes,
// 0x96 and 0x97, are these too).
// Names may hold dashes themselves (git\-log, foo-bar), hence the blank
// (for an escaped dash, one on either side); a dash inside a word
// ("PO\-files") separates nothing, whatever way it is written.
Separator find_separator(const Plain& p) {
  const std::string& t = p.text;
  auto escaped = [&](std::size_t i) {
    return std::binary_search(p.dashes.begin(), p.dashes.end(), i);
  };
  for (std::size_t i = 1; i < t.size(); ++i) {
    // An escaped dash that ends the names ("perldata\- Perl ...") stands
    // beside a blank too.
    if (t[i - 1] != ' ') {
      if (escaped(i) && blank_or_end(t, i + 1) && i + 1 < t.size()) {
        return {i, i + 1};
      }
      continue;
    }
    std::size_t len = 0;
    if (escaped(i)) {
      len = 1;
    } else if (t.compare(i, 3, "\xe2\x80\x93") == 0 ||
               t.compare(i, 3, "\xe2\x80\x94") == 0) {
      len = blank_or_end(t, i + 3) ? 3 : 0;
    } else if (t[i] == '-') {
      std::size_t n = t.compare(i, 2, "--") == 0 ? 2 : 1;
      len = blank_or_end(t, i + n) ? n : 0;
    }
    if (len != 0) return {i, i + len};
  }
  // No dash: pod pages translated with po4a write "Module::Name: text".
  // A first word that ends in a colon followed by a blank is the name.
  std::size_t blank = t.find(' ');
  if (blank != std::string::npos && blank >= 2 && t[blank - 1] == ':' &&
      t.find(',') > blank) {
    return {blank - 1, blank};
  }
  return {};
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// A name as an index can hold it: no tab, not absurdly long (a paragraph
// that a page put into its NAME section is no list of names).  Blanks stay
// ("struct berval", "CREATE TABLE"): the page names itself so.
constexpr std::size_t kMaxName = 256;
bool good_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxName &&
         name.find('\t') == std::string_view::npos;
}

// Append the comma-separated names of list to *names.
void split_names(std::string_view list, std::vector<std::string>* names) {
  while (!list.empty()) {
    std::size_t comma = std::min(list.find(','), list.size());
    std::string name = trimmed(list.substr(0, comma));
    // pod2man keeps the quotes of a POD heading's "Foo::Bar"; the name is
    // what they hold, as trimmed as any other.
    if (name.size() > 2 && name.front() == '"' && name.back() == '"') {
      name = trimmed(std::string_view(name).substr(1, name.size() - 2));
    }
    if (good_name(name)) names->push_back(std::move(name));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
}

// The names and the description of one NAME line ("foo, bar \- what they
// do"); false when it has no separator.
bool read_name_line(std::string_view roff, std::vector<std::string>* names,
                    std::string* whatis) {
  Plain p = plain(roff);
  Separator sep = find_separator(p);
  if (sep.at == std::string::npos) return false;
  std::size_t i = sep.end;
  // "foo \-\- bar" and "foo -- bar" separate as well.
  while (i < p.text.size() && p.text[i] == '-') ++i;
  *whatis = trimmed(std::string_view(p.text).substr(i));
  split_names(std::string_view(p.text).substr(0, sep.at), names);
  return true;
}

bool has_separator(std::string_view roff) {
  return find_separator(plain(roff)).at != std::string::npos;
}

// Each name once, the first time it comes, with the description it came
// with; names that differ only in case share one index key, so they count
// as one.
void unique_names(PageText* page) {
  std::vector<std::string> names, descriptions, seen;
  for (std::size_t i = 0; i < page->names.size(); ++i) {
    std::string key = page->names[i];
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    names.push_back(std::move(page->names[i]));
    descriptions.push_back(std::move(page->descriptions[i]));
  }
  page->names = std::move(names);
  page->descriptions = std::move(descriptions);
}

// A heading that surely opens another section than NAME.  A page's first
// heading is its NAME section whatever it says, so that translated
// headings ("BEZEICHNUNG", "НАЗВАНИЕ") work; a page that has none starts
// with one of these, and its SYNOPSIS is no description.
bool other_section(std::string heading) {
  for (char& c : heading)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  static constexpr std::string_view kOthers[] = {
      "SYNOPSIS",      "SYNTAX",        "DESCRIPTION", "OPTIONS",
      "USAGE",         "OVERVIEW",      "COMMANDS",    "EXAMPLES",
      "EXAMPLE",       "SEE ALSO",      "AUTHOR",      "AUTHORS",
      "BUGS",          "FILES",         "ENVIRONMENT", "EXIT STATUS",
      "RETURN VALUE",  "RETURN VALUES", "NOTES",       "HISTORY",
      "CONFIGURATION", "COPYRIGHT",     "LIBRARY",     "INTRODUCTION",
      "SUMMARY"};
  return std::find(std::begin(kOthers), std::end(kOthers), heading) !=
         std::end(kOthers);
}

bool name_heading(std::string heading) {
  for (char& c : heading)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return heading == "NAME" || heading == "NAMES";
}

// The coding that the first line of a page declares in a comment, as
// Emacs reads it (".\" -*- coding: ISO-8859-1 -*-"), or "".
std::string declared_coding(std::string_view line) {
  std::size_t at = line.find("coding:");
  if (at == std::string_view::npos) return {};
  std::string_view comment = line.substr(0, at);
  if (comment.find("\\\"") == std::string_view::npos &&
      comment.find("\\#") == std::string_view::npos) {
    return {};
  }
  std::string_view rest = skip_spaces(line.substr(at + 7));
  std::size_t n = 0;
  while (n < rest.size() &&
         (isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '-' ||
          rest[n] == '_' || rest[n] == '.' || rest[n] == ':')) {
    ++n;
  }
  std::string coding(rest.substr(0, n));
  // Emacs's names for line ends: "latin-1-unix" is Latin-1.
  for (const char* end : {"-unix", "-dos", "-mac"}) {
    std::size_t len = strlen(end);
    if (coding.size() > len &&
        coding.compare(coding.size() - len, len, end) == 0) {
      coding.resize(coding.size() - len);
    }
  }
  std::string lower = coding;
  for (char& c : lower)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (lower == "latin-1" || lower == "latin1" || lower == "iso-latin-1") {
    return "ISO-8859-1";
  }
  if (lower == "utf-8" || lower == "utf8") return "UTF-8";
  return coding;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80         ? 1
                    : (c >> 5) == 6  ? 2
                    : (c >> 4) == 14 ? 3
                    : (c >> 3) == 30 ? 4
                                     : 0;
    if (n == 0 || (n == 2 && c < 0xc2) || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += n;
  }
  return true;
}

// Lines of a page in its coding, as UTF-8.  A page that declares no
// coding, in a hierarchy whose name declares none, is taken as UTF-8 where
// a line is valid UTF-8 and as Windows-1252 (Latin-1 with the dashes and
// quotes of 0x80 to 0x9f) where it is not.
class Recoder {
 public:
  Recoder() = default;
  Recoder(const Recoder&) = delete;
  Recoder& operator=(const Recoder&) = delete;
  ~Recoder() { close(); }

  // The coding declared for the page; "" for none.  An unknown coding
  // leaves the default.
  void declare(const std::string& coding) {
    if (coding.empty()) return;
    std::string upper = coding;
    for (char& c : upper)
      c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    if (upper == "UTF-8" || upper == "UTF8") {
      close();
      utf8_ = true;
      return;
    }
    iconv_t cd = iconv_open("UTF-8", coding.c_str());
    if (cd == kNone) return;
    close();
    utf8_ = false;
    cd_ = cd;
  }

  // line in UTF-8; *buf holds the converted text when it has to be.
  std::string_view convert(std::string_view line, std::string* buf) {
    bool ascii = std::all_of(line.begin(), line.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80;
    });
    if (ascii || utf8_) return line;
    if (cd_ == kNone) {
      if (valid_utf8(line)) return line;
      return windows_1252(line, buf);
    }
    buf->clear();
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(line.data());
    std::size_t in_left = line.size();
    char out[1024];
    while (in_left > 0) {
      char* o = out;
      std::size_t out_left = sizeof out;
      std::size_t rc = iconv(cd_, &in, &in_left, &o, &out_left);
      // A coding that is no superset of ASCII (UTF-16, say) gives control
      // characters: blanks here, as nothing of a line should be one.
      for (char* c = out; c < o; ++c) {
        if (static_cast<unsigned char>(*c) < 0x20 && *c != '\t') *c = ' ';
      }
      buf->append(out, static_cast<std::size_t>(o - out));
      if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
        // A byte the coding does not have: a replacement character for it.
        buf->append("\xef\xbf\xbd");
        ++in;
        --in_left;
      }
    }
    return *buf;
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

  static std::string_view windows_1252(std::string_view line,
                                       std::string* buf) {
    // 0x80 to 0x9f; 0 where Windows-1252 has no character (the C1 control
    // of Latin-1 is kept then).
    static constexpr char16_t kHigh[32] = {
        0x20ac, 0,      0x201a, 0x0192, 0x201e, 0x2026, 0x2020, 0x2021,
        0x02c6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017d, 0,
        0,      0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014,
        0x02dc, 0x2122, 0x0161, 0x203a, 0x0153, 0,      0x017e, 0x0178};
    buf->clear();
    for (char ch : line) {
      unsigned c = static_cast<unsigned char>(ch);
      if (c >= 0x80 && c < 0xa0 && kHigh[c - 0x80] != 0) c = kHigh[c - 0x80];
      if (c < 0x80) {
        *buf += static_cast<char>(c);
      } else if (c < 0x800) {
        *buf += static_cast<char>(0xc0 | (c >> 6));
        *buf += static_cast<char>(0x80 | (c & 0x3f));
      } else {
        *buf += static_cast<char>(0xe0 | (c >> 12));
        *buf += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        *buf += static_cast<char>(0x80 | (c & 0x3f));
      }
    }
    return *buf;
  }

  void close() {
    if (cd_ != kNone) iconv_close(cd_);
    cd_ = kNone;
  }

  bool utf8_ = false;
  iconv_t cd_ = kNone;
};

// Feeds the lines of a page, in order, until its NAME section is over.
class NameSection {
 public:
  // coding: the one that the page's hierarchy declares in its name
  // ("de.ISO8859-1"), "" for none; a coding: line of the page wins.
  explicit NameSection(const std::string& coding = {}) {
    recoder_.declare(coding);
  }

  // Return false once no further line can change the result.
  bool feed(std::string_view line) {
    if (done_) return false;
    if (lines_ == 0) recoder_.declare(declared_coding(line));
    std::string converted;
    done_ = !take(recoder_.convert(line, &converted));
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
    if (so_only_) out.so_target = so_target_;
    if (!inside_) return out;
    if (nd_seen_) {
      // mdoc: the description is .Nd's, the names are .Nm's, whatever
      // text lines stand between them.
      out.whatis = plain(nd_).text;
      out.names = nm_list();
    } else {
      // The first line with a separator describes the page; the names of
      // each line (bzip2's "bzcat \- ...") get that line's description.
      bool described = false;
      auto line = [&](const std::string& roff) {
        std::vector<std::string> names;
        std::string whatis;
        if (!read_name_line(roff, &names, &whatis)) return;
        // A later line whose names have blanks is a sentence of prose
        // after the list ("See the notes below \- ..."): the first line
        // alone may name "struct berval".
        if (described && std::any_of(names.begin(), names.end(), [](auto& n) {
              return n.find(' ') != std::string::npos;
            })) {
          return;
        }
        if (!described) out.whatis = whatis;
        described = true;
        for (std::string& n : names) {
          out.names.push_back(std::move(n));
          out.descriptions.push_back(whatis);
        }
      };
      for (const std::string& seg : lines_done_) line(seg);
      line(raw_);
      // mdoc without .Nd, as some translations have it: the text after
      // the .Nm lines says what the page is.
      if (!described && !nm_names_.empty()) {
        out.whatis = plain(nm_text_).text;
        out.names = nm_list();
      }
    }
    // A line that has no description of its own ("foo \-") gives its
    // names the page's.
    out.descriptions.resize(out.names.size());
    for (std::string& d : out.descriptions) {
      if (d.empty()) d = out.whatis;
    }
    unique_names(&out);
    return out;
  }

 private:
  // mdoc: the names of .Nm in plain text, those an index can hold.
  std::vector<std::string> nm_list() const {
    std::vector<std::string> out;
    for (const std::string& n : nm_names_) {
      std::string name = plain(n).text;
      if (good_name(name)) out.push_back(std::move(name));
    }
    return out;
  }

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
    if (name == "tr") {
      translate(request_args(line));
      return true;
    }
    if (!inside_) {
      // The first heading opens the NAME section, unless it surely opens
      // another one; after that only a NAME heading does.  A page without
      // one gets no description.
      if (is_heading(name)) {
        std::string heading = plain(macro_text(request_args(line), false)).text;
        inside_ =
            headings_ == 0 ? !other_section(heading) : name_heading(heading);
        ++headings_;
      }
      return true;
    }
    if (ends_name_section(name)) return false;
    // A break after a name line starts the next one ("bzip2 \- a
    // compressor", .br, "bzcat \- ..."); one before the separator is a
    // paragraph inside a long list of names, which goes on.
    if (breaks_line(name)) {
      if (!nd_seen_ && !raw_.empty() && has_separator(raw_) &&
          lines_done_.size() < kMaxNameLines) {
        lines_done_.push_back(std::move(raw_));
        raw_.clear();
      }
      return true;
    }
    add(request_text(line));
    return true;
  }

  bool text_line(std::string_view line) {
    if (!inside_) return true;
    line = strip_comment(line);
    std::string expanded;
    if (line.find("\\*") != std::string_view::npos) {
      interpolate(line, strings_, 0, expanded);
      line = expanded;
    }
    add(line);
    if (!nm_names_.empty() && !nd_seen_ && nm_text_.size() < kMaxLineText) {
      if (!nm_text_.empty()) nm_text_ += ' ';
      nm_text_ += line;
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
      nd_seen_ = true;
      return mdoc::text(macro_words(args), first_name_);
    }
    if (name == "Nm" && !nd_seen_) {
      for (const std::string& w : macro_words(args)) {
        if (mdoc::is_macro(w)) break;  // .Nm foo Ns , or the like
        if (mdoc::is_punctuation(w)) continue;
        if (first_name_.empty()) first_name_ = w;
        if (nm_names_.size() < kMaxNames) nm_names_.push_back(w);
      }
    }
    if (mdoc::is_macro(name)) {
      return mdoc::text(macro_words(expanded.substr(static_cast<std::size_t>(
                            name.data() - expanded.data()))),
                        first_name_);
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
  // After .Nd, everything up to the end of the section is description.
  void add(std::string_view text) {
    std::string& to = nd_seen_ ? nd_ : raw_;
    if (text.empty() || to.size() > kMaxLineText) return;
    if (!to.empty()) to += ' ';
    std::size_t from = to.size();
    to += text;
    for (const auto& [glyph, into] : translations_) {
      for (std::size_t at = from;
           (at = to.find(glyph, at)) != std::string::npos; at += into.size()) {
        to.replace(at, glyph.size(), into);
      }
    }
  }

  // .tr: pod2man's preamble translates the glyph \(*W into a dash, so
  // that its \*(-- string prints "--".  Only glyphs written as escapes
  // (\(xx, \[name]) are translated here: a plain character's translation
  // would have to reach into the escapes of the text as well.
  void translate(std::string_view args) {
    auto next = [&](std::string* c) {
      if (args.empty()) return false;
      std::size_t n = 1;
      if (args[0] == '\\' && args.size() >= 2) {
        if (args[1] == '(' && args.size() >= 4) {
          n = 4;
        } else if (args[1] == '[') {
          std::size_t close = args.find(']');
          n = close == std::string_view::npos ? args.size() : close + 1;
        } else {
          n = 2;
        }
      }
      *c = std::string(args.substr(0, n));
      args.remove_prefix(n);
      return true;
    };
    args = strip_comment(args);
    std::string from, into;
    while (translations_.size() < 16 && next(&from)) {
      if (!next(&into)) into = " ";
      if (from.size() > 2 && from[0] == '\\') {
        translations_.emplace_back(std::move(from), std::move(into));
      }
    }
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
  int headings_ = 0;  // before the NAME section
  Recoder recoder_;
  std::vector<std::pair<std::string, std::string>> translations_;  // .tr
  bool skipping_ = false;
  long skip_depth_ = 0;
  bool last_ie_ = true;
  bool content_seen_ = false;
  bool so_only_ = false;
  std::size_t lines_ = 0;
  std::string pending_;
  std::string raw_;             // the NAME line being read
  std::vector<std::string> lines_done_;  // those before it, with separators
  bool nd_seen_ = false;
  std::string nd_;              // mdoc: the text of .Nd
  std::vector<std::string> nm_names_;  // mdoc: the names of .Nm
  std::string nm_text_;         // mdoc: text lines after the first .Nm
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
  std::size_t unread = 0;  // bytes at the start of buf read but not taken
  char buf[kReadBlock];
};

// Up to room bytes of src's file into at: 0 at its end or at the limit
// (capped set), -1 when read(2) fails (error set).
ssize_t read_into(Source* src, char* at, std::size_t room) {
  if (src->read >= kMaxInput) {
    src->capped = true;
    return 0;
  }
  std::size_t want = std::min(room, kMaxInput - src->read);
  ssize_t n;
  do {
    n = read(src->fd, at, want);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    src->error = errno;
    return -1;
  }
  src->read += static_cast<std::size_t>(n);
  return n;
}

la_ssize_t read_block(struct archive*, void* data, const void** block) {
  Source* src = static_cast<Source*>(data);
  *block = src->buf;
  if (src->unread > 0) {
    la_ssize_t n = static_cast<la_ssize_t>(src->unread);
    src->unread = 0;
    return n;
  }
  return read_into(src, src->buf, sizeof src->buf);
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

PageText page_from_source(std::string_view source, const std::string& coding) {
  NameSection ns(coding);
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

namespace {

// What a reading of a page file ended with: its NAME section read (or the
// limit met), or the errno of a failed reading.
PageText outcome(bool done, const Source& src, NameSection& ns) {
  PageText out;
  if (done || src.capped) {
    out = ns.result();
  } else {
    // A failed read(2) keeps its errno; data that does not decompress
    // reads as an I/O error.
    out.error = src.error != 0 ? src.error : EIO;
  }
  return out;
}

// Decompressed text goes to the reader in steps of this size: a NAME
// section is seldom more than a few hundred bytes into a page, and what is
// not decompressed costs nothing.  (libarchive's gzip filter makes 64 KiB
// at a time, most pages whole, and decompression was half of a build.)
// The smallest step measured was the fastest (bench/RESULTS.md, "The
// build of a whole tree"); zlib's fast loop wants at least 258 bytes of
// room.
constexpr std::size_t kInflateStep = 512;

// A gzip file (src->buf holds its first src->unread bytes): every member in
// turn, as gzip -d reads them, up to bytes that begin no further member.
PageText read_gzip(Source* src, const std::string& coding) {
  z_stream z = {};
  NameSection ns(coding);
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
    PageText out;
    out.error = ENOMEM;
    return out;
  }
  LineSplitter lines(&ns);
  unsigned char text[kInflateStep];
  z.next_in = reinterpret_cast<unsigned char*>(src->buf);
  z.avail_in = static_cast<unsigned>(src->unread);
  src->unread = 0;
  bool done = false;
  bool failed = false;
  // Refill z's input; false at the end of the file, the limit or a failed
  // read (src says which).  Bytes not yet taken move to the front first.
  auto refill = [&] {
    if (z.avail_in > 0) memmove(src->buf, z.next_in, z.avail_in);
    std::size_t kept = z.avail_in;
    ssize_t n = read_into(src, src->buf + kept, sizeof src->buf - kept);
    if (n <= 0) return false;
    z.next_in = reinterpret_cast<unsigned char*>(src->buf);
    z.avail_in = static_cast<unsigned>(kept + static_cast<std::size_t>(n));
    return true;
  };
  while (!done && !failed) {
    if (z.avail_in == 0 && !refill()) {
      failed = true;  // cut short inside a member (or the limit met)
      break;
    }
    z.next_out = text;
    z.avail_out = sizeof text;
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t made = sizeof text - z.avail_out;
    if (made > 0 && !lines.add(reinterpret_cast<const char*>(text), made)) {
      done = true;
    } else if (rc == Z_STREAM_END) {
      // Another member follows when the next bytes are a gzip header's.
      if (z.avail_in < 2 && !refill() && z.avail_in == 0) {
        if (src->error != 0) {
          failed = true;
        } else {
          lines.finish();
          done = true;
        }
      } else if (z.avail_in >= 2 && z.next_in[0] == 0x1f &&
                 z.next_in[1] == 0x8b) {
        inflateReset(&z);
      } else {
        lines.finish();
        done = true;
      }
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed = true;  // damaged data
    } else if (rc == Z_BUF_ERROR && made == 0 && z.avail_in > 0) {
      failed = true;  // no progress with input and room for output
    }
  }
  inflateEnd(&z);
  return outcome(done, *src, ns);
}

}  // namespace

std::string hierarchy_coding(std::string_view path) {
  // The last directory named LANG.CODING on the way ("de.ISO8859-1",
  // "ja_JP.eucJP", "ru_RU.KOI8-R@modifier"): a hierarchy's, or a
  // section's inside one.
  std::string coding;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) break;  // the file's own name
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    std::size_t dot = part.find('.');
    if (dot < 2 || dot == std::string_view::npos || dot + 1 >= part.size()) {
      continue;
    }
    std::string_view lang = part.substr(0, dot);
    bool is_lang = std::all_of(lang.begin(), lang.end(), [](char c) {
      return islower(static_cast<unsigned char>(c)) ||
             isupper(static_cast<unsigned char>(c)) || c == '_';
    });
    if (!is_lang || !islower(static_cast<unsigned char>(lang[0]))) continue;
    std::string_view rest = part.substr(dot + 1);
    rest = rest.substr(0, rest.find('@'));
    if (!rest.empty()) coding = std::string(rest);
  }
  return coding;
}

PageText read_page(int fd, const std::string& coding) {
  Source src;
  src.fd = fd;
  // The first block tells gzip from the rest; it goes to whichever reads.
  ssize_t got = read_into(&src, src.buf, sizeof src.buf);
  if (got < 0) {
    PageText out;
    out.error = src.error;
    return out;
  }
  src.unread = static_cast<std::size_t>(got);
  // gzip's magic and its one method, deflate, as libarchive's gzip filter
  // also requires before it takes a file.
  if (got >= 3 && static_cast<unsigned char>(src.buf[0]) == 0x1f &&
      static_cast<unsigned char>(src.buf[1]) == 0x8b && src.buf[2] == 8)
    return read_gzip(&src, coding);

  struct archive* a = archive_read_new();
  if (a == nullptr) {
    PageText out;
    out.error = ENOMEM;
    return out;
  }
  support_compressions(a);
  NameSection ns(coding);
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
  PageText out = outcome(done, src, ns);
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
  PageText out = read_page(fd, hierarchy_coding(path));
  close(fd);
  return out;
}

}  // namespace namesection
