// SPDX-License-Identifier: GPL-3.0-or-later
// A seeded random sequence of stores and deletes, applied both to an index
// and to a small in-memory model of the storing rules; after every step the
// lookups and the file's raw contents must agree with the model.
#include <config.h>
#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gdbm_seam.h"
#include "index_testutil.h"

using index_test::content_of;
using index_test::Entry;
using index_test::RawDb;
using index_test::Record;
using index_test::record_of;
using index_test::records_of;
using index_test::z;

namespace {

std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return out;
}

bool later(const Entry& a, const Entry& b) {
  return a.seconds != b.seconds ? a.seconds > b.seconds
                                : a.nanoseconds > b.nanoseconds;
}

std::string dash(const std::string& s) { return s.empty() ? "-" : s; }

// What the rules say when new_e meets old_e of the same name and extension:
// (replace?, result).  Written from the rules' summary, not from the code:
// a lower kind replaces a higher one; a higher kind never replaces a lower
// one, except that between A and B the later time wins; between equal
// kinds the later time wins; an equal kind that is not later is kept, with
// result 1 when its compression extension differs.
std::pair<bool, int> rule(const Entry& old_e, const Entry& new_e) {
  unsigned char o = static_cast<unsigned char>(old_e.id);
  unsigned char n = static_cast<unsigned char>(new_e.id);
  bool ab = (o == 'A' && n == 'B') || (o == 'B' && n == 'A');
  if (n < o) return {true, 0};
  if (n > o) return {ab && later(new_e, old_e), 0};
  if (later(new_e, old_e)) return {true, 0};
  return {false, dash(new_e.comp) == dash(old_e.comp) ? 0 : 1};
}

struct ModelEntry {
  std::string name;
  Entry e;
};

struct Page {
  bool multi = false;
  std::vector<ModelEntry> entries;  // exactly one unless multi
};

class Model {
 public:
  int store(const std::string& name, const Entry& e) {
    std::string key = lower(name);
    auto it = pages_.find(key);
    if (it == pages_.end()) {
      pages_[key] = Page{false, {{name, e}}};
      return 0;
    }
    Page& p = it->second;
    for (ModelEntry& m : p.entries) {
      if (m.name == name && m.e.ext == e.ext) {
        auto [replace, result] = rule(m.e, e);
        if (replace) m.e = e;
        return result;
      }
    }
    p.multi = true;
    p.entries.push_back({name, e});
    return 0;
  }

  int remove(const std::string& name, const std::string& ext) {
    auto it = pages_.find(lower(name));
    if (it == pages_.end()) return 1;
    Page& p = it->second;
    if (!p.multi) {
      pages_.erase(it);
      return 0;
    }
    auto found = std::find_if(
        p.entries.begin(), p.entries.end(),
        [&](const ModelEntry& m) { return m.name == name && m.e.ext == ext; });
    if (found == p.entries.end()) return 1;
    p.entries.erase(found);
    if (p.entries.empty()) pages_.erase(it);
    return 0;
  }

  std::vector<Record> lookup(const std::string& page, const char* section,
                             bool match_case, bool exact_section) const {
    std::vector<Record> out;
    auto it = pages_.find(lower(page));
    if (it == pages_.end()) return out;
    for (const ModelEntry& m : it->second.entries) {
      // A single entry stored without its name answers as asked for.
      std::string name =
          !it->second.multi && m.name == it->first ? page : m.name;
      // Case-sensitively, its stored spelling (its key) must be asked for.
      if (match_case && m.name != page) continue;
      if (section &&
          (exact_section ? m.e.ext != section
                         : m.e.ext.compare(0, strlen(section), section) != 0))
        continue;
      out.push_back(record_of(name, m.e));
    }
    return out;
  }

