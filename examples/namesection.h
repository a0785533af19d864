// Reading a page's NAME section: the one-line description of a manual page,
// from its roff source or from the page file.
#ifndef MANIDX_EXAMPLES_NAMESECTION_H
#define MANIDX_EXAMPLES_NAMESECTION_H

#include <string>
#include <string_view>

namespace namesection {

// The description in the NAME section of a page's roff source ("ls \- list
// directory contents" gives "list directory contents"), or "" when the text
// has none.  Only the first section heading's text is read, so translated
// headings work too.
std::string whatis_from_source(std::string_view source);

// The description of the page file at path, read through zlib when comp is
// empty, "gz" or "z" and only as far as its NAME section; "" for other
// compressions and for files that cannot be read.
std::string read_whatis(const std::string& path, const std::string& comp);

}  // namespace namesection

#endif  // MANIDX_EXAMPLES_NAMESECTION_H
