/* SPDX-License-Identifier: GPL-3.0-or-later */
// roff as the NAME-section reader needs it: request lines, comments and
// continuations, string interpolation, and text with its escapes resolved.
//
// Thread safety: pure functions; any thread may call them.
#ifndef MANIDX_EXAMPLES_ROFF_H
#define MANIDX_EXAMPLES_ROFF_H

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace roff {

// The longest text a line (or a string) grows to; the rest is dropped.
constexpr std::size_t kMaxLineText = 16 * 1024;

bool is_space(char c);  // a blank or a tab
std::string_view skip_spaces(std::string_view s);

// A request or macro line: it starts with '.' or '\''.
bool is_request(std::string_view line);
// The macro name of a request line (".SH x" gives "SH"), or "" for a text
// line; request_args is what follows it, leading blanks skipped.
std::string_view request_name(std::string_view line);
std::string_view request_args(std::string_view line);

// The line up to a roff comment (\" or \#).
std::string_view strip_comment(std::string_view line);
// Does the line go on in the next one (an unescaped backslash at its end,
// a comment not counted)?
bool continues(std::string_view line);

// A page's strings (.ds), by name.
using Strings = std::unordered_map<std::string, std::string>;

// s with its string interpolations (\*x, \*(xx, \*[name]) replaced by
// their values from strings, or the formatters' predefined ones, appended
// to out, at most kMaxLineText bytes of it; depth counts the strings
// being interpolated (0 for a line).  Other escapes stay as they are.
void interpolate(std::string_view s, const Strings& strings, int depth,
                 std::string& out);

// Roff text with its escapes resolved, blanks collapsed: the text, and
// where in it the dashes stand that were written as escapes (\-, \(em,
// \(en), which separate names from a description where a plain hyphen
// may be part of a name.
struct Plain {
  std::string text;
  std::vector<std::size_t> dashes;
};

// Roff text as plain text, in one pass over its escapes: fonts, sizes,
// motions and zero-width escapes print nothing, glyphs their text
// (glyphs.h), blanks collapse to one, none is left at either end.
Plain plain(std::string_view s);

// The words of a macro line's arguments: blanks separate them, a double
// quote groups ("" inside quotes is one quote).
std::vector<std::string> macro_words(std::string_view args);

// Macro arguments as text; with join, without blanks between them, as the
// alternating-font macros (BR, IR, ...) print them.
std::string macro_text(std::string_view args, bool join);

}  // namespace roff

#endif  // MANIDX_EXAMPLES_ROFF_H
