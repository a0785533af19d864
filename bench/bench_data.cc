// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <ctype.h>
#include <dirent.h>
#include <error.h>
#include <manutil/cleanup.h>
#include <manutil/misc.h>
#include <manutil/tempdir.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <unordered_map>

#include "bench/bench_data.h"
#include "examples/pagetree.h"

namespace bench {
namespace {

// Makes or reads the entries the benchmarks store, and writes them to index files through dbstore.
// Synthetic entries all draw from one generator, so adding, removing or reordering a draw changes
// everything generated after it. Real entries come from a page tree walk and end up in the same
// Entry form, so either kind can go to build_index, which passes each one through store and
// to_mandata. The index files are meant for the directory that work_dir creates on first use.
// Failing to create that directory or to open an index ends the process, while unreadable trees
// and directories just yield less data.
constexpr const char* kWords[] = {
    "file",          "files",       "directory",  "list",
    "compress",      "decompress",  "archive",    "print",
    "format",        "data",        "system",     "call",
    "library",       "function",    "network",    "interface",
    "device",        "control",     "manage",     "display",
    "configuration", "daemon",      "service",    "user",
    "group",         "process",     "signal",     "memory",
    "buffer",        "string",      "convert",    "between",
    "and",           "of",          "the",        "a",
    "for",           "to",          "from",       "with",
    "search",        "pattern",     "expression", "regular",
    "text",          "stream",      "editor",     "terminal",
    "window",        "font",        "package",    "install",
    "remove",        "query",       "database",   "index",
    "manual",        "page",        "pages",      "tool",
    "utility",       "command",     "shell",      "script",
    "module",        "perl",        "python",     "object",
    "class",         "method",      "socket",     "address",
    "protocol",      "packet",      "filter",     "time",
    "date",          "clock",       "timer",      "calendar",
    "key",           "certificate", "encrypt",    "decrypt",
    "sign",          "verify",      "hash",       "digest",
    "random",        "number",      "read",       "write",
    "open",          "close",       "create",     "delete",
    "copy",          "move",        "link",       "mount",
};

// Repeats act as weights: "1" fills 4 of the 14 places and "3" fills 2, so a uniform pick favours
// them.
constexpr const char* kExts[] = {"1", "1",   "1",    "1", "3", "3",     "8",
                                 "5", "3pm", "1ssl", "7", "2", "3type", "6"};

// Names made of syllables, like real page names, with the number appended
// so that each is unique.
std::string make_name(std::mt19937_64& rng, std::size_t n) {
  static constexpr char kConsonants[] = "bcdfghklmnprstvz";
  static constexpr char kVowels[] = "aeiou";
  std::string s;
  int syllables = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < syllables; ++i) {
    // The - 1 leaves out the terminating NUL, which would otherwise be drawn now and then and end
    // up inside the name.
    s += kConsonants[rng() % (sizeof kConsonants - 1)];
    s += kVowels[rng() % (sizeof kVowels - 1)];
  }
  if (rng() % 4 == 0) s += rng() % 2 ? "-config" : "_r";
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string num;
  // Base 36 with the lowest digit first: 35 gives "z", 36 gives "01" and 37 gives "11". Testing n
  // after the body makes 0 give "0" rather than nothing.
  do {
    num += kDigits[n % 36];
    n /= 36;
  } while (n);
  return s + num;
}

Entry make_entry(std::mt19937_64& rng, std::string name, std::string ext) {
  Entry e;
  e.name = std::move(name);
  e.ext = std::move(ext);
  // The section is the first character of the extension, so "3pm" and "3type" both fall in "3".
  e.sec = e.ext.substr(0, 1);
  // About one entry in ten has no compression suffix; to_mandata turns that empty string into a
  // null pointer.
  e.comp = rng() % 10 == 0 ? "" : "gz";
  if (rng() % 10 == 0) {
    e.id = 'B';
    e.pointer = make_name(rng, rng() % 100000);
  }
  int words = 3 + static_cast<int>(rng() % 6);
  for (int i = 0; i < words; ++i) {
    if (i) e.whatis += ' ';
    e.whatis += kWords[rng() % (sizeof kWords / sizeof *kWords)];
  }
  // Seconds run from 1500000000 to 1799999999, and nanoseconds stay below one full second.
  e.mtime.tv_sec = 1500000000 + static_cast<time_t>(rng() % 300000000);
  e.mtime.tv_nsec = static_cast<long>(rng() % 1000000000);
  return e;
}

// Folds case so that spellings such as "Bash" and "bash" count as one key. The cast to unsigned
// char matters because tolower is undefined for negative char values other than EOF.
std::string lower(const std::string& s) {
  std::string k = s;
  for (char& c : k)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return k;
}

}  // namespace

// Copies no text: e must outlive the record and stay unchanged while it is in use. An empty
// pointer or comp becomes null, whereas ext, sec and whatis stay non-null even when empty.
mandata to_mandata(const Entry& e) {
  mandata m = {};
  m.ext = e.ext.c_str();
  m.sec = e.sec.c_str();
  m.id = e.id;
  m.pointer = e.pointer.empty() ? nullptr : e.pointer.c_str();
  m.comp = e.comp.empty() ? nullptr : e.comp.c_str();
  m.whatis = e.whatis.c_str();
  m.mtime = e.mtime;
  return m;
}

