// SPDX-License-Identifier: GPL-3.0-or-later
// An index file assembled from fuzzed keys and contents, then every lookup,
// the version stamp, a store, deletions and the sorted key walk on it.  Each
// call either returns complete, consistent results or ends with one of the
// corruption reports (or, for a regular expression, the compile report).
//
// Then a record made of the query's fields and of five more (sec, kind,
// pointer, filter, comp), random bytes in every one, is stored into a fresh
// index under the page name and under a second spelling: whatever dbstore
// accepts must read back equal, and it must refuse exactly what the content
// layout cannot hold.
//
// Input: lines.  The first line is the query: pattern, section, page name,
// extension, then the record's sec, kind, pointer, filter and comp, separated
// by vertical tabs (an empty section means none; a missing record field is
// unset).  Every
// further line is a key, a vertical tab and its content, stored with its
// NUL; a form feed instead of the vertical tab stores the content without
// the NUL, as a damaged file may hold it; a line without either stores an
// empty content.
#include <config.h>
#include <fnmatch.h>
#include <manidx/indexdb.h>
#include <gl_list.h>
#include <sanitizer/allocator_interface.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using fuzzharness::fail;

constexpr size_t kMaxLines = 64;
constexpr size_t kMaxNames = 12;

std::string db_dir;
std::string db_path;
std::string fresh_path;  // the index that fuzzed records are stored into

struct Entry {
  std::string key, content;
  bool with_nul = true;
};

struct Query {
  std::string pattern, section, name, ext;
  // The record's own fields; null when the line does not have them.
  std::vector<std::string> record;
  const char *field(size_t i) const {
    return i < record.size() ? record[i].c_str() : nullptr;
  }
  const char *sec() const {
    return section.empty() ? nullptr : section.c_str();
  }
};

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

void parse(const std::string &text, Query &q, std::vector<Entry> &entries) {
  std::vector<std::string> lines = split(text, '\n');
  std::vector<std::string> f = split(lines[0], '\v');
  size_t given = f.size();
  f.resize(std::max<size_t>(given, 9));
  // The library takes C strings: a query ends at its first NUL.
  for (std::string &field : f) field.resize(strlen(field.c_str()));
  q = {f[0], f[1], f[2], f[3], {}};
  for (size_t i = 4; i < std::min<size_t>(given, 9); ++i)
    q.record.push_back(f[i]);
  for (size_t i = 1; i < lines.size() && entries.size() < kMaxLines; ++i) {
    const std::string &l = lines[i];
    size_t at = l.find_first_of("\v\f");
    Entry e;
    e.key = l.substr(0, at);
    if (at != std::string::npos) {
      e.content = l.substr(at + 1);
      e.with_nul = l[at] == '\v';
    }
    entries.push_back(e);
  }
}

datum bytes(std::string &s, bool with_nul) {
  return {s.data(), static_cast<int>(s.size() + (with_nul ? 1 : 0))};
}

void assemble(std::vector<Entry> &entries) {
  GDBM_FILE f =
      gdbm_open(db_path.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK, 0644, nullptr);
  if (!f) fail("cannot create " + db_path);
  for (Entry &e : entries) {
    datum c = bytes(e.content, e.with_nul);
    // An empty datum cannot be stored; such a line stores nothing.
    if (c.dsize == 0) continue;
    gdbm_store(f, bytes(e.key, true), c, GDBM_REPLACE);
  }
  gdbm_close(f);
}

std::string corrupt_report() { return "index cache " + db_path + " corrupt"; }

// Run a call that may end only with one of the reports in allowed, or with
// a report that starts with allowed_prefix when that is not empty.
template <typename F>
void call(const char *what, const std::vector<std::string> &allowed, F &&f,
          const std::string &allowed_prefix = "") {
  if (fuzzharness::run_trapped(f)) return;
  const char *report = fuzzharness::fatal_message();
  for (const std::string &a : allowed)
    if (a == report) return;
  if (!allowed_prefix.empty() &&
      !strncmp(report, allowed_prefix.c_str(), allowed_prefix.size()))
    return;
  if (allowed.empty()) fail(std::string(what) + " ended the process");
  fail(std::string(what) + " ended with an unexpected report");
}

void check_in_buffer(const mandata *r, const char *field, const char *what) {
  if (!field) fail(std::string("a returned record has a null ") + what);
  size_t size = __sanitizer_get_allocated_size(r->buffer);
  if (field < r->buffer || field >= r->buffer + size)
    fail(std::string("a returned record's ") + what +
         " does not point into its buffer");
}

