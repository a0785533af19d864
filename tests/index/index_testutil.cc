// SPDX-License-Identifier: GPL-3.0-or-later
// clang-format off
#include <config.h>
// clang-format on

#include "index_testutil.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <manutil/debug.h>
#include <stdlib.h>

#include <set>
#include <sstream>

#include "gdbm_seam.h"

namespace index_test {

// Backs the index tests with checks on child processes, raw access to a GDBM file and conversions
// between test values and library records. The raw helpers hold a gdbm_seam::Bypass, so their own
// reads and writes leave the seam's counts, log and pending faults as they were. An Entry goes in
// through to_mandata and dbstore, and returned mandata come out as Record copies that outlive the
// library's memory. SeamTest resets the seam around a test, and TempIndex owns one handle on its
// file.
std::string err_line(const std::string& message) {
  return std::string(program_invocation_name) + ": " + message + "\n";
}

void expect_exit(const std::function<void()>& body, int status,
                 const std::string& err) {
  testutil::ChildResult r = testutil::run_in_child(body);
  EXPECT_TRUE(r.exited()) << r.describe();
  EXPECT_EQ(r.exit_code(), status) << r.describe();
  EXPECT_EQ(r.err, err) << r.describe();
}

// The previous level is put back after fn returns, so a caller that already had debugging on keeps
// it on.
std::string debug_output(const std::function<void()>& fn) {
  bool was = debug_level;
  debug_level = true;
  testing::internal::CaptureStderr();
  fn();
  std::string out = testing::internal::GetCapturedStderr();
  debug_level = was;
  return out;
}

RawDb raw_dump(GDBM_FILE file) {
  gdbm_seam::Bypass bypass;
  RawDb out;
  datum key = gdbm_firstkey(file);
  while (key.dptr) {
    datum content = gdbm_fetch(file, key);
    std::string k(key.dptr, static_cast<size_t>(key.dsize));
    EXPECT_NE(content.dptr, nullptr) << "key without content: " << k;
    if (content.dptr)
      out[k] = std::string(content.dptr, static_cast<size_t>(content.dsize));
    free(content.dptr);
    // The next key is asked for before the current one is freed, because gdbm_nextkey finds its
    // place from the current key.
    datum next = gdbm_nextkey(file, key);
    free(key.dptr);
    key = next;
  }
  return out;
}

References references(const RawDb& raw) {
  References out;
  std::set<std::string> listed;
  for (const auto& [key, content] : raw) {
    // A multi-entry content begins with a tab and sits under a key without one. "foo" holding
    // "\tfoo\t1\tFoo\t3" lists the multi keys "foo\t1" and "Foo\t3".
    if (content.empty() || content[0] != '\t' ||
        key.find('\t') != std::string::npos)
      continue;
    // list_extensions cuts its text in place, so it gets a writable copy without the leading tab.
    // The extra NUL ends a content that was stored without one.
    std::vector<char> text(content.begin() + 1, content.end());
    text.push_back('\0');
    gl_list_t pairs = list_extensions(text.data());
    for (size_t i = 0; i < gl_list_size(pairs); ++i) {
      auto* p = static_cast<const name_ext*>(gl_list_get_at(pairs, i));
      std::string multi = std::string(p->name) + "\t" + p->ext + '\0';
      listed.insert(multi);
      if (!raw.count(multi)) out.dangling.push_back(multi);
    }
    gl_list_free(pairs);
  }
  // Orphans need a second pass: "Foo\t3" sorts before the page key "foo" that lists it.
  for (const auto& [key, content] : raw)
    if (key.find('\t') != std::string::npos && !listed.count(key))
      out.orphans.push_back(key);
  return out;
}

namespace {
// Borrows the bytes of s, which must outlive the datum. A NUL counts in the size only if s holds
// it, hence z() at the callers.
datum as_datum(const std::string& s) {
  return datum{const_cast<char*>(s.data()), static_cast<int>(s.size())};
}
const char* or_null(const std::string& s) {
  return s.empty() ? nullptr : s.c_str();
}
}  // namespace

// ASSERT_EQ leaves this helper alone, so the calling test runs on after a failed store.
void raw_store(GDBM_FILE file, const std::string& key,
               const std::string& content) {
  gdbm_seam::Bypass bypass;
  ASSERT_EQ(gdbm_store(file, as_datum(key), as_datum(content), GDBM_REPLACE),
            0);
}

void raw_delete(GDBM_FILE file, const std::string& key) {
  gdbm_seam::Bypass bypass;
  ASSERT_EQ(gdbm_delete(file, as_datum(key)), 0);
}

Entry with_ext(const std::string& ext, const std::string& whatis) {
  Entry e;
  e.ext = ext;
  e.sec = ext.substr(0, 1);
  e.whatis = whatis;
  return e;
}

void SeamTest::SetUp() { gdbm_seam::reset(); }
void SeamTest::TearDown() { gdbm_seam::reset(); }

mandata to_mandata(const Entry& e) {
  mandata m = {};
  m.ext = e.ext.c_str();
  m.sec = e.sec.c_str();
  m.id = e.id;
  m.mtime.tv_sec = e.seconds;
  m.mtime.tv_nsec = e.nanoseconds;
  m.pointer = or_null(e.pointer);
  m.filter = or_null(e.filter);
  m.comp = or_null(e.comp);
  m.whatis = or_null(e.whatis);
  return m;
}

int store(man_gdbm_wrapper db, const std::string& name, const Entry& e) {
  mandata m = to_mandata(e);
  int status = dbstore(db, &m, name.c_str());
  EXPECT_EQ(m.name, nullptr);
  return status;
}

// An unset description is stored as an empty field, not as a dash like the other unset strings.
std::string content_of(const std::string& name_field, const Entry& e) {
  auto dash = [](const std::string& s) { return s.empty() ? "-" : s; };
  std::ostringstream s;
  s << name_field << '\t' << e.ext << '\t' << e.sec << '\t' << e.seconds << '\t'
    << e.nanoseconds << '\t' << e.id << '\t' << dash(e.pointer) << '\t'
    << dash(e.filter) << '\t' << dash(e.comp) << '\t' << e.whatis;
  return z(s.str());
}

// A null string becomes "<null>", which keeps it apart from an empty one in comparisons.
Record record_of(const mandata* info) {
  Record r;
  auto str = [](const char* s) { return s ? std::string(s) : "<null>"; };
  r.name = str(info->name);
  r.ext = str(info->ext);
  r.sec = str(info->sec);
  r.pointer = str(info->pointer);
  r.comp = str(info->comp);
  r.filter = str(info->filter);
  r.whatis = str(info->whatis);
  r.id = info->id;
  r.seconds = static_cast<long>(info->mtime.tv_sec);
  r.nanoseconds = static_cast<long>(info->mtime.tv_nsec);
  return r;
}

Record record_of(const std::string& name, const Entry& e) {
  auto dash = [](const std::string& s) { return s.empty() ? "-" : s; };
  Record r;
  r.name = name;
  r.ext = e.ext;
  r.sec = e.sec;
  r.pointer = dash(e.pointer);
  r.comp = dash(e.comp);
  r.filter = dash(e.filter);
  r.whatis = e.whatis;
  r.id = e.id;
  r.seconds = e.seconds;
  r.nanoseconds = e.nanoseconds;
  return r;
}

std::vector<Record> records_of(gl_list_t list) {
  std::vector<Record> out;
  size_t n = gl_list_size(list);
  for (size_t i = 0; i < n; ++i)
    out.push_back(
        record_of(static_cast<const mandata*>(gl_list_get_at(list, i))));
  gl_list_free(list);
  return out;
}

std::string describe(const Record& r) {
  std::ostringstream s;
  s << "{" << r.name << " " << r.ext << " " << r.sec << " id=" << r.id << " "
    << r.seconds << "." << r.nanoseconds << " p=" << r.pointer
    << " f=" << r.filter << " c=" << r.comp << " w=" << r.whatis << "}";
  return s.str();
}

std::string describe(const std::vector<Record>& rs) {
  std::string out = "[";
  for (const Record& r : rs) out += describe(r) + " ";
  return out + "]";
}

TempIndex::TempIndex(int flags)
    : dir_("manidx-test"), path_(dir_.file("index.db")) {
  db_ = man_gdbm_open_wrapper(path_.c_str(), flags);
  EXPECT_NE(db_, nullptr) << "cannot open " << path_;
}

TempIndex::~TempIndex() { close(); }

// Clearing db_ keeps the destructor from closing the same handle again after an explicit close.
void TempIndex::close() {
  man_gdbm_close(db_);
  db_ = nullptr;
}

man_gdbm_wrapper TempIndex::reopen(int flags) {
  close();
  db_ = man_gdbm_open_wrapper(path_.c_str(), flags);
  return db_;
}

}  // namespace index_test
