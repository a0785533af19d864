// SPDX-License-Identifier: GPL-3.0-or-later
// The NAME-section reader on arbitrary page text: page_from_source, and
// read_page on the same bytes in a memory file (through zlib or libarchive
// and the line splitter), and on them gzip-compressed, as one member and
// cut into two.  A description is plain text: no control characters, no
// blank at either end, no run of blanks.  Each name is one word, and none
// comes twice, case ignored.  A plain page read from a file gives what its
// source gives.
#include <config.h>
#include <ctype.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "examples/namesection.h"
#include "harness.h"

namespace {

using fuzzharness::fail;
using fuzzharness::quoted;

void check_plain(const std::string& what, const std::string& text) {
  if (text.empty()) return;
  if (text.front() == ' ' || text.back() == ' ')
    fail(what + " " + quoted(text) + " starts or ends with a blank");
  if (text.find("  ") != std::string::npos)
    fail(what + " " + quoted(text) + " holds a run of blanks");
  for (unsigned char c : text) {
    if (c < 0x20)
      fail(what + " " + quoted(text) + " holds a control character");
  }
}

// Does the text start as a roff source does, and so cannot be taken for
// one of the compressions that read_page recognises?  Text is all that
// counts: lzma's header has no magic number, and a dot followed by NUL bytes
// passes for one.
bool plainly_roff(std::string_view s) {
  if (s.empty() || s[0] != '.') return false;
  for (unsigned char c : s.substr(0, 16)) {
    if (c < '\t') return false;
  }
  return true;
}

void check_names(const std::vector<std::string>& names) {
  std::set<std::string> keys;
  for (const std::string& n : names) {
    if (n.empty()) fail("an empty name");
    // Blanks inside a name stay ("struct berval"), one at a time.
    if (n.front() == ' ' || n.back() == ' ' ||
        n.find("  ") != std::string::npos)
      fail("name " + quoted(n) + " starts or ends with a blank or has a run");
    for (unsigned char c : n) {
      if (c < 0x20) fail("name " + quoted(n) + " holds a control character");
    }
    std::string key = n;
    for (char& c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (!keys.insert(key).second) fail("name " + quoted(n) + " comes twice");
  }
}

// bytes as one gzip member.
std::string gzip(std::string_view bytes) {
  z_stream z = {};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    fail("deflateInit2 failed");
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fail("deflate failed");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

namesection::PageText read_bytes(const std::string& bytes) {
  int fd = memfd_create("page", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  if (write(fd, bytes.data(), bytes.size()) !=
      static_cast<ssize_t>(bytes.size()))
    fail("write failed");
  if (lseek(fd, 0, SEEK_SET) != 0) fail("lseek failed");
  namesection::PageText read = namesection::read_page(fd);
  close(fd);
  return read;
}

}  // namespace

void fuzzharness::target_init() {}

void fuzzharness::target_run(const uint8_t* data, size_t size) {
  std::string_view source(reinterpret_cast<const char*>(data), size);
  namesection::PageText got = namesection::page_from_source(source);
  if (got.error != 0) fail("page_from_source set error");
  check_plain("description", got.whatis);
  check_names(got.names);
  if (got.descriptions.size() != got.names.size())
    fail("names and descriptions differ in number");
  for (const std::string& d : got.descriptions)
    check_plain("description of a name", d);
  if (got.whatis != namesection::whatis_from_source(source))
    fail("whatis_from_source differs from page_from_source");
  if (!got.so_target.empty() && !got.whatis.empty())
    fail("a .so stub " + quoted(got.so_target) + " has a description");

  namesection::PageText read = read_bytes(std::string(source));
  check_plain("description read", read.whatis);
  if (read.error != 0 && (!read.whatis.empty() || !read.so_target.empty()))
    fail("a page that could not be read has a description");
  if (plainly_roff(source) &&
      (read.error != 0 || read.whatis != got.whatis ||
       read.so_target != got.so_target || read.names != got.names ||
       read.descriptions != got.descriptions))
    fail("read_page gives " + quoted(read.whatis) + " / " +
         quoted(read.so_target) + ", the source " + quoted(got.whatis) + " / " +
         quoted(got.so_target));

  // Compressed, any text reads as its source does (short of the reader's
  // byte limit), whether it is one gzip member or two cut anywhere.
  if (size > 64 * 1024) return;
  const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  for (const std::string& gz :
       {gzip(source), gzip(source.substr(0, cut)) + gzip(source.substr(cut))}) {
    namesection::PageText unzipped = read_bytes(gz);
    if (unzipped.error != 0 || unzipped.whatis != got.whatis ||
        unzipped.so_target != got.so_target || unzipped.names != got.names)
      fail("read_page of the gzipped page gives " + quoted(unzipped.whatis) +
           " / " + quoted(unzipped.so_target) + " (error " +
           std::to_string(unzipped.error) + "), the source " +
           quoted(got.whatis) + " / " + quoted(got.so_target));
  }
}