// A returned record is complete: it owns its buffer and name, and its other
// strings point into the buffer.
void check_record(const mandata *r) {
  if (!r) fail("a result list holds a null record");
  if (!r->name) fail("a returned record has no name");
  if (!r->buffer || !__sanitizer_get_ownership(r->buffer))
    fail("a returned record does not own a buffer");
  check_in_buffer(r, r->ext, "ext");
  check_in_buffer(r, r->sec, "sec");
  check_in_buffer(r, r->pointer, "pointer");
  check_in_buffer(r, r->comp, "comp");
  check_in_buffer(r, r->filter, "filter");
  check_in_buffer(r, r->whatis, "whatis");
}

void check_name_result(const mandata *r, const std::string &name,
                       const char *section, bool exact, bool match_case,
                       bool filtered) {
  check_record(r);
  if (!filtered) return;
  if (match_case && name != r->name)
    fail("a case-sensitive lookup of " + name + " returned " + r->name);
  if (!section) return;
  if (exact ? strcmp(r->ext, section) != 0
            : strncmp(r->ext, section, strlen(section)) != 0)
    fail(std::string("a lookup in section ") + section +
         " returned extension " + r->ext);
}

void check_pattern_result(const mandata *r, const Query &q, bool match_case,
                          bool loose) {
  check_record(r);
  if (q.sec() && q.section != r->sec && q.section != r->ext)
    fail("a pattern lookup in section " + q.section + " returned section " +
         r->sec + ", extension " + r->ext);
  // A wildcard over names alone matches each returned name whole.
  if (!loose &&
      fnmatch(q.pattern.c_str(), r->name, match_case ? 0 : FNM_CASEFOLD) != 0)
    fail(std::string("a wildcard lookup returned the name ") + r->name +
         ", which does not match");
}

// Records of a multi-entry content come from the multi keys' contents, while
// the name and section filters look at the listed pairs; only a database
// without multi-entry contents lets the filters be checked on the records.
void lookup_names(man_gdbm_wrapper dbf, const Query &q,
                  const std::set<std::string> &names, bool single_only) {
  const std::vector<std::string> allowed = {corrupt_report()};
  for (const std::string &name : names) {
    for (const char *section : {static_cast<const char *>(nullptr), q.sec()}) {
      for (bool match_case : {false, true}) {
        call("dblookup_all", allowed, [&] {
          gl_list_t l = dblookup_all(dbf, name.c_str(), section, match_case);
          if (!l) fail("dblookup_all returned no list");
          for (size_t i = 0; i < gl_list_size(l); ++i)
            check_name_result(
                static_cast<const mandata *>(gl_list_get_at(l, i)), name,
                section, false, match_case, single_only);
          gl_list_free(l);
        });
        const char *exact_sec = section ? section : q.ext.c_str();
        call("dblookup_exact", allowed, [&] {
          mandata *r = dblookup_exact(dbf, name.c_str(), exact_sec, match_case);
          if (r)
            check_name_result(r, name, exact_sec, true, match_case,
                              single_only);
          free_mandata_struct(r);
        });
      }
    }
  }
}

void lookup_patterns(man_gdbm_wrapper dbf, const Query &q) {
  const std::vector<std::string> allowed = {
      corrupt_report(),
      "Database " + db_path + " corrupted; rebuild with vendrix --create"};
  // The C library's matchers take exponential time (fnmatch, per star) or
  // memory (regcomp, per nested repetition) on some patterns; that is theirs,
  // not what is tested here.
  size_t repetitions = 0;
  for (char c : q.pattern) repetitions += strchr("*+?{", c) != nullptr;
  if (repetitions > 3) return;
  for (bool regex : {false, true}) {
    // An invalid expression is reported by xregcomp, with the regex
    // library's own words after the expression.
    std::string regex_report =
        regex ? "fatal: regex `" + q.pattern + "': " : "";
    for (bool match_case : {false, true}) {
      bool descriptions = match_case != regex;
      call(
          "dblookup_pattern", allowed,
          [&] {
            gl_list_t l = dblookup_pattern(dbf, q.pattern.c_str(), q.sec(),
                                           match_case, regex, descriptions);
            if (!l) fail("dblookup_pattern returned no list");
            for (size_t i = 0; i < gl_list_size(l); ++i)
              check_pattern_result(
                  static_cast<const mandata *>(gl_list_get_at(l, i)), q,
                  match_case, regex || descriptions);
            gl_list_free(l);
          },
          regex_report);
    }
  }
}

void walk(man_gdbm_wrapper dbf) {
  call("the sorted key walk", {}, [&] {
    std::string previous;
    bool first = true;
    for (datum k = man_gdbm_firstkey(dbf); k.dptr;) {
      std::string key(k.dptr, strnlen(k.dptr, k.dsize));
      if (!first && key < previous) fail("the key walk is not sorted");
      first = false;
      previous = key;
      datum next = man_gdbm_nextkey(dbf, k);
      free(k.dptr);
      k = next;
    }
  });
}

