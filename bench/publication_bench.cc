// SPDX-License-Identifier: GPL-3.0-or-later
// An update session on the index of the machine's manual tree: open for
// writing, 1, 100 or 10,000 stores, close.  The library's session works on
// a private copy and publishes it (sync, rename, sync of the directory);
// beside it, the same stores in place: a handle built around a raw
// gdbm_open of the index, as updates were made before, closed with
// gdbm_close (which syncs too).  Wall-clock time, the sync's wait
// included.
//
// Rows: update/stores:N/dir:D, D 0 the benchmarks' directory ($TMPDIR,
// /dev/shm under cmake/bench.sh: a tmpfs), 1 the directory in
// $MANUTIL_BENCH_UPDATE_DIR (default /var/tmp: the disk).  Each iteration
// runs both sessions from the same index (copied back untimed, and synced),
// alternating which goes first, so that a busy machine weighs on both
// alike.  Counters: lib_ms and inplace_ms, the medians of the sessions'
// wall-clock times, and extra_ms, their difference; lib_cpu_ms and
// inplace_cpu_ms, the medians of their CPU times (the sync's wait not
// counted; steadier on a busy machine); the cost per store is
// the difference between the rows of 10,000 and of 1 store, over 9,999.
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <benchmark/benchmark.h>
#include <errno.h>
#include <error.h>
#include <manidx/indexdb.h>
#include <manutil/cleanup.h>
#include <manutil/misc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_data.h"

namespace {

double wall() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double cpu() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// A session's wall-clock and CPU seconds.
struct Took {
  double wall, cpu;
};

const char* tree() {
  const char* t = getenv("MANUTIL_BENCH_TREE");
  return t && *t ? t : "/usr/share/man";
}

// The directories the sessions run in.
const std::string& update_dir(long which) {
  static const std::string shm = bench::work_dir();
  static const std::string disk = [] {
    const char* d = getenv("MANUTIL_BENCH_UPDATE_DIR");
    std::string parent = d && *d ? d : "/var/tmp";
    std::string dir = parent + "/manidx-update-bench-" +
                      std::to_string(static_cast<long>(getpid()));
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
      error(1, errno, "cannot create %s", dir.c_str());
    char* owned = strdup(dir.c_str());
    push_cleanup(free, owned, 0);
    push_cleanup([](void* p) { remove_directory(static_cast<char*>(p), 1); },
                 owned, 1);
    return dir;
  }();
  return which == 0 ? shm : disk;
}

// The real tree's index, built once, and its bytes.
const std::string& base_bytes() {
  static const std::string bytes = [] {
    std::vector<bench::Entry> entries = bench::tree_entries(tree());
    if (entries.empty()) entries = bench::synthetic_entries(22000);
    std::string path = bench::work_dir() + "/update-base.db";
    bench::build_index(path, entries);
    FILE* f = fopen(path.c_str(), "rb");
    std::string out;
    char buf[65536];
    for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;)
      out.append(buf, n);
    if (f) fclose(f);
    return out;
  }();
  return bytes;
}

void reset(const std::string& dir) {
  std::string path = dir + "/index.db";
  for (const char* extra : {".new", ".lock"}) unlink((path + extra).c_str());
  FILE* f = fopen(path.c_str(), "wb");
  if (!f ||
      fwrite(base_bytes().data(), 1, base_bytes().size(), f) !=
          base_bytes().size() ||
      fflush(f) != 0)
    error(1, errno, "cannot write %s", path.c_str());
  // Every session starts with nothing of the last one left to write.
  fsync(fileno(f));
  fclose(f);
}

// New pages, as a package brings them: names that are not in the tree.
std::vector<bench::Entry> new_pages(long n) {
  std::vector<bench::Entry> out;
  for (long i = 0; i < n; ++i) {
    bench::Entry e;
    e.name = "benchpkg-tool" + std::to_string(i);
    e.ext = i % 4 ? "1" : "3";
    e.sec = e.ext;
    e.comp = "gz";
    e.whatis = "a tool of the benchmark package, number " + std::to_string(i);
    e.mtime = {1700000000 + i, 0};
    out.push_back(e);
  }
  return out;
}

void store_all(man_gdbm_wrapper db, const std::vector<bench::Entry>& pages) {
  for (const bench::Entry& e : pages) bench::store(db, e);
}

// One session each way, in place and through the library, alternating
// which goes first; each from the same index.  Seconds of wall clock.
Took session_lib(const std::string& path,
                 const std::vector<bench::Entry>& pages) {
  double t0 = wall(), c0 = cpu();
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path.c_str(), GDBM_WRITER);
  if (!db) error(1, errno, "cannot open %s", path.c_str());
  store_all(db, pages);
  if (man_gdbm_commit(db) != 0) error(1, errno, "cannot publish");
  return {wall() - t0, cpu() - c0};
}

Took session_inplace(std::string path, const std::vector<bench::Entry>& pages) {
  double t0 = wall(), c0 = cpu();
  GDBM_FILE f = gdbm_open(path.c_str(), 0, GDBM_WRITER, 0644, nullptr);
  if (!f) error(1, 0, "cannot open %s", path.c_str());
  // The handle as the library's open made it before: name and file, and
  // its probe of the version key.
  man_gdbm_wrapper_s handle = {path.data(), f};
  datum probe = gdbm_fetch(f, {const_cast<char*>(VER_KEY), sizeof VER_KEY});
  free(probe.dptr);
  store_all(&handle, pages);
  gdbm_close(f);
  return {wall() - t0, cpu() - c0};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void update(benchmark::State& state) {
  const std::string& dir = update_dir(state.range(1));
  const std::string path = dir + "/index.db";
  const std::vector<bench::Entry> pages = new_pages(state.range(0));
  std::vector<double> lib, inplace, lib_cpu, inplace_cpu;
  for (auto _ : state) {
    bool lib_first = lib.size() % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      reset(dir);
      bool is_lib = (side == 0) == lib_first;
      Took t = is_lib ? session_lib(path, pages) : session_inplace(path, pages);
      (is_lib ? lib : inplace).push_back(t.wall);
      (is_lib ? lib_cpu : inplace_cpu).push_back(t.cpu);
    }
    state.SetIterationTime(lib.back());
  }
  state.counters["lib_ms"] = median(lib) * 1e3;
  state.counters["inplace_ms"] = median(inplace) * 1e3;
  state.counters["extra_ms"] = (median(lib) - median(inplace)) * 1e3;
  state.counters["lib_cpu_ms"] = median(lib_cpu) * 1e3;
  state.counters["inplace_cpu_ms"] = median(inplace_cpu) * 1e3;
  state.counters["index_mb"] = static_cast<double>(base_bytes().size()) / 1e6;
}

BENCHMARK(update)
    ->Name("update")
    ->ArgsProduct({{1, 100, 10000}, {0, 1}})
    ->ArgNames({"stores", "dir"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40);

}  // namespace
