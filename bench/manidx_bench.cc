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
// pattern_descriptions, sorted_walk) between CALLGRIND_START_INSTRUMENTATION
// and CALLGRIND_STOP_INSTRUMENTATION; run it with --instr-atstart=no.
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <benchmark/benchmark.h>
#include <error.h>
#include <gl_array_list.h>
#include <gl_xlist.h>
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

// One pass of each side: set up untimed, run the timed part, clean up
// untimed; return the timed CPU seconds.
using Pass = std::function<double()>;

template <class Setup, class Body, class Teardown>
double timed(Setup setup, Body body, Teardown teardown) {
  auto ctx = setup();
  double t0 = cpu_now();
  body(ctx);
  double t = cpu_now() - t0;
  teardown(ctx);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void compare(benchmark::State& state, std::size_t entries, const Pass& lib,
             const Pass& raw) {
  std::vector<double> tl, tr;
  bool lib_first = false;
  for (auto _ : state) {
    double a, b;
    if (lib_first) {
      a = lib();
      b = raw();
    } else {
      b = raw();
      a = lib();
    }
    lib_first = !lib_first;
    tl.push_back(a);
    tr.push_back(b);
    state.SetIterationTime(a);
  }
  double bl = *std::min_element(tl.begin(), tl.end());
  double br = *std::min_element(tr.begin(), tr.end());
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["lib_ns"] = bl / entries * 1e9;
  state.counters["raw_ns"] = br / entries * 1e9;
  state.counters["ratio"] = bl / br;
  state.counters["ratio_med"] = median(tl) / median(tr);
}

// Every key and content of two GDBM files, for the baselines' self-check.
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

// Passes of each operation.

double lib_store(const std::vector<Entry>& entries, const std::string& path) {
  return timed(
      [&] {
        unlink(path.c_str());
        return man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
      },
      [&](man_gdbm_wrapper db) {
        for (const Entry& e : entries) {
          mandata m = bench::to_mandata(e);
          dbstore(db, &m, e.name.c_str());
        }
      },
      [](man_gdbm_wrapper db) { man_gdbm_close(db); });
}

double raw_store(const std::vector<Entry>& entries, const std::string& path) {
  return timed(
      [&] {
        unlink(path.c_str());
        return raw_open(path, GDBM_NEWDB);
      },
      [&](GDBM_FILE f) { raw::store_all(f, entries); },
      [](GDBM_FILE f) { gdbm_close(f); });
}

std::size_t lib_lookup_pass(man_gdbm_wrapper db,
                            const std::vector<Entry>& entries, bool exact) {
  std::size_t found = 0;
  for (const Entry& e : entries) {
    if (exact) {
      mandata* m = dblookup_exact(db, e.name.c_str(), e.ext.c_str(), false);
      found += m != nullptr;
      free_mandata_struct(m);
    } else {
      gl_list_t l = dblookup_all(db, e.name.c_str(), nullptr, false);
      found += gl_list_size(l);
      gl_list_free(l);
    }
  }
  return found;
}

double lib_lookup(const std::string& path, const std::vector<Entry>& entries,
                  bool exact, std::size_t* found) {
  return timed([&] { return bench::open_reader(path); },
               [&](man_gdbm_wrapper db) {
                 *found = lib_lookup_pass(db, entries, exact);
               },
               [](man_gdbm_wrapper db) { man_gdbm_close(db); });
}

double raw_lookup(const std::string& path, const std::vector<Entry>& entries,
                  bool exact, std::size_t* found) {
  return timed([&] { return raw_open(path, GDBM_READER); },
               [&](GDBM_FILE f) { *found = raw::lookup(f, entries, exact); },
               [](GDBM_FILE f) { gdbm_close(f); });
}

struct PatternCase {
  const char* tag;
  const char* pattern;
  raw::Match how;
};
constexpr PatternCase kPatterns[] = {
    {"wildcard", "s*", raw::Match::wildcard},
    {"regex", "ar", raw::Match::regex},
    {"descriptions", "director*", raw::Match::descriptions},
};

double lib_pattern(const std::string& path, const PatternCase& p,
                   std::size_t* found) {
  return timed([&] { return bench::open_reader(path); },
               [&](man_gdbm_wrapper db) {
                 gl_list_t l = dblookup_pattern(
                     db, p.pattern, nullptr, false, p.how == raw::Match::regex,
                     p.how == raw::Match::descriptions);
                 *found = gl_list_size(l);
                 gl_list_free(l);
               },
               [](man_gdbm_wrapper db) { man_gdbm_close(db); });
}

double raw_pattern(const std::string& path, const PatternCase& p,
                   std::size_t* found) {
  return timed([&] { return raw_open(path, GDBM_READER); },
               [&](GDBM_FILE f) { *found = raw::pattern(f, p.pattern, p.how); },
               [](GDBM_FILE f) { gdbm_close(f); });
}

double lib_walk(const std::string& path) {
  return timed([&] { return bench::open_reader(path); },
               [&](man_gdbm_wrapper db) {
                 datum first = man_gdbm_firstkey(db);
                 free(first.dptr);
               },
               // Closing drops the key cache, untimed like the raw side's
               // release of its keys.
               [](man_gdbm_wrapper db) { man_gdbm_close(db); });
}

double raw_walk(const std::string& path, std::size_t* keys) {
  std::vector<datum> sorted;
  return timed([&] { return raw_open(path, GDBM_READER); },
               [&](GDBM_FILE f) { sorted = raw::sorted_keys(f); },
               [&](GDBM_FILE f) {
                 *keys = sorted.size();
                 for (datum& d : sorted) free(d.dptr);
                 gdbm_close(f);
               });
}

// Registration.

benchmark::internal::Benchmark* register_store(const std::string& label) {
  return benchmark::RegisterBenchmark(
      ("store/" + label).c_str(), [label](benchmark::State& st) {
        Dataset& d = dataset(label);
        std::string lp = bench::work_dir() + "/store-lib.db";
        std::string rp = bench::work_dir() + "/store-raw.db";
        lib_store(d.entries, lp);
        raw_store(d.entries, rp);
        if (contents(lp) != contents(rp)) {
          st.SkipWithError("the raw store wrote another index than dbstore");
          return;
        }
        compare(
            st, d.entries.size(), [&] { return lib_store(d.entries, lp); },
            [&] { return raw_store(d.entries, rp); });
        unlink(lp.c_str());
        unlink(rp.c_str());
      });
}

benchmark::internal::Benchmark* register_lookup(const std::string& label,
                                                bool exact) {
  std::string name =
      std::string(exact ? "lookup_exact/" : "lookup_all/") + label;
  return benchmark::RegisterBenchmark(
      name.c_str(), [label, exact](benchmark::State& st) {
        Dataset& d = dataset(label);
        const std::string& path = indexed(d);
        std::size_t lf = 0, rf = 0;
        compare(
            st, d.entries.size(),
            [&] { return lib_lookup(path, d.entries, exact, &lf); },
            [&] { return raw_lookup(path, d.entries, exact, &rf); });
        if (lf != rf)
          st.SkipWithError("the raw lookups found another number of entries");
        st.counters["found"] = static_cast<double>(lf);
      });
}

benchmark::internal::Benchmark* register_pattern(const std::string& label,
                                                 const PatternCase& p) {
  return benchmark::RegisterBenchmark(
      ("pattern_" + std::string(p.tag) + "/" + label).c_str(),
      [label, &p](benchmark::State& st) {
        Dataset& d = dataset(label);
        const std::string& path = indexed(d);
        std::size_t lf = 0, rf = 0;
        compare(
            st, d.entries.size(), [&] { return lib_pattern(path, p, &lf); },
            [&] { return raw_pattern(path, p, &rf); });
        if (lf != rf)
          st.SkipWithError("the raw walk matched another number of entries");
        st.counters["found"] = static_cast<double>(lf);
      });
}

benchmark::internal::Benchmark* register_walk(const std::string& label) {
  return benchmark::RegisterBenchmark(
      ("sorted_walk/" + label).c_str(), [label](benchmark::State& st) {
        Dataset& d = dataset(label);
        const std::string& path = indexed(d);
        std::size_t keys = 0;
        compare(
            st, d.entries.size(), [&] { return lib_walk(path); },
            [&] { return raw_walk(path, &keys); });
        st.counters["keys"] = static_cast<double>(keys);
      });
}

benchmark::internal::Benchmark* register_order_files() {
  return benchmark::RegisterBenchmark(
      "order_files/real", [](benchmark::State& st) {
        std::vector<bench::Directory> dirs = bench::tree_directories(g_tree);
        std::size_t files = 0;
        for (const auto& d : dirs) files += d.names.size();
        if (files == 0) {
          st.SkipWithError("no manual tree");
          return;
        }
        std::vector<gl_list_t> lists(dirs.size());
        auto lib = [&] {
          for (std::size_t i = 0; i < dirs.size(); ++i) {
            lists[i] = new_string_list(&gl_array_list_implementation, true);
            for (const std::string& n : dirs[i].names) {
              gl_list_add_last(lists[i], xstrdup(n.c_str()));
            }
          }
          double t0 = cpu_now();
          for (std::size_t i = 0; i < dirs.size(); ++i) {
            order_files(dirs[i].path.c_str(), &lists[i]);
          }
          double t = cpu_now() - t0;
          for (gl_list_t l : lists) gl_list_free(l);
          return t;
        };
        std::size_t read = 0;
        auto raw = [&] {
          double t0 = cpu_now();
          read = 0;
          for (const auto& d : dirs) read += raw::fiemap(d);
          return cpu_now() - t0;
        };
        compare(st, files, lib, raw);
        st.counters["extents"] = static_cast<double>(read);
      });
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
    int iters = iterations_for(label);
    std::vector<benchmark::internal::Benchmark*> marks = {
        register_store(label), register_lookup(label, false),
        register_lookup(label, true)};
    for (const PatternCase& p : kPatterns) {
      marks.push_back(register_pattern(label, p));
    }
    marks.push_back(register_walk(label));
    if (label == "real" && with_tree) marks.push_back(register_order_files());
    for (auto* b : marks) {
      b->UseManualTime()->Iterations(iters)->Unit(benchmark::kMillisecond);
    }
  }
}

