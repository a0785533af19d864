// SPDX-License-Identifier: GPL-3.0-or-later
// Names with thousands of entries: what storing them one by one leaves in
// the index file, and what one more store into such a name costs.
//
// bignames/tree     7,500 entries under three names (5,000, 2,000 and 500
//                   entries), stored one by one into a new index, as a
//                   tree walk meets them (section by section)
// bignames/stream   5,000 entries stored one by one into one name of an
//                   index that already holds 1,000 other entries
//   file_bytes: the file after the last store and close; reorganized: the
//   same file after gdbm_reorganize (what `gdbmtool reorganize` does);
//   ratio: the two.  The goal is ratio <= 1.25.
// store_into/10, store_into/5000
//   one more entry stored into a name that lists 10 or 5,000 entries; the
//   entry is deleted again untimed, so the listing keeps its length.  The
//   goal is us_per_store of 5000 <= 2 x that of 10.
//
// The data is generated here; nothing is committed.
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <gdbm.h>
#include <manidx/indexdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "tests/index/reorganized_size.h"

namespace {

double cpu_now() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double wall_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Entry number i of the name: its own extension (section 1 to 9 and a
// running suffix), a description of a few words.
bench::Entry big_entry(const std::string& name, long i) {
  bench::Entry e;
  e.name = name;
  e.sec = std::to_string(1 + i % 9);
  e.ext = e.sec + "x" + std::to_string(i);
  e.whatis = "entry " + std::to_string(i) + " of the long name " + name;
  e.mtime = {1700000000 + i, 0};
  e.comp = "gz";
  return e;
}

datum of(std::string& s) {
  return {s.data(), static_cast<int>(s.size() + 1)};
}

off_t file_size(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

void report_file(benchmark::State& state, const std::string& path,
                 double seconds, long stores) {
  off_t size = file_size(path);
  off_t reorg = index_test::reorganized_size(path);
  state.counters["file_bytes"] = static_cast<double>(size);
  state.counters["reorganized"] = static_cast<double>(reorg);
  state.counters["ratio"] =
      static_cast<double>(size) / static_cast<double>(reorg);
  state.counters["us_per_store"] = seconds / static_cast<double>(stores) * 1e6;
}

void tree(benchmark::State& state) {
  std::string path = bench::work_dir() + "/bignames-tree.db";
  double seconds = 0;
  for (auto _ : state) {
    unlink(path.c_str());
    double t0 = wall_now();
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_NEWDB);
    // Section by section, as a tree walk meets the pages: each section
    // holds its share of each of the three names.
    const struct {
      const char* name;
      long count;
    } names[] = {{"perlbig", 5000}, {"Midname", 2000}, {"small", 500}};
    for (int sec = 0; sec < 9; ++sec)
      for (const auto& n : names)
        for (long i = sec; i < n.count; i += 9) bench::store(db, big_entry(n.name, i));
    man_gdbm_close(db);
    seconds = wall_now() - t0;
    state.SetIterationTime(seconds);
  }
  report_file(state, path, seconds, 7500);
  unlink(path.c_str());
}

void stream(benchmark::State& state) {
  std::string path = bench::work_dir() + "/bignames-stream.db";
  double seconds = 0;
  for (auto _ : state) {
    unlink(path.c_str());
    bench::build_index(path, bench::synthetic_entries(1000));
    double t0 = wall_now();
    man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
    for (long i = 0; i < 5000; ++i) bench::store(db, big_entry("stream", i));
    man_gdbm_close(db);
    seconds = wall_now() - t0;
    state.SetIterationTime(seconds);
  }
  report_file(state, path, seconds, 5000);
  unlink(path.c_str());
}

void store_into(benchmark::State& state) {
  const long pairs = state.range(0);
  std::string path = bench::work_dir() + "/bignames-into.db";
  unlink(path.c_str());
  bench::build_index(path, bench::synthetic_entries(1000));
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
  for (long i = 0; i < pairs; ++i) bench::store(db, big_entry("into", i));
  double total = 0, raw_total = 0;
  long stores = 0;
  for (auto _ : state) {
    bench::Entry e = big_entry("into", pairs + stores % 16);
    mandata m = bench::to_mandata(e);
    double t0 = cpu_now();
    dbstore(db, &m, e.name.c_str());
    double t1 = cpu_now();
    total += t1 - t0;
    state.SetIterationTime(t1 - t0);
    mandata info = {};
    info.ext = e.ext.c_str();
    if (dbdelete(db, e.name.c_str(), &info) != 0)
      state.SkipWithError("the stored entry was not there to delete");
    // The floor of the same store in GDBM's format: the listing fetched,
    // one pair appended and stored back whole, the new multi key stored;
    // no search of the listing.  Undone untimed, as above.
    std::string multi = "into\t" + e.ext;
    std::string content = "-\t" + e.ext + "\t" + e.sec + "\t1\t0\tA\t-\t-\tgz\t" +
                          e.whatis;
    std::string page = "into";
    double t2 = cpu_now();
    datum old = gdbm_fetch(db->file, of(page));
    gdbm_store(db->file, of(multi), of(content), GDBM_REPLACE);
    std::string pair = "\tinto\t" + e.ext;
    size_t used = static_cast<size_t>(old.dsize - 1);
    char* listing = static_cast<char*>(realloc(old.dptr, used + pair.size() + 1));
    memcpy(listing + used, pair.c_str(), pair.size() + 1);
    gdbm_store(db->file, of(page),
               datum{listing, static_cast<int>(used + pair.size() + 1)},
               GDBM_REPLACE);
    free(listing);
    double t3 = cpu_now();
    raw_total += t3 - t2;
    if (dbdelete(db, e.name.c_str(), &info) != 0)
      state.SkipWithError("the raw store left nothing to delete");
    ++stores;
  }
  state.counters["pairs"] = static_cast<double>(pairs);
  state.counters["us_per_store"] = total / static_cast<double>(stores) * 1e6;
  state.counters["raw_us"] = raw_total / static_cast<double>(stores) * 1e6;
  man_gdbm_close(db);
  off_t size = file_size(path);
  state.counters["file_bytes"] = static_cast<double>(size);
  unlink(path.c_str());
}

BENCHMARK(tree)
    ->Name("bignames/tree")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(stream)
    ->Name("bignames/stream")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(store_into)
    ->Name("store_into")
    ->Arg(10)
    ->Arg(5000)
    ->UseManualTime()
    ->Iterations(2000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