void delete_entries(man_gdbm_wrapper dbf, const Query &q,
                    const std::vector<Entry> &entries) {
  std::vector<std::pair<std::string, std::string>> victims = {{q.name, q.ext}};
  for (const Entry &e : entries) {
    std::string key = e.key.c_str();
    size_t tab = key.find('\t');
    if (tab != std::string::npos)
      victims.emplace_back(key.substr(0, tab), key.substr(tab + 1));
  }
  for (const auto &victim : victims) {
    call("dbdelete", {corrupt_report()}, [&] {
      mandata info;
      memset(&info, 0, sizeof info);
      info.ext = victim.second.c_str();
      int r = dbdelete(dbf, victim.first.c_str(), &info);
      if (r != 0 && r != 1) fail("dbdelete returned " + std::to_string(r));
    });
  }
}

bool tab_or_newline(const char *s) { return s && strpbrk(s, "\t\n"); }

// What the content layout can hold: a name that is not empty and does not
// begin with "$", a kind that is not NUL, tab or newline, no tab or newline
// in any field but the description.
bool storable(const mandata &in, const std::string &name) {
  if (name.empty() || name[0] == '$' || in.id == '\0' || in.id == '\t' ||
      in.id == '\n')
    return false;
  for (const char *s :
       {name.c_str(), in.ext, in.sec, in.pointer, in.filter, in.comp})
    if (tab_or_newline(s)) return false;
  return true;
}

// A store of the query's name and extension over whatever the page key
// holds: it decodes the stored content first.
void store_entry(man_gdbm_wrapper dbf, const Query &q) {
  call("dbstore", {corrupt_report()}, [&] {
    mandata in;
    memset(&in, 0, sizeof in);
    in.ext = q.ext.c_str();
    in.sec = q.ext.empty() ? "1" : q.ext.c_str();
    in.id = 'A';
    in.whatis = q.pattern.c_str();
    int r = dbstore(dbf, &in, q.name.c_str());
    bool expected = storable(in, q.name) ? r == 0 || r == 1 : r == 2;
    if (!expected) fail("dbstore returned " + std::to_string(r));
    if (in.name) fail("dbstore left a name in the record");
  });
}

std::string text_or_dash(const char *s) { return s ? s : "-"; }

// The record read back equals the one stored, field by field.
void check_read_back(man_gdbm_wrapper dbf, const mandata &in,
                     const std::string &name) {
  mandata *r = dblookup_exact(dbf, name.c_str(), in.ext, true);
  if (!r) fail("an entry that dbstore accepted is not found: " + name);
  check_record(r);
  if (name != r->name || strcmp(in.ext, r->ext) || strcmp(in.sec, r->sec) ||
      in.id != r->id || in.mtime.tv_sec != r->mtime.tv_sec ||
      in.mtime.tv_nsec != r->mtime.tv_nsec ||
      text_or_dash(in.pointer) != r->pointer ||
      text_or_dash(in.filter) != r->filter ||
      text_or_dash(in.comp) != r->comp || strcmp(in.whatis, r->whatis))
    fail("an entry that dbstore accepted reads back otherwise: " + name);
  free_mandata_struct(r);
}

// The query's record into an empty index, under the page name and then
// under its spelling with the first byte's case flipped and the extension
// lengthened (a second entry of the page key, or a page of its own).
void store_record(const Query &q, uint64_t seed) {
  GDBM_FILE f =
      gdbm_open(fresh_path.c_str(), 0, GDBM_NEWDB | GDBM_NOLOCK, 0644, nullptr);
  if (!f) fail("cannot create " + fresh_path);
  gdbm_close(f);
  man_gdbm_wrapper dbf = nullptr;
  call("man_gdbm_open_wrapper", {},
       [&] { dbf = man_gdbm_open_wrapper(fresh_path.c_str(), GDBM_WRITER); });
  if (!dbf) fail("a fresh index does not open");

  std::string second = q.name;
  if (!second.empty()) second[0] ^= 0x20;
  second.resize(strlen(second.c_str()));  // a space flips to a NUL
  std::string second_ext = q.ext + "x";
  struct Store {
    const std::string &name;
    const char *ext;
  } stores[] = {{q.name, q.ext.c_str()}, {second, second_ext.c_str()}};
  std::vector<std::pair<mandata, std::string>> kept;
  for (const Store &st : stores) {
    mandata in;
    memset(&in, 0, sizeof in);
    in.ext = st.ext;
    in.sec = q.field(0) ? q.field(0) : "1";
    in.id = q.field(1) ? q.field(1)[0] : 'A';
    in.pointer = q.field(2);
    in.filter = q.field(3);
    in.comp = q.field(4);
    in.whatis = q.pattern.c_str();
    in.mtime.tv_sec = static_cast<time_t>(seed);
    in.mtime.tv_nsec = static_cast<long>(seed >> 17) - (1L << 40);
    bool want = storable(in, st.name);
    int r = -1;
    call("dbstore of a fuzzed record", {},
         [&] { r = dbstore(dbf, &in, st.name.c_str()); });
    if (want && r != 0)
      fail("dbstore refused a storable record: " + std::to_string(r));
    if (!want && r != 2)
      fail("dbstore took a record the layout cannot hold: " +
           std::to_string(r));
    if (r == 0) kept.emplace_back(in, st.name);
  }
  for (const auto &k : kept)
    call("dblookup_exact of a stored record", {},
         [&] { check_read_back(dbf, k.first, k.second); });
  call("man_gdbm_close", {}, [&] { man_gdbm_close(dbf); });
}