// One pass of op on one side, counted by callgrind.
int callgrind_run(const std::string& op, const std::string& side,
                  const std::string& label) {
  Dataset& d = dataset(label);
  bool lib = side == "lib";
  if (!lib && side != "raw") error(2, 0, "--side must be lib or raw");
  std::size_t found = 0;
  std::string store_path = bench::work_dir() + "/callgrind-store.db";
  const PatternCase* pat = nullptr;
  for (const PatternCase& p : kPatterns) {
    if (op == std::string("pattern_") + p.tag) pat = &p;
  }
  bool known = op == "store" || op == "lookup_all" || op == "lookup_exact" ||
               op == "sorted_walk" || pat != nullptr;
  if (!known) error(2, 0, "unknown operation %s", op.c_str());
  const std::string& path = op == "store" ? store_path : indexed(d);

  // The measured pass runs between the two macros; everything before, the
  // data and the index, is prepared uninstrumented.
  auto run = [&](auto setup, auto body, auto teardown) {
    auto ctx = setup();
    CALLGRIND_START_INSTRUMENTATION;
    body(ctx);
    CALLGRIND_STOP_INSTRUMENTATION;
    teardown(ctx);
  };
  auto lib_open = [&] { return bench::open_reader(path); };
  auto lib_close = [](man_gdbm_wrapper db) { man_gdbm_close(db); };
  auto raw_open_r = [&] { return raw_open(path, GDBM_READER); };
  auto raw_close = [](GDBM_FILE f) { gdbm_close(f); };
  if (op == "store") {
    if (lib) {
      run([&] { return man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB); },
          [&](man_gdbm_wrapper db) {
            for (const Entry& e : d.entries) {
              mandata m = bench::to_mandata(e);
              dbstore(db, &m, e.name.c_str());
            }
          },
          lib_close);
    } else {
      run([&] { return raw_open(path, GDBM_NEWDB); },
          [&](GDBM_FILE f) { raw::store_all(f, d.entries); }, raw_close);
    }
    found = d.entries.size();
  } else if (op == "lookup_all" || op == "lookup_exact") {
    bool exact = op == "lookup_exact";
    if (lib) {
      run(
          lib_open,
          [&](man_gdbm_wrapper db) {
            found = lib_lookup_pass(db, d.entries, exact);
          },
          lib_close);
    } else {
      run(
          raw_open_r,
          [&](GDBM_FILE f) { found = raw::lookup(f, d.entries, exact); },
          raw_close);
    }
  } else if (pat) {
    if (lib) {
      run(
          lib_open,
          [&](man_gdbm_wrapper db) {
            gl_list_t l = dblookup_pattern(
                db, pat->pattern, nullptr, false, pat->how == raw::Match::regex,
                pat->how == raw::Match::descriptions);
            found = gl_list_size(l);
            gl_list_free(l);
          },
          lib_close);
    } else {
      run(
          raw_open_r,
          [&](GDBM_FILE f) { found = raw::pattern(f, pat->pattern, pat->how); },
          raw_close);
    }
  } else {
    std::vector<datum> keys;
    if (lib) {
      run(
          lib_open,
          [&](man_gdbm_wrapper db) {
            datum first = man_gdbm_firstkey(db);
            free(first.dptr);
          },
          lib_close);
    } else {
      run(
          raw_open_r, [&](GDBM_FILE f) { keys = raw::sorted_keys(f); },
          raw_close);
      found = keys.size();
      for (datum& k : keys) free(k.dptr);
    }
  }
  printf("%s %s %s: %zu entries, %zu found\n", op.c_str(), side.c_str(),
         label.c_str(), d.entries.size(), found);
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
