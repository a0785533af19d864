/* SPDX-License-Identifier: GPL-3.0-or-later */
// Reading a page's NAME section: the one-line description of a manual page,
// from its roff source or from the page file, and the target of a page that
// is only a ".so" stub.
//
// Thread safety: every function may be called from several threads at once;
// they share no state.
#ifndef MANIDX_EXAMPLES_NAMESECTION_H
#define MANIDX_EXAMPLES_NAMESECTION_H

#include <string>
#include <string_view>
#include <vector>

namespace namesection {

// What a page file says about itself.
struct PageText {
  std::string whatis;  // the description, "" when the page has none
  // The names its NAME section lists, in order, each once (names equal but
  // for case count as one): "foo, bar \- ..." or .Nm lines; blanks inside a
  // name stay ("struct berval").
  std::vector<std::string> names;
  // One for each of names: that of the name's own NAME line ("pfifo \-
  // ...", .br, "bfifo \- ..."), else whatis.
  std::vector<std::string> descriptions;
  std::string so_target;  // for a ".so man7/queue.7" stub, "man7/queue.7"
                          // as written; "" for any other page
  int error = 0;          // errno when the page could not be opened or read,
                          // 0 when it was read
};

// The text of a page is converted to UTF-8 from the coding it declares: a
// "coding:" in a comment on its first line (".\\" -*- coding: ISO-8859-1
// -*-"), else the coding argument (for read_page(path), the coding of a
// directory on the path named LANG.CODING, such as "de.ISO8859-1"), else
// each line is UTF-8 when it is valid UTF-8 and Windows-1252 when not.
// Bytes that the declared coding does not have become U+FFFD.
//
// A page's NAME section is its first section, whatever its heading says
// (translations), unless that heading is one of another section
// (SYNOPSIS, DESCRIPTION, ...); then only a later heading "NAME" opens
// one.  A page without a NAME section has no description and no names.
//
// Read the page on the open descriptor fd from its current offset, plain
// or compressed with gzip, bzip2, xz, lzma, zstd, lzip or compress,
// recognised by its content whatever its name says.  Reading stops at the
// end of the NAME section, and at the latest after 2000 lines or 256 KiB of
// page text or 1 MiB read from fd, whatever the bytes are: a page of NUL bytes,
// a huge sparse file or a compression bomb ends as fast as a real page.  fd is
// left open, its offset wherever reading stopped.
//
// When the page cannot be read, error is read(2)'s errno, EIO for
// compressed data that is damaged or cut short before the NAME section
// ended, or ENOMEM when the decompression cannot start; whatis and
// so_target are then empty.  A page with no NAME section (or one past those
// limits) is no error: whatis is "".
PageText read_page(int fd, const std::string& coding = {});

// The same for the page file at path, opened with O_RDONLY | O_CLOEXEC and
// closed again, in the coding that a directory of path declares
// (hierarchy_coding); error is open(2)'s errno when it cannot be opened.
PageText read_page(const std::string& path);

// What the roff source of a page says about itself, as read_page gives it
// (error is always 0).
PageText page_from_source(std::string_view source,
                          const std::string& coding = {});

// The coding that the last directory of path named LANG.CODING declares
// ("/usr/share/man/de.ISO8859-1/man1/ls.1" gives "ISO8859-1"), or "".
std::string hierarchy_coding(std::string_view path);

// The description in the NAME section of a page's roff source ("ls \- list
// directory contents" gives "list directory contents"), or "" when the text
// has none.  The NAME section is found as read_page finds it: the first
// section, whatever its heading (translations), unless that is surely
// another one.
std::string whatis_from_source(std::string_view source);

}  // namespace namesection

#endif  // MANIDX_EXAMPLES_NAMESECTION_H
