// SPDX-License-Identifier: GPL-3.0-or-later
// Benchmarks of the index library against the raw GDBM work that each of
// its operations needs, both run in the same process on the same data.
//
//   manidx_bench [--sizes=10000,100000,1000000] [--tree=/usr/share/man]
//                [Google Benchmark flags]
//   manidx_bench --callgrind=OP --side=lib|raw [--data=N|real]
//                                 [--tree=...]   (under valgrind)
//
// Every benchmark iteration runs one library pass and one raw pass over all
// entries (in alternating order) and reports CPU time per entry for both;
// "ratio" is the library's best pass over the raw one's best, "ratio_med"
// the same for the medians.  The reported time is the library pass's.
//
// The callgrind mode prepares the data uninstrumented, then runs one pass of
// OP (store, lookup_all, lookup_exact, pattern_wildcard, pattern_regex,
// pattern_descriptions, search_C, search_UTF8, sorted_walk, order_files)
// between
// CALLGRIND_START_INSTRUMENTATION and CALLGRIND_STOP_INSTRUMENTATION; run it
// with --instr-atstart=no.
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <benchmark/benchmark.h>
#include <error.h>
#include <gl_array_list.h>
#include <gl_xlist.h>
#include <locale.h>
#include <manidx/indexdb.h>
#include <manutil/fileorder.h>
#include <manutil/strcontainers.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "bench/raw_gdbm.h"