  // Every entry, in the order of the keys it lies under.
  std::vector<Record> walk() const {
    std::vector<std::pair<std::string, Record>> keyed;
    for (const auto& [key, p] : pages_)
      for (const ModelEntry& m : p.entries)
        keyed.emplace_back(p.multi ? m.name + "\t" + m.e.ext : key,
                           record_of(m.name, m.e));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      return strcmp(a.first.c_str(), b.first.c_str()) < 0;
    });
    std::vector<Record> out;
    for (auto& k : keyed) out.push_back(k.second);
    return out;
  }

  // What the file must hold, byte for byte.
  RawDb raw() const {
    RawDb out;
    for (const auto& [key, p] : pages_) {
      if (!p.multi) {
        const ModelEntry& m = p.entries[0];
        out[z(key)] = content_of(m.name == key ? "-" : m.name, m.e);
        continue;
      }
      std::string listing;
      for (const ModelEntry& m : p.entries) {
        listing += "\t" + m.name + "\t" + m.e.ext;
        out[z(m.name + "\t" + m.e.ext)] = content_of("-", m.e);
      }
      out[z(key)] = z(listing);
    }
    return out;
  }

 private:
  std::map<std::string, Page> pages_;
};

const char* const kNames[] = {"foo", "Foo", "FOO", "bar",
                              "Bar", "ls",  "LS",  "x.y"};
const char* const kExts[] = {"1", "1p", "3", "3pm", "8"};
const char* const kSections[] = {"1", "3", "8", "1p", "3pm", "9"};
const char kIds[] = {'A', 'B', 'C', 'D', 'E'};
const char* const kComps[] = {"", "gz", "bz2"};

template <typename T, size_t N>
const T& pick(std::mt19937& rng, const T (&items)[N]) {
  return items[rng() % N];
}

Entry random_entry(std::mt19937& rng) {
  Entry e;
  e.ext = pick(rng, kExts);
  e.sec = e.ext.substr(0, 1);
  e.id = pick(rng, kIds);
  e.seconds = 100 + static_cast<long>(rng() % 3);
  e.nanoseconds = static_cast<long>(rng() % 2);
  e.comp = pick(rng, kComps);
  e.pointer = rng() % 4 == 0 ? "other.1" : "";
  e.whatis = rng() % 3 == 0 ? "" : "text " + std::to_string(rng() % 1000);
  if (rng() % 5 == 0) e.whatis += "\twith a tab";
  return e;
}

void run_model(unsigned seed, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  index_test::TempIndex idx;
  man_gdbm_wrapper db = idx.db();
  Model model;
  for (int step = 0; step < steps; ++step) {
    std::string name = pick(rng, kNames);
    std::string what;
    if (rng() % 10 < 7) {
      Entry e = random_entry(rng);
      what = "store " + name + " " + index_test::describe(record_of(name, e));
      int want = model.store(name, e);
      ASSERT_EQ(index_test::store(db, name, e), want)
          << "step " << step << ": " << what;
    } else {
      std::string ext = pick(rng, kExts);
      what = "delete " + name + "(" + ext + ")";
      mandata info = {};
      info.ext = ext.c_str();
      int want = model.remove(name, ext);
      ASSERT_EQ(dbdelete(db, name.c_str(), &info), want)
          << "step " << step << ": " << what;
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);

    ASSERT_EQ(index_test::raw_dump(idx.file()), model.raw());
    for (const char* page : kNames) {
      const char* section = rng() % 2 ? pick(rng, kSections) : nullptr;
      for (bool cs : {false, true}) {
        SCOPED_TRACE(std::string(page) + " " + (section ? section : "-") +
                     (cs ? " cs" : ""));
        ASSERT_EQ(records_of(dblookup_all(db, page, nullptr, cs)),
                  model.lookup(page, nullptr, cs, false));
        ASSERT_EQ(records_of(dblookup_all(db, page, section, cs)),
                  model.lookup(page, section, cs, false));
        std::vector<Record> first = model.lookup(page, section, cs, true);
        mandata* got = dblookup_exact(db, page, section, cs);
        ASSERT_EQ(got != nullptr, !first.empty());
        if (got) {
          ASSERT_EQ(record_of(got), first[0]);
        }
        free_mandata_struct(got);
      }
    }
    ASSERT_EQ(
        records_of(dblookup_pattern(db, "*", nullptr, false, false, false)),
        model.walk());
  }
}

TEST(store, random_stores_and_deletes_agree_with_the_rules) {
  for (unsigned seed : {1u, 2u, 3u, 20261219u}) {
    run_model(seed, 3000);
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
