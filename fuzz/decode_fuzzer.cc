// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding of stored contents: split_content and list_extensions on
// arbitrary bytes.  A content decodes into exactly the fields its tabs
// delimit, or ends with the field-count warning and the corruption report.
#include <config.h>
#include <manidx/indexdb.h>
#include <gl_list.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using fuzzharness::fail;

// The text cut at every tab.
std::vector<std::string> fields_of(const std::string &text) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = text.find('\t', start);
    if (tab == std::string::npos) {
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, tab - start));
    start = tab + 1;
  }
}

void expect_field(const char *what, const char *got, const std::string &want) {
  if (!got) fail(std::string(what) + " is null, want [" + want + "]");
  if (want != got)
    fail(std::string(what) + " is [" + got + "], want [" + want + "]");
}

void check_split(const std::string &text) {
  struct man_gdbm_wrapper_s db = {const_cast<char *>("fuzz.db"), nullptr};
  char *buf = static_cast<char *>(malloc(text.size() + 1));
  memcpy(buf, text.c_str(), text.size() + 1);
  struct mandata rec;
  memset(&rec, 0, sizeof rec);
  bool returned =
      fuzzharness::run_trapped([&] { split_content(&db, buf, &rec); });

  // Positions 1 to 9, then everything after the ninth tab.
  std::vector<std::string> f = fields_of(text);
  if (f.size() < 10) {
    if (returned)
      fail("a content of " + std::to_string(f.size()) + " fields decoded");
    int n = static_cast<int>(f.size());
    std::string want = "only " + std::to_string(n) +
                       (n == 1 ? " field" : " fields") + " in content";
    if (want != fuzzharness::last_warning())
      fail("warning is not [" + want + "]");
    if (strcmp(fuzzharness::fatal_message(), "index cache fuzz.db corrupt"))
      fail("unexpected fatal report");
    // The record took nothing over; the buffer is still ours.
    if (rec.buffer && rec.buffer != buf) fail("record holds a foreign buffer");
    if (rec.buffer) {
      free_mandata_elements(&rec);
    } else {
      free(buf);
      free(rec.name);
    }
    return;
  }
  if (!returned) fail("a content of ten fields or more was rejected");
  if (rec.buffer != buf) fail("record does not own the content buffer");
  std::string whatis;
  for (size_t i = 9; i < f.size(); ++i) whatis += (i > 9 ? "\t" : "") + f[i];
  if (f[0] == "-") {
    if (rec.name) fail("name \"-\" did not decode to null");
  } else {
    expect_field("name", rec.name, f[0]);
    if (rec.name >= buf && rec.name <= buf + text.size())
      fail("name points into the buffer; it must be a copy");
  }
  expect_field("ext", rec.ext, f[1]);
  expect_field("sec", rec.sec, f[2]);
  if (rec.mtime.tv_sec != atol(f[3].c_str())) fail("mtime seconds differ");
  if (rec.mtime.tv_nsec != atol(f[4].c_str())) fail("mtime nanoseconds differ");
  if (rec.id != f[5].c_str()[0]) fail("id differs");
  expect_field("pointer", rec.pointer, f[6]);
  expect_field("filter", rec.filter, f[7]);
  expect_field("comp", rec.comp, f[8]);
  expect_field("whatis", rec.whatis, whatis);
  free_mandata_elements(&rec);
}

void check_list(const std::string &text) {
  std::vector<char> buf(text.c_str(), text.c_str() + text.size() + 1);
  gl_list_t list = nullptr;
  if (!fuzzharness::run_trapped([&] { list = list_extensions(buf.data()); }))
    fail("list_extensions ended the process");
  // Fields pair up in order; an unpaired last field is ignored.
  std::vector<std::string> f = fields_of(text);
  size_t pairs = f.size() / 2;
  if (gl_list_size(list) != pairs)
    fail("listed " + std::to_string(gl_list_size(list)) + " pairs, want " +
         std::to_string(pairs));
  for (size_t i = 0; i < pairs; ++i) {
    auto *p = static_cast<const name_ext *>(gl_list_get_at(list, i));
    expect_field("pair name", p->name, f[2 * i]);
    expect_field("pair ext", p->ext, f[2 * i + 1]);
    if (!name_ext_equals(p, p)) fail("a pair differs from itself");
  }
  gl_list_free(list);
}

}  // namespace

void fuzzharness::target_init() {}

void fuzzharness::target_run(const uint8_t *data, size_t size) {
  // The stored text ends at its first NUL, as every reader takes it.
  std::string text(reinterpret_cast<const char *>(data),
                   strnlen(reinterpret_cast<const char *>(data), size));
  check_split(text);
  check_list(text);
}