namespace {

using bench::Entry;

std::string g_tree = "/usr/share/man";

double cpu_now() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A data set: its entries and an index built from them by the library.
struct Dataset {
  std::string label;
  std::vector<Entry> entries;
  std::string index;  // built on first use
};

std::map<std::string, std::unique_ptr<Dataset>>& datasets() {
  static std::map<std::string, std::unique_ptr<Dataset>> sets;
  return sets;
}

Dataset& dataset(const std::string& label) {
  auto& slot = datasets()[label];
  if (!slot) {
    slot = std::make_unique<Dataset>();
    slot->label = label;
    slot->entries = label == "real"
                        ? bench::tree_entries(g_tree)
                        : bench::synthetic_entries(std::stoul(label));
    if (slot->entries.empty()) {
      error(1, 0, "no entries for data set %s", label.c_str());
    }
  }
  return *slot;
}

const std::string& indexed(Dataset& d) {
  if (d.index.empty()) {
    d.index = bench::work_dir() + "/" + d.label + ".db";
    bench::build_index(d.index, d.entries);
  }
  return d.index;
}

GDBM_FILE raw_open(const std::string& path, int flags) {
  GDBM_FILE f = gdbm_open(path.c_str(), 0, flags, 0644, nullptr);
  if (f == nullptr) {
    error(1, 0, "gdbm_open %s: %s", path.c_str(), gdbm_strerror(gdbm_errno));
  }
  return f;
}

// One side of an operation: prepare and finish run untimed around the
// measured run; count is what the run found, compared between the sides.
struct Side {
  std::function<void()> prepare, run, finish;
  std::size_t count = 0;
};

struct Op {
  std::size_t entries = 0;  // the unit of the per-entry figures
  Side lib, raw;
  // Set when the raw side is a floor that finds nothing, so that the two
  // counts are not compared.
  bool floor = false;
  // Set when the two sides must also leave the same index behind.
  std::function<bool()> same_result;
};

double measure(Side& s) {
  s.prepare();
  double t0 = cpu_now();
  s.run();
  double t = cpu_now() - t0;
  s.finish();
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Every key and content of a GDBM file, for the store's self-check.
std::map<std::string, std::string> contents(const std::string& path) {
  std::map<std::string, std::string> out;
  GDBM_FILE f = raw_open(path, GDBM_READER);
  datum k = gdbm_firstkey(f);
  while (k.dptr) {
    datum c = gdbm_fetch(f, k);
    out[std::string(k.dptr, k.dsize)] = std::string(c.dptr, c.dsize);
    free(c.dptr);
    datum n = gdbm_nextkey(f, k);
    free(k.dptr);
    k = n;
  }
  gdbm_close(f);
  return out;
}

struct PatternCase {
  const char* tag;
  const char* pattern;
  raw::Match how;
};
// Patterns that give the pattern lookup's literal prefilter nothing to hold
// on to (no two ordinary characters in a row), so that these rows measure
// the walk and the matcher alone: "[s]*", "[a]r" and "d[i]r[e]c[t]o[r]*"
// match what "s*", "ar" and "director*" match.
constexpr PatternCase kPatterns[] = {
    {"wildcard", "[s]*", raw::Match::wildcard},
    {"regex", "[a]r", raw::Match::regex},
    {"descriptions", "d[i]r[e]c[t]o[r]*", raw::Match::descriptions},
};

// The everyday search: a word looked for in names and descriptions, as a
// regular expression, case ignored, in the C locale and in a UTF-8 one,
// against the floor of every such search, GDBM's walk and fetch of every
// key.
struct SearchCase {
  const char* tag;
  const char* locale;
  const char* pattern;
  bool regex, descriptions;
  // The floor: GDBM's walk fetching every key, or (names only) the walk
  // of the keys alone.
  bool keys_only_floor;
};
// search_: the word printf; search_regex_: a regular expression whose
// literals are those of a concatenation; names_wildcard: a wildcard over
// names only, which the keys alone decide for most entries.
constexpr SearchCase kSearches[] = {
    {"C", "C", "printf", true, true, false},
    {"UTF8", "C.UTF-8", "printf", true, true, false},
    {"regex_C", "C", "direct.*entry", true, true, false},
    {"regex_UTF8", "C.UTF-8", "direct.*entry", true, true, false},
    {"names_C", "C", "ls*", false, false, true},
    {"names_UTF8", "C.UTF-8", "ls*", false, false, true},
};

const char* const kOps[] = {
    "store",         "lookup_all",           "lookup_exact", "pattern_wildcard",
    "pattern_regex", "pattern_descriptions", "search_C",     "search_UTF8",
    "search_regex_C", "search_regex_UTF8", "search_names_C",
    "search_names_UTF8", "sorted_walk"};

// Both sides reading the index at path: opened and closed untimed, so
// that each pass starts with GDBM's cache as cold as the other's.
void reading(Op& op, const std::string& path,
             std::function<std::size_t(man_gdbm_wrapper)> lib,
             std::function<std::size_t(GDBM_FILE)> raw) {
  auto db = std::make_shared<man_gdbm_wrapper>();
  auto f = std::make_shared<GDBM_FILE>();
  Side* ls = &op.lib;
  Side* rs = &op.raw;
  op.lib.prepare = [=] { *db = bench::open_reader(path); };
  op.lib.run = [=] { ls->count = lib(*db); };
  op.lib.finish = [=] { man_gdbm_close(*db); };
  op.raw.prepare = [=] { *f = raw_open(path, GDBM_READER); };
  op.raw.run = [=] { rs->count = raw(*f); };
  op.raw.finish = [=] { gdbm_close(*f); };
}

// The operation named name on data set d.  Op holds pointers into itself:
// it is made in place and never moved.
void make_op(Op& op, const std::string& name, Dataset& d) {
  const std::vector<Entry>* entries = &d.entries;
  op.entries = entries->size();
  if (name == "store") {
    std::string lp = bench::work_dir() + "/store-lib.db";
    std::string rp = bench::work_dir() + "/store-raw.db";
    auto db = std::make_shared<man_gdbm_wrapper>();
    auto f = std::make_shared<GDBM_FILE>();
    op.lib.prepare = [=] {
      unlink(lp.c_str());
      *db = man_gdbm_open_wrapper(lp.c_str(), GDBM_NEWDB);
    };
    op.lib.run = [=] {
      for (const Entry& e : *entries) {
        mandata m = bench::to_mandata(e);
        dbstore(*db, &m, e.name.c_str());
      }
    };
    op.lib.finish = [=] { man_gdbm_close(*db); };
    op.raw.prepare = [=] {
      unlink(rp.c_str());
      *f = raw_open(rp, GDBM_NEWDB);
    };
    op.raw.run = [=] { raw::store_all(*f, *entries); };
    op.raw.finish = [=] { gdbm_close(*f); };
    op.same_result = [=] { return contents(lp) == contents(rp); };
    return;
  }
  const std::string& path = indexed(d);
  if (name == "lookup_all" || name == "lookup_exact") {
    bool exact = name == "lookup_exact";
    reading(
        op, path,
        [=](man_gdbm_wrapper db) {
          std::size_t found = 0;
          for (const Entry& e : *entries) {
            if (exact) {
              mandata* m =
                  dblookup_exact(db, e.name.c_str(), e.ext.c_str(), false);
              found += m != nullptr;
              free_mandata_struct(m);
            } else {
              gl_list_t l = dblookup_all(db, e.name.c_str(), nullptr, false);
              found += gl_list_size(l);
              gl_list_free(l);
            }
          }
          return found;
        },
        [=](GDBM_FILE f) { return raw::lookup(f, *entries, exact); });
    return;
  }
  for (const PatternCase& p : kPatterns) {
    if (name != std::string("pattern_") + p.tag) continue;
    reading(
        op, path,
        [&p](man_gdbm_wrapper db) {
          gl_list_t l = dblookup_pattern(db, p.pattern, nullptr, false,
                                         p.how == raw::Match::regex,
                                         p.how == raw::Match::descriptions);
          std::size_t n = gl_list_size(l);
          gl_list_free(l);
          return n;
        },
        [&p](GDBM_FILE f) { return raw::pattern(f, p.pattern, p.how); });
    return;
  }
  for (const SearchCase& c : kSearches) {
    if (name != std::string("search_") + c.tag) continue;
    reading(
        op, path,
        [&c](man_gdbm_wrapper db) {
          gl_list_t l = dblookup_pattern(db, c.pattern, nullptr, false, c.regex,
                                         c.descriptions);
          std::size_t n = gl_list_size(l);
          gl_list_free(l);
          return n;
        },
        [&c](GDBM_FILE f) {
          return c.keys_only_floor ? raw::walk_keys(f) : raw::walk_fetch(f);
        });
    // The locale is set untimed, before either side opens its index.
    const char* locale = c.locale;
    for (Side* s : {&op.lib, &op.raw}) {
      auto prepare = s->prepare;
      auto finish = s->finish;
      s->prepare = [locale, prepare] {
        if (!setlocale(LC_ALL, locale))
          error(2, 0, "locale %s is not available", locale);
        prepare();
      };
      s->finish = [finish] {
        finish();
        setlocale(LC_ALL, "C");
      };
    }
    op.floor = true;
    return;
  }
  if (name == "sorted_walk") {
    // Only building the sorted keys is measured; the library's cache goes
    // with the handle at close, the raw side's keys in finish, both
    // untimed.
    auto keys = std::make_shared<std::vector<datum>>();
    reading(
        op, path,
        [](man_gdbm_wrapper db) {
          datum first = man_gdbm_firstkey(db);
          free(first.dptr);
          return std::size_t{0};
        },
        [keys](GDBM_FILE f) {
          *keys = raw::sorted_keys(f);
          return std::size_t{0};
        });
    auto close_raw = op.raw.finish;
    op.raw.finish = [keys, close_raw] {
      for (datum& k : *keys) free(k.dptr);
      keys->clear();
      close_raw();
    };
    return;
  }
  error(2, 0, "unknown operation %s", name.c_str());
}

// order_files on every section directory of the manual tree, beside a
// plain open, extent query and close per file.
void make_order_files(Op& op) {
  auto dirs = std::make_shared<std::vector<bench::Directory>>(
      bench::tree_directories(g_tree));
  for (const auto& d : *dirs) op.entries += d.names.size();
  auto lists = std::make_shared<std::vector<gl_list_t>>(dirs->size());
  op.lib.prepare = [=] {
    for (std::size_t i = 0; i < dirs->size(); ++i) {
      (*lists)[i] = new_string_list(&gl_array_list_implementation, true);
      for (const std::string& n : (*dirs)[i].names) {
        gl_list_add_last((*lists)[i], xstrdup(n.c_str()));
      }
    }
  };
  Side* ls = &op.lib;
  Side* rs = &op.raw;
  op.lib.run = [=] {
    ls->count = 0;
    for (std::size_t i = 0; i < dirs->size(); ++i) {
      order_files((*dirs)[i].path.c_str(), &(*lists)[i]);
      ls->count += gl_list_size((*lists)[i]);
    }
  };
  op.lib.finish = [=] {
    for (gl_list_t l : *lists) gl_list_free(l);
  };
  op.raw.prepare = [] {};
  op.raw.run = [=] {
    rs->count = 0;
    for (const auto& d : *dirs) rs->count += raw::fiemap(d);
  };
  op.raw.finish = [] {};
}

// Run both sides of op for every benchmark iteration, in alternating
// order, and report the figures per entry.
void compare(benchmark::State& state, Op& op) {
  std::vector<double> tl, tr;
  bool lib_first = false;
  for (auto _ : state) {
    double a, b;
    if (lib_first) {
      a = measure(op.lib);
      b = measure(op.raw);
    } else {
      b = measure(op.raw);
      a = measure(op.lib);
    }
    lib_first = !lib_first;
    tl.push_back(a);
    tr.push_back(b);
    state.SetIterationTime(a);
  }
  if (!op.floor && op.lib.count != op.raw.count) {
    state.SkipWithError("the two sides found different numbers of entries");
  } else if (op.same_result && !op.same_result()) {
    state.SkipWithError("the raw store wrote another index than dbstore");
  }
  double bl = *std::min_element(tl.begin(), tl.end());
  double br = *std::min_element(tr.begin(), tr.end());
  double n = static_cast<double>(op.entries);
  state.counters["entries"] = n;
  state.counters["found"] = static_cast<double>(op.lib.count);
  state.counters["lib_ns"] = bl / n * 1e9;
  state.counters["raw_ns"] = br / n * 1e9;
  state.counters["ratio"] = bl / br;
  state.counters["ratio_med"] = median(tl) / median(tr);
}

// Iterations: enough passes for a stable best, fewer for the big sets so
// that the whole run stays within minutes.
int iterations_for(const std::string& label) {
  if (label == "real") return 15;
  std::size_t n = std::stoul(label);
  if (n <= 10000) return 30;
  if (n <= 100000) return 8;
  return 3;
}

void register_all(const std::vector<std::string>& labels, bool with_tree) {
  for (const std::string& label : labels) {
    std::vector<benchmark::internal::Benchmark*> marks;
    for (const char* name : kOps) {
      std::string op_name = name;
      marks.push_back(
          benchmark::RegisterBenchmark((op_name + "/" + label).c_str(),
                                       [op_name, label](benchmark::State& st) {
                                         Op op;
                                         make_op(op, op_name, dataset(label));
                                         compare(st, op);
                                       }));
    }
    if (label == "real" && with_tree) {
      marks.push_back(benchmark::RegisterBenchmark("order_files/real",
                                                   [](benchmark::State& st) {
                                                     Op op;
                                                     make_order_files(op);
                                                     compare(st, op);
                                                   }));
    }
    for (auto* b : marks) {
      b->UseManualTime()
          ->Iterations(iterations_for(label))
          ->Unit(benchmark::kMillisecond);
    }
  }
}

// One pass of op on one side, counted by callgrind: everything before, the
// data and the index, is prepared uninstrumented.
int callgrind_run(const std::string& name, const std::string& side,
                  const std::string& label) {
  if (side != "lib" && side != "raw") error(2, 0, "--side must be lib or raw");
  Op op;
  if (name == "order_files") {
    make_order_files(op);
  } else {
    make_op(op, name, dataset(label));
  }
  Side& s = side == "lib" ? op.lib : op.raw;
  s.prepare();
  CALLGRIND_START_INSTRUMENTATION;
  s.run();
  CALLGRIND_STOP_INSTRUMENTATION;
  s.finish();
  printf("%s %s %s: %zu entries, %zu found\n", name.c_str(), side.c_str(),
         label.c_str(), op.entries, s.count);
  return 0;
}

// The value of --name=VALUE among argv, removed from it; def when absent.
std::string take_flag(int* argc, char** argv, const std::string& name,
                      const std::string& def) {
  std::string prefix = "--" + name + "=";
  for (int i = 1; i < *argc; ++i) {
    if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      std::string v = argv[i] + prefix.size();
      for (int j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
      --*argc;
      return v;
    }
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  g_tree = take_flag(&argc, argv, "tree", g_tree);
  std::string op = take_flag(&argc, argv, "callgrind", "");
  if (!op.empty()) {
    return callgrind_run(op, take_flag(&argc, argv, "side", "lib"),
                         take_flag(&argc, argv, "data", "100000"));
  }
  std::string sizes = take_flag(&argc, argv, "sizes", "10000,100000,1000000");
  std::vector<std::string> labels;
  bool with_tree = !bench::tree_entries(g_tree).empty();
  if (with_tree) labels.push_back("real");
  for (std::size_t at = 0; at < sizes.size();) {
    std::size_t comma = sizes.find(',', at);
    if (comma == std::string::npos) comma = sizes.size();
    if (comma > at) labels.push_back(sizes.substr(at, comma - at));
    at = comma + 1;
  }
  register_all(labels, with_tree);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
