/* SPDX-License-Identifier: GPL-3.0-or-later */
// roff's named glyphs (\(xx, \[name], \C'name') as plain text.
//
// Thread safety: pure functions; any thread may call them.
#ifndef MANIDX_EXAMPLES_GLYPHS_H
#define MANIDX_EXAMPLES_GLYPHS_H

#include <string>
#include <string_view>

namespace glyphs {

// The text of the glyph called name: the punctuation that a search types
// in ASCII ("\(em" gives "-", "\(lq" a double quote) in ASCII, every other
// glyph that groff names, the accents of translated pages (\('e) and
// \[uXXXX] in UTF-8.  A name that none of these knows comes back as the
// escape "\[name]", so that the reader sees that something was there.
std::string text(std::string_view name);

// The UTF-8 form of the code point cp, "" for a control character, a
// surrogate or a value beyond Unicode.
std::string utf8(unsigned long cp);

}  // namespace glyphs

#endif  // MANIDX_EXAMPLES_GLYPHS_H
