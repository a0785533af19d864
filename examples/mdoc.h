/* SPDX-License-Identifier: GPL-3.0-or-later */
// mdoc's inline macros as the text they print, for a NAME section's .Nm and
// .Nd lines.
//
// Thread safety: pure functions; any thread may call them.
#ifndef MANIDX_EXAMPLES_MDOC_H
#define MANIDX_EXAMPLES_MDOC_H

#include <string>
#include <string_view>
#include <vector>

namespace mdoc {

// Whether word names a callable macro (Fl, Xr, Nm, ...), which on a macro
// line is that macro, not text.
bool is_macro(std::string_view word);

// Punctuation that mdoc sets against the word before it (".", ",", ")"
// ...), which also ends a macro's arguments.
bool is_punctuation(std::string_view word);

// The text of the words of a macro line (its macro first, as
// roff::macro_words splits it), the macros in it printed as mdoc prints
// them; page_name is what an argument-less Nm prints.  Escapes stay for
// roff::plain.
std::string text(const std::vector<std::string>& words,
                 const std::string& page_name);

}  // namespace mdoc

#endif  // MANIDX_EXAMPLES_MDOC_H