void stamp(man_gdbm_wrapper dbf, const std::vector<Entry> &entries) {
  bool stamped = false;
  for (const Entry &e : entries)
    stamped |= e.key == VER_KEY && (e.with_nul || !e.content.empty());
  std::string refused =
      "fatal: unable to insert version identifier into " + db_path;
  bool returned = fuzzharness::run_trapped([&] { dbver_wr(dbf); });
  if (returned == stamped)
    fail(stamped ? "dbver_wr overwrote a stamp" : "dbver_wr failed");
  if (!returned && refused != fuzzharness::fatal_message())
    fail("dbver_wr ended with an unexpected report");
  if (!stamped) {
    int v = -1;
    call("dbver_rd", {}, [&] { v = dbver_rd(dbf); });
    if (v != 0) fail("dbver_rd does not read back the stamp just written");
  }
}

// The indexes, with the writer lock file that each write handle leaves
// beside its index and the private copy of a write cut short.
void remove_dir() {
  for (const std::string &path : {db_path, fresh_path})
    for (const char *suffix : {"", ".lock", ".new"})
      unlink((path + suffix).c_str());
  rmdir(db_dir.c_str());
}

}  // namespace

void fuzzharness::target_init() {
  // GDBM syncs the file on every close: on a memory file system that costs
  // nothing.
  const char *tmp = getenv("TMPDIR");
  if (access("/dev/shm", W_OK) == 0) tmp = "/dev/shm";
  std::string templ =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/manutil-fuzz-XXXXXX";
  if (!mkdtemp(templ.data())) fail("cannot create a temporary directory");
  db_dir = templ;
  db_path = db_dir + "/index.db";
  fresh_path = db_dir + "/fresh.db";
  atexit(remove_dir);
  // Make the process-wide state (the key cache map, the cleanup stack) once,
  // so that what each input leaves behind can be told from a leak.
  std::vector<Entry> none;
  assemble(none);
  man_gdbm_wrapper dbf = man_gdbm_open_wrapper(db_path.c_str(), GDBM_READER);
  if (!dbf) fail("cannot open an empty index");
  datum k = man_gdbm_firstkey(dbf);
  free(k.dptr);
  man_gdbm_close(dbf);
}

void fuzzharness::target_run(const uint8_t *data, size_t size) {
  Query q;
  std::vector<Entry> entries;
  parse(std::string(reinterpret_cast<const char *>(data), size), q, entries);
  assemble(entries);

  man_gdbm_wrapper dbf = nullptr;
  call("man_gdbm_open_wrapper", {},
       [&] { dbf = man_gdbm_open_wrapper(db_path.c_str(), GDBM_WRITER); });
  if (!dbf) fail("a file that GDBM wrote does not open");

  std::set<std::string> names = {q.name};
  for (const Entry &e : entries) {
    if (names.size() >= kMaxNames) break;
    std::string key = e.key.c_str();
    names.insert(key.substr(0, key.find('\t')));
  }
  bool single_only = true;
  for (const Entry &e : entries) single_only &= e.content[0] != '\t';
  lookup_names(dbf, q, names, single_only);
  lookup_patterns(dbf, q);
  walk(dbf);
  stamp(dbf, entries);
  store_entry(dbf, q);
  delete_entries(dbf, q, entries);
  walk(dbf);
  // The store may have moved fuzzed contents to multi keys.
  lookup_names(dbf, q, names, false);
  call("man_gdbm_close", {}, [&] { man_gdbm_close(dbf); });

  uint64_t seed = 1469598103934665603ULL;
  for (size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211ULL;
  store_record(q, seed);
}
