// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <ctype.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <manutil/wordmatch.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "bench/raw_gdbm.h"

namespace raw {
namespace {

// Runs man-page index operations straight on GDBM, plus a per-file extent query, as a yardstick
// for timings. An entry is ten tab-separated fields under its lowercased name while that name has
// one entry. When a second one arrives, both move to keys of the form name, tab, extension, and
// the lowercased name then holds a listing that starts with a tab. store_all builds this layout;
// lookup follows it from name to listing to entries, while pattern and the walks go through the
// keys in GDBM's own order.
constexpr int kFields = 9;  // tab-separated fields before the description

// The size counts the terminating NUL, so fetched data can be read with strchr and strcmp. The
// datum borrows the string's buffer and is valid only until s changes.
datum as_datum(const std::string& s) {
  return datum{const_cast<char*>(s.c_str()), static_cast<int>(s.size() + 1)};
}

void lower_into(std::string& out, const std::string& name) {
  out.assign(name);
  for (char& c : out)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

void append_number(std::string& out, long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The single-entry content of e with name field name.
void encode(std::string& out, const char* name, const bench::Entry& e) {
  out.clear();
  out += name;
  out += '\t';
  out += e.ext;
  out += '\t';
  out += e.sec;
  out += '\t';
  append_number(out, static_cast<long>(e.mtime.tv_sec));
  out += '\t';
  append_number(out, e.mtime.tv_nsec);
  out += '\t';
  out += e.id;
  out += '\t';
  out += e.pointer.empty() ? "-" : e.pointer;
  // Field 7 is always written as "-"; like the "-" for an empty pointer or comp, it keeps the
  // field count fixed for split.
  out += "\t-\t";
  out += e.comp.empty() ? "-" : e.comp;
  out += '\t';
  out += e.whatis;
}

// Cut a single-entry content in place; false when it has too few fields.
bool split(char* content, char* field[kFields + 1]) {
  char* p = content;
  for (int i = 0; i < kFields; ++i) {
    field[i] = p;
    p = strchr(p, '\t');
    if (p == nullptr) return false;
    *p++ = '\0';
  }
  // The description is whatever follows the ninth tab, so tabs inside it survive.
  field[kFields] = p;
  return true;
}

// Strictly later: with equal times the stored entry counts as current.
bool later(long s1, long ns1, const struct timespec& t) {
  return s1 < t.tv_sec || (s1 == t.tv_sec && ns1 < t.tv_nsec);
}

// The replacement rule between the new entry e and the stored fields old,
// storing content under key when e wins.
void replace_if_needed(GDBM_FILE f, datum key, const bench::Entry& e,
                       char* old[kFields + 1], const std::string& content) {
  unsigned char n = static_cast<unsigned char>(e.id);
  unsigned char o = static_cast<unsigned char>(old[5][0]);
  bool links = (n == 'A' && o == 'B') || (n == 'B' && o == 'A');
  // A lower id byte wins whatever the times, and an equal one only when newer. A and B are the
  // exception: a newer B also replaces an A, while a C never does.
  if ((n <= o || links) && later(atol(old[3]), atol(old[4]), e.mtime)) {
    gdbm_store(f, key, as_datum(content), GDBM_REPLACE);
  } else if (n < o) {
    gdbm_store(f, key, as_datum(content), GDBM_REPLACE);
  }
}

// Shared by all entries of one store_all call so that the strings keep their capacity. In
// store_one, page_key points into key, which must stay unchanged until the last store.
struct Buffers {
  std::string key, multi, content, other, listing;
};

void store_one(GDBM_FILE f, const bench::Entry& e, Buffers& b) {
  lower_into(b.key, e.name);
  datum page_key = as_datum(b.key);
  datum old = gdbm_fetch(f, page_key);
  if (old.dptr == nullptr) {
    // "-" means that the name equals the key. "Foo" goes under "foo" with "Foo" in the name field,
    // so its case is not lost.
    encode(b.content, e.name == b.key ? "-" : e.name.c_str(), e);
    gdbm_store(f, page_key, as_datum(b.content), GDBM_REPLACE);
    return;
  }
  if (old.dptr[0] == '\t') {
    b.multi = e.name + '\t' + e.ext;
    encode(b.content, "-", e);
    datum multi_key = as_datum(b.multi);
    // GDBM_INSERT doubles as the membership test: it refuses an existing key, so the listing grows
    // only for a new name and extension. A refused entry goes through the replacement rule
    // instead.
    if (gdbm_store(f, multi_key, as_datum(b.content), GDBM_INSERT) == 0) {
      b.listing.assign(old.dptr);
      b.listing += '\t';
      b.listing += e.name;
      b.listing += '\t';
      b.listing += e.ext;
      gdbm_store(f, page_key, as_datum(b.listing), GDBM_REPLACE);
    } else {
      datum there = gdbm_fetch(f, multi_key);
      char* field[kFields + 1];
      if (there.dptr && split(there.dptr, field)) {
        replace_if_needed(f, multi_key, e, field, b.content);
      }
      free(there.dptr);
    }
    free(old.dptr);
    return;
  }
  // The old entry's content after its name field is kept byte for byte
  // when it moves to its multi key.
  char* rest = strchr(old.dptr, '\t');
  // Copied before split overwrites the tabs with NULs.
  std::string old_tail = rest ? rest : "";
  char* field[kFields + 1];
  // A stored content with too few fields stays as it is, and e is not stored.
  if (!split(old.dptr, field)) {
    free(old.dptr);
    return;
  }
  const char* old_name = strcmp(field[0], "-") == 0 ? b.key.c_str() : field[0];
  // The same name and extension is the same entry, so it stays a single one and no listing is
  // made.
  if (e.name == old_name && e.ext == field[1]) {
    encode(b.content, e.name == b.key ? "-" : e.name.c_str(), e);
    replace_if_needed(f, page_key, e, field, b.content);
    free(old.dptr);
    return;
  }
  // From one entry to two: if "foo" holds extension 1 and Foo with extension 3 arrives, the
  // contents go under "foo\t1" and "Foo\t3", and "foo" becomes "\tfoo\t1\tFoo\t3".
  b.other.assign(old_name);
  b.other += '\t';
  b.other += field[1];
  b.listing = "-" + old_tail;
  gdbm_store(f, as_datum(b.other), as_datum(b.listing), GDBM_REPLACE);
  b.multi = e.name + '\t' + e.ext;
  encode(b.content, "-", e);
  gdbm_store(f, as_datum(b.multi), as_datum(b.content), GDBM_REPLACE);
  b.listing = '\t' + b.other + '\t' + e.name + '\t' + e.ext;
  gdbm_store(f, page_key, as_datum(b.listing), GDBM_REPLACE);
  free(old.dptr);
}

// Fetch and split one entry's content; true when it was there.
bool fetch_entry(GDBM_FILE f, datum key) {
  datum c = gdbm_fetch(f, key);
  if (c.dptr == nullptr) return false;
  char* field[kFields + 1];
  bool ok = split(c.dptr, field);
  free(c.dptr);
  return ok;
}

}  // namespace

void store_all(GDBM_FILE f, const std::vector<bench::Entry>& entries) {
  Buffers b;
  for (const bench::Entry& e : entries) store_one(f, e, b);
}

std::size_t lookup(GDBM_FILE f, const std::vector<bench::Entry>& entries,
                   bool exact) {
  std::size_t found = 0;
  std::string key, multi;
  for (const bench::Entry& e : entries) {
    lower_into(key, e.name);
    datum c = gdbm_fetch(f, as_datum(key));
    if (c.dptr == nullptr) continue;
    if (c.dptr[0] != '\t') {
      char* field[kFields + 1];
      if (split(c.dptr, field) && (!exact || e.ext == field[1])) ++found;
      free(c.dptr);
      continue;
    }
    std::size_t here = 0;
    char* p = c.dptr + 1;
    for (;;) {
      char* name = p;
      char* tab = strchr(p, '\t');
      if (tab == nullptr) break;
      char* ext = tab + 1;
      char* end = strchr(ext, '\t');
      // The last extension in a listing has no tab after it and runs to the NUL.
      std::size_t ext_len =
          end ? static_cast<std::size_t>(end - ext) : strlen(ext);
      bool wanted = !exact || (e.ext.size() == ext_len &&
                               memcmp(e.ext.data(), ext, ext_len) == 0);
      if (wanted) {
        // The listing's bytes from name to the end of ext are already the multi key, tab included.
        multi.assign(name, static_cast<std::size_t>(ext + ext_len - name));
        if (fetch_entry(f, as_datum(multi))) ++here;
      }
      if (end == nullptr) break;
      p = end + 1;
    }
    // With exact a name adds at most one, however many listed entries match; otherwise each entry
    // fetched adds one.
    found += exact ? (here > 0) : here;
    free(c.dptr);
  }
  return found;
}

std::size_t pattern(GDBM_FILE f, const char* pat, Match how) {
  regex_t re;
  bool regex = how == Match::regex;
  if (regex) regcomp(&re, pat, REG_EXTENDED | REG_NOSUB | REG_ICASE);
  struct Hit {
    char* key;
    char* content;
  };
  std::vector<Hit> hits;
  datum key = gdbm_firstkey(f);
  while (key.dptr) {
    datum c = gdbm_fetch(f, key);
    bool keep = false;
    // Listings are skipped because their entries turn up under their own multi keys. Keys starting
    // with '$' are not treated as entries.
    if (c.dptr && key.dptr[0] != '$' && c.dptr[0] != '\t') {
      char* field[kFields + 1];
      if (split(c.dptr, field)) {
        char* tab = strrchr(key.dptr, '\t');
        // Cuts "foo\t1" to "foo", the name to match when the name field is "-".
        if (tab) *tab = '\0';
        const char* name = strcmp(field[0], "-") == 0 ? key.dptr : field[0];
        keep = regex ? regexec(&re, name, 0, nullptr, 0) == 0
                     : fnmatch(pat, name, FNM_CASEFOLD) == 0;
        if (!keep && how == Match::descriptions) {
          keep = word_fnmatch(pat, field[kFields]);
        }
        // The key must be whole again before gdbm_nextkey, which finds its place by the key's
        // bytes, and for the sort.
        if (tab) *tab = '\t';
      }
    }
    datum next = gdbm_nextkey(f, key);
    if (keep) {
      // The hit takes over both buffers; they are freed after the sort.
      hits.push_back({key.dptr, c.dptr});
    } else {
      free(key.dptr);
      free(c.dptr);
    }
    key = next;
  }
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return strcmp(a.key, b.key) < 0;
  });
  std::size_t n = hits.size();
  for (Hit& h : hits) {
    free(h.key);
    free(h.content);
  }
  if (regex) regfree(&re);
  return n;
}

namespace {

// GDBM's own walk over every key, with Fetch fetching (and releasing) each
// key's content on the way; the number of keys.  Both floors are this one
// walk, so that they differ by the fetches alone.
template <bool Fetch>
std::size_t walk(GDBM_FILE f) {
  std::size_t n = 0;
  datum key = gdbm_firstkey(f);
  while (key.dptr) {
    if constexpr (Fetch) {
      datum c = gdbm_fetch(f, key);
      free(c.dptr);
    }
    // The next key is found from the current one, so that one is freed only afterwards.
    datum next = gdbm_nextkey(f, key);
    free(key.dptr);
    key = next;
    ++n;
  }
  return n;
}

}  // namespace

std::size_t walk_fetch(GDBM_FILE f) { return walk<true>(f); }

std::size_t walk_keys(GDBM_FILE f) { return walk<false>(f); }

std::vector<datum> sorted_keys(GDBM_FILE f) {
  std::vector<datum> keys;
  datum key = gdbm_firstkey(f);
  while (key.dptr) {
    datum next = gdbm_nextkey(f, key);
    // Ownership of each dptr passes to the caller, who must free it.
    keys.push_back(key);
    key = next;
  }
  std::sort(keys.begin(), keys.end(), [](const datum& a, const datum& b) {
    return strcmp(a.dptr, b.dptr) < 0;
  });
  return keys;
}

std::size_t fiemap(const bench::Directory& dir) {
  // O_PATH is enough here, as the descriptor serves only fstatfs and openat.
  int dfd = open(dir.path.c_str(), O_PATH | O_DIRECTORY);
  if (dfd < 0) return 0;
  struct statfs fs;
  if (fstatfs(dfd, &fs) != 0) {
    close(dfd);
    return 0;
  }
  // The request header with room for one extent after it.
  alignas(struct fiemap) char
      req_buf[sizeof(struct fiemap) + sizeof(struct fiemap_extent)];
  auto* req = reinterpret_cast<struct fiemap*>(req_buf);
  std::size_t n = 0;
  for (const std::string& name : dir.names) {
    int fd = openat(dfd, name.c_str(), O_RDONLY);
    if (fd < 0) continue;
    // The ioctl writes its answer into the same buffer, so the request is built afresh for each
    // file.
    memset(req_buf, 0, sizeof req_buf);
    // The query covers one filesystem block from offset 0, the start left by the memset.
    req->fm_length = static_cast<__u64>(fs.f_bsize);
    req->fm_extent_count = 1;
    if (ioctl(fd, FS_IOC_FIEMAP, req) == 0) ++n;
    close(fd);
  }
  close(dfd);
  return n;
}

}  // namespace raw