std::vector<Entry> synthetic_entries(std::size_t n) {
  // The seed includes n, so a smaller set is not a prefix of a larger one.
  std::mt19937_64 rng(20240601u + n);
  std::vector<Entry> out;
  out.reserve(n + 1);
  std::size_t serial = 0;
  while (out.size() < n) {
    // Of every ten entries, two share one page key.
    std::size_t slot = out.size() % 10;
    std::string ext = kExts[rng() % (sizeof kExts / sizeof *kExts)];
    std::string name = make_name(rng, serial++);
    // A pair starts only when two places are left. With n = 10, entries 0 to 7 are single and 8
    // and 9 form the pair; with n = 9, entry 8 stays single, so the loop ends at exactly n.
    if (slot == 8 && out.size() + 1 < n) {
      Entry first = make_entry(rng, name, ext);
      Entry second;
      if (rng() % 2) {
        // The same page in another section.
        second = make_entry(rng, name, ext == "1" ? "8" : "1");
      } else {
        // Another spelling of the name in the same section.
        std::string other = name;
        // make_name begins with a lowercase consonant, so this always changes the spelling, and
        // other is never empty here.
        other[0] =
            static_cast<char>(toupper(static_cast<unsigned char>(other[0])));
        second = make_entry(rng, other, ext);
      }
      out.push_back(std::move(first));
      out.push_back(std::move(second));
    } else {
      out.push_back(make_entry(rng, name, ext));
    }
  }
  out.resize(n);
  // Pairs are pushed side by side; shuffling scatters them, so entries with one key are not simply
  // stored back to back.
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

std::vector<Entry> tree_entries(const std::string& tree) {
  std::vector<Entry> out;
  pagetree::Hierarchy hierarchy;
  std::string err;
  // A failure gives the caller an empty list; the text in err is dropped.
  if (!pagetree::open_hierarchy(tree, "", &hierarchy, &err)) return out;
  pagetree::WalkReport report;
  pagetree::walk(
      hierarchy, 0,
      [&](pagetree::Page&& p) {
        Entry e;
        e.name = std::move(p.parts.name);
        e.ext = std::move(p.parts.ext);
        e.sec = std::move(p.section);
        e.comp = std::move(p.parts.comp);
        e.pointer = std::move(p.pointer);
        e.whatis = std::move(p.whatis);
        e.id = p.kind;
        e.mtime = p.mtime;
        // Appends without a lock, so this relies on walk not running the callback in two threads
        // at once.
        out.push_back(std::move(e));
      },
      &report);
  return out;
}

// Counts entries, not keys: three entries under one key beside two single ones give 3 / 5 = 0.6.
double shared_key_share(const std::vector<Entry>& entries) {
  std::unordered_map<std::string, std::size_t> per_key;
  for (const Entry& e : entries) ++per_key[lower(e.name)];
  std::size_t shared = 0;
  for (const auto& [k, n] : per_key) {
    if (n > 1) shared += n;
  }
  return entries.empty() ? 0 : static_cast<double>(shared) / entries.size();
}

const std::string& work_dir() {
  // A function-local static is initialised once, even with concurrent first callers, so every call
  // returns the same directory.
  static const std::string dir = [] {
    char* d = create_tempdir("manidx-bench-");
    if (d == nullptr) error(1, errno, "cannot create a temporary directory");
    // Cleanups run last in, first out: free is pushed first so that the removal, pushed after it,
    // still has a valid path in d.
    push_cleanup(free, d, 0);
    push_cleanup([](void* p) { remove_directory(static_cast<char*>(p), 1); },
                 d, 1);
    return std::string(d);
  }();
  return dir;
}

void store(man_gdbm_wrapper db, const Entry& e) {
  mandata m = to_mandata(e);
  dbstore(db, &m, e.name.c_str());
}

void build_index(const std::string& path, const std::vector<Entry>& entries) {
  // GDBM_NEWDB discards any index already at path.
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
  if (db == nullptr) error(1, errno, "cannot create %s", path.c_str());
  dbver_wr(db);
  for (const Entry& e : entries) store(db, e);
  man_gdbm_close(db);
}

// Never returns null; the caller closes the handle with man_gdbm_close.
man_gdbm_wrapper open_reader(const std::string& path) {
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_READER);
  if (db == nullptr) error(1, errno, "cannot open %s", path.c_str());
  return db;
}

std::vector<Directory> tree_directories(const std::string& tree) {
  std::vector<Directory> out;
  std::vector<std::string> hierarchies = {""};
  for (const std::string& l : pagetree::languages(tree))
    hierarchies.push_back(l);
  for (const std::string& h : hierarchies) {
    std::vector<pagetree::Section> sections;
    std::string err;
    // A hierarchy whose sections cannot be listed is skipped, and the others are still collected.
    if (!pagetree::section_dirs(tree, h, &sections, &err)) continue;
    for (const pagetree::Section& s : sections) {
      Directory d{s.dir, {}};
      DIR* dir = opendir(s.dir.c_str());
      if (dir == nullptr) continue;
      while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
          // Copies the name into a string, since the next readdir may overwrite the dirent. Names
          // keep the order readdir gives, unsorted.
          d.names.push_back(e->d_name);
        }
      }
      closedir(dir);
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace bench
