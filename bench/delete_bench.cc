// SPDX-License-Identifier: GPL-3.0-or-later
// dbdelete of one pair from a page key that lists many, beside its floor:
// the raw GDBM work of a one-pass rewrite (fetch the listing, cut the pair
// out, store it, delete the multi key).  The cost of a delete should grow
// no more than linearly with the listing: compare us_per_delete of the
// rows delete/10, delete/1000 and delete/8000.
//
// Each iteration deletes one pair (timed) and stores it back (untimed), so
// the listing keeps its length.
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <benchmark/benchmark.h>
#include <manidx/indexdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bench/bench_data.h"

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

bench::Entry pair_entry(long i) {
  bench::Entry e;
  e.name = "page";
  e.ext = std::to_string(i);
  e.sec = "1";
  e.whatis = "entry " + e.ext;
  e.mtime = {1000, 0};
  return e;
}

void store_pair(man_gdbm_wrapper db, long i) { bench::store(db, pair_entry(i)); }

datum of(std::string& s) { return {s.data(), static_cast<int>(s.size() + 1)}; }

// The floor: the listing rewritten in one pass, then the multi key deleted.
void raw_delete(GDBM_FILE f, long i) {
  std::string page = "page", pair = "\tpage\t" + std::to_string(i);
  std::string multi = "page\t" + std::to_string(i);
  datum c = gdbm_fetch(f, of(page));
  std::string listing(c.dptr, static_cast<size_t>(c.dsize - 1));
  free(c.dptr);
  size_t at = listing.find(pair + "\t");
  if (at == std::string::npos) at = listing.size() - pair.size();
  listing.erase(at, pair.size());
  gdbm_store(f, of(page), of(listing), GDBM_REPLACE);
  gdbm_delete(f, of(multi));
}

void raw_add(GDBM_FILE f, long i, const std::string& content) {
  std::string page = "page", multi = "page\t" + std::to_string(i);
  std::string copy = content;
  gdbm_store(f, of(multi), of(copy), GDBM_REPLACE);
  datum c = gdbm_fetch(f, of(page));
  std::string listing(c.dptr, static_cast<size_t>(c.dsize - 1));
  free(c.dptr);
  listing += "\tpage\t" + std::to_string(i);
  gdbm_store(f, of(page), of(listing), GDBM_REPLACE);
}

void delete_pairs(benchmark::State& state) {
  const long pairs = state.range(0);
  std::string lp = bench::work_dir() + "/delete-lib.db";
  std::string rp = bench::work_dir() + "/delete-raw.db";
  unlink(lp.c_str());
  man_gdbm_wrapper db = man_gdbm_open_wrapper(lp.c_str(), GDBM_NEWDB);
  for (long i = 0; i < pairs; ++i) store_pair(db, i);
  // The raw file starts as a copy of the library's.
  GDBM_FILE raw = gdbm_open(rp.c_str(), 0, GDBM_NEWDB, 0644, nullptr);
  for (datum k = gdbm_firstkey(db->file); k.dptr;) {
    datum c = gdbm_fetch(db->file, k);
    gdbm_store(raw, k, c, GDBM_REPLACE);
    free(c.dptr);
    datum n = gdbm_nextkey(db->file, k);
    free(k.dptr);
    k = n;
  }

  double lib_time = 0, raw_time = 0;
  long deletes = 0;
  for (auto _ : state) {
    // A pair from the middle of the listing: the whole of it is read and
    // half of it moved.
    long victim = (pairs / 2 + deletes * 7) % pairs;
    bench::Entry e = pair_entry(victim);
    mandata info = {};
    info.ext = e.ext.c_str();
    double t0 = now();
    int gone = dbdelete(db, e.name.c_str(), &info);
    double t1 = now();
    if (gone != 0) state.SkipWithError("dbdelete found nothing to delete");
    std::string multi = "page\t" + e.ext;
    datum c = gdbm_fetch(raw, of(multi));
    std::string content(c.dptr, static_cast<size_t>(c.dsize - 1));
    free(c.dptr);
    double t2 = now();
    raw_delete(raw, victim);
    double t3 = now();
    lib_time += t1 - t0;
    raw_time += t3 - t2;
    state.SetIterationTime(t1 - t0);
    store_pair(db, victim);
    raw_add(raw, victim, content);
    ++deletes;
  }
  state.counters["pairs"] = static_cast<double>(pairs);
  state.counters["us_per_delete"] = lib_time / deletes * 1e6;
  state.counters["raw_us"] = raw_time / deletes * 1e6;
  state.counters["ratio"] = lib_time / raw_time;
  man_gdbm_close(db);
  gdbm_close(raw);
}

BENCHMARK(delete_pairs)
    ->Name("delete")
    ->Arg(10)
    ->Arg(1000)
    ->Arg(8000)
    ->UseManualTime()
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
