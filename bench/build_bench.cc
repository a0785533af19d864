// SPDX-License-Identifier: GPL-3.0-or-later
// The build of a whole hierarchy, timed beside its floor and its peer:
//
//   build_bench run TREE [--jobs=LIST] [--rounds=N] [--peer=COMMAND]
//   build_bench floor TREE [--jobs=N]
//   build_bench index TREE DB [--jobs=N]
//   build_bench gdbm TREE [--rounds=N] [--beside=readers]
//   build_bench make-tree TREE OUT COPIES [--names=shared]
//
// run: in each round, in turn, the floor (every page file of TREE's
// untranslated section directories, listed beforehand, read and gunzipped
// in full by one thread per online CPU), indextool::index_hierarchy (what "manidx-example
// index" runs) once for each number of jobs in LIST (0 is the default,
// one per online CPU), GDBM's share (the built
// index's records stored into a new file by one thread) and COMMAND
// through the shell; then the median wall time of each and its ratio to
// the floor and to the peer, and GDBM's floor: the same records stored in
// GDBM's own bucket order.  Paired rounds:
// on a shared machine what the load does to one row it does to its
// neighbours.  floor and index run one of them once (for callgrind or
// perf).  gdbm times the settings of GDBM that a writer could choose on
// the records of TREE's index, or with --beside=readers what reading
// threads running meanwhile, in the same process or another, cost it.
// make-tree writes COPIES copies of TREE's untranslated pages
// into OUT, the pages of copy i > 0 renamed "NAME-ci" (links renamed with
// their targets; descriptions and ".so" requests kept), for builds at
// scale; with --names=shared copy i > 0 keeps the names and gets the
// extension "EXTci" instead, so that each name has an entry per copy.
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <dirent.h>
#include <errno.h>
#include <gdbm.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "examples/indextool.h"
#include "examples/pagetree.h"
#include "index/internal.h"

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "build_bench: %s\n", why.c_str());
  exit(1);
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> section_dirs(const std::string& tree) {
  std::vector<std::string> out;
  for (const std::string& e : entries(tree)) {
    struct stat st;
    std::string dir = tree + "/" + e;
    if (e.size() > 3 && e.compare(0, 3, "man") == 0 &&
        stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      out.push_back(dir);
    }
  }
  return out;
}

unsigned cpus() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// Every regular page file (no links), read and decompressed to its end by
// gzread (which passes files that are not gzip through as they are).
// Only the reading is timed, not the listing, which leaves the build the
// harder comparison.
double floor_once(const std::string& tree, unsigned jobs, std::size_t* files) {
  std::vector<std::string> paths;
  for (const std::string& dir : section_dirs(tree)) {
    for (const std::string& e : entries(dir)) {
      struct stat st;
      std::string path = dir + "/" + e;
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        paths.push_back(path);
      }
    }
  }
  double start = now();
  std::atomic<std::size_t> next{0};
  std::atomic<unsigned long> bytes{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < (jobs ? jobs : cpus()); ++t) {
    threads.emplace_back([&] {
      static thread_local char buf[65536];
      unsigned long mine = 0;
      for (std::size_t i; (i = next++) < paths.size();) {
        gzFile f = gzopen(paths[i].c_str(), "rb");
        if (f == nullptr) continue;
        for (int n; (n = gzread(f, buf, sizeof buf)) > 0;) mine += n;
        gzclose(f);
      }
      bytes += mine;
    });
  }
  for (std::thread& t : threads) t.join();
  *files = paths.size();
  return now() - start;
}

double index_once(const std::string& tree, const std::string& db,
                  unsigned jobs, std::size_t* pages) {
  indextool::IndexOptions opts;
  opts.jobs = jobs;
  opts.force = true;
  double start = now();
  indextool::IndexSummary sum = indextool::index_hierarchy(tree, "", db, opts);
  double t = now() - start;
  if (!sum.replaced) die("the index of " + tree + " was not written");
  *pages = sum.pages;
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string temp_db() {
  const char* dir = getenv("TMPDIR");
  std::string base = dir && *dir ? dir : "/tmp";
  return base + "/build_bench." + std::to_string(getpid()) + ".db";
}

// A built index goes with the writer lock file that its build leaves beside
// it.
void remove_index(const std::string& db) {
  unlink(db.c_str());
  unlink((db + ".lock").c_str());
}

// The records of the index at db, key and content, in a fixed mixed order,
// or with in_bucket_order in GDBM's own (its walk: bucket by bucket in the
// order of its directory), which hands each bucket its records together.
using Records = std::vector<std::pair<std::string, std::string>>;
Records records_of(const std::string& db, bool in_bucket_order = false) {
  Records out;
  GDBM_FILE f = gdbm_open(db.c_str(), 0, GDBM_READER | GDBM_NOLOCK, 0, nullptr);
  if (!f) die("cannot open " + db + ": " + gdbm_strerror(gdbm_errno));
  for (datum k = gdbm_firstkey(f); k.dptr;) {
    datum v = gdbm_fetch(f, k);
    out.emplace_back(std::string(k.dptr, static_cast<std::size_t>(k.dsize)),
                     std::string(v.dptr, static_cast<std::size_t>(v.dsize)));
    free(v.dptr);
    datum next = gdbm_nextkey(f, k);
    free(k.dptr);
    k = next;
  }
  gdbm_close(f);
  if (!in_bucket_order) std::shuffle(out.begin(), out.end(), std::mt19937(1));
  return out;
}

// How GDBM is set up for storing a build's records.  The default is what
// the example's writer does: GDBM's block size, its memory map, its own
// bucket cache (which grows with the file), the library's tuning of a
// write handle (free-block coalescing, room kept ahead of GDBM's
// allocation), and no fetch of its own.
struct GdbmSetting {
  const char* name;
  int block_size = 0;        // 0: GDBM's default (the file system's)
  bool fetch_first = false;  // fetch each key before storing it, as dbstore
  bool mmap = true;
  size_t cache = 0;  // buckets; 0: GDBM's own
  bool room = true;  // false: coalescing alone, GDBM grows the file itself
};

// GDBM's share of a build: the finished index's records stored one by one
// into a new file by one thread, then synced.  No build can store less
// than its index holds, so with the default setting this bounds every
// build from below.
double gdbm_once(const Records& recs, const std::string& path,
                 const GdbmSetting& how = {"default"}) {
  double start = now();
  int flags = GDBM_NEWDB | GDBM_NOLOCK;
  if (how.block_size) flags |= GDBM_BSEXACT;
  if (!how.mmap) flags |= GDBM_NOMMAP;
  GDBM_FILE f = gdbm_open(path.c_str(), how.block_size, flags, 0644, nullptr);
  if (!f) die("cannot create " + path + ": " + gdbm_strerror(gdbm_errno));
  size_t buckets = how.cache;
  if (buckets) gdbm_setopt(f, GDBM_SETCACHESIZE, &buckets, sizeof buckets);
  if (how.room) {
    manidx::tune_writer(f);
  } else {
    int on = 1;
    gdbm_setopt(f, GDBM_SETCOALESCEBLKS, &on, sizeof on);
  }
  for (const auto& [k, v] : recs) {
    datum key{const_cast<char*>(k.data()), static_cast<int>(k.size())};
    datum content{const_cast<char*>(v.data()), static_cast<int>(v.size())};
    if (how.fetch_first) free(gdbm_fetch(f, key).dptr);
    if (gdbm_store(f, key, content, GDBM_REPLACE) != 0)
      die("cannot store into " + path + ": " + gdbm_strerror(gdbm_errno));
    if (how.room) manidx::note_store(f);
  }
  if (how.room && manidx::finish_writer(f) != 0)
    die("cannot cut the room off " + path + ": " + strerror(errno));
  gdbm_sync(f);
  gdbm_close(f);
  double t = now() - start;
  unlink(path.c_str());
  return t;
}

// The records of TREE's index, built once (untimed) and removed again;
// *pages (when not null) the number of pages indexed.
Records tree_records(const std::string& tree, std::size_t* pages) {
  std::string db = temp_db();
  std::size_t indexed = 0;
  index_once(tree, db, 0, &indexed);
  Records recs = records_of(db);
  remove_index(db);
  if (pages) *pages = indexed;
  return recs;
}

// What readers running meanwhile cost GDBM's share: the records stored
// alone, then while the floor's threads read and gunzip the tree (three
// times over, to outlast the stores) in the same process, then in a
// forked process of its own while the parent reads.  In the same process
// every file growth's munmap interrupts the readers' CPUs.
int gdbm_beside_readers(const std::string& tree, int rounds) {
  std::string db = temp_db();
  Records recs = tree_records(tree, nullptr);
  std::vector<double> alone, same, other;
  for (int r = 0; r < rounds; ++r) {
    alone.push_back(gdbm_once(recs, db));
    std::size_t files = 0;
    std::thread readers([&] {
      for (int i = 0; i < 3; ++i) floor_once(tree, 0, &files);
    });
    same.push_back(gdbm_once(recs, db));
    readers.join();
    int fds[2];
    if (pipe(fds) != 0) die(std::string("pipe: ") + strerror(errno));
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) die(std::string("fork: ") + strerror(errno));
    if (pid == 0) {
      double t = gdbm_once(recs, db);
      _exit(write(fds[1], &t, sizeof t) == sizeof t ? 0 : 1);
    }
    for (int i = 0; i < 3; ++i) floor_once(tree, 0, &files);
    double t = 0;
    int status = 0;
    bool got = read(fds[0], &t, sizeof t) == sizeof t;
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
    if (!got || status != 0) die("the storing child failed");
    other.push_back(t);
  }
  printf("tree %s: %zu records, %d rounds\n", tree.c_str(), recs.size(),
         rounds);
  printf("%-40s %10s\n", "GDBM's share", "median_s");
  printf("%-40s %10.3f\n", "alone", median(alone));
  printf("%-40s %10.3f\n", "beside readers, in the same process",
         median(same));
  printf("%-40s %10.3f\n", "beside readers, in a process of its own",
         median(other));
  return 0;
}

// The settings of GDBM that a build's writer could choose, each storing
// the records of TREE's index (built once, untimed), in paired rounds.
int gdbm_settings(const std::string& tree, int rounds) {
  std::string db = temp_db();
  std::size_t pages = 0;
  Records recs = tree_records(tree, &pages);
  const GdbmSetting settings[] = {
      {"default"},
      {"no room ahead", 0, false, true, 0, false},
      {"fetch before each store", 0, true},
      {"a cache of 8192 buckets", 0, false, true, 8192},
      {"no memory map", 0, false, false},
      {"block 16 KiB", 16384},
      {"block 64 KiB", 65536},
  };
  std::vector<std::vector<double>> t(std::size(settings));
  for (int r = 0; r < rounds; ++r)
    for (std::size_t i = 0; i < std::size(settings); ++i)
      t[i].push_back(gdbm_once(recs, db, settings[i]));
  printf("tree %s: %zu records of %zu pages, %d rounds\n", tree.c_str(),
         recs.size(), pages, rounds);
  printf("%-26s %10s %10s\n", "setting", "median_s", "/default");
  double base = median(t[0]);
  for (std::size_t i = 0; i < std::size(settings); ++i)
    printf("%-26s %10.3f %10.2f\n", settings[i].name, median(t[i]),
           median(t[i]) / base);
  return 0;
}

double peer_once(const std::string& command) {
  double start = now();
  int status = system(command.c_str());
  double t = now() - start;
  if (status != 0) die("the peer command failed: " + command);
  return t;
}

std::vector<unsigned> parse_jobs(const std::string& list) {
  std::vector<unsigned> out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    out.push_back(static_cast<unsigned>(
        strtoul(list.substr(pos, comma - pos).c_str(), nullptr, 10)));
    pos = comma + 1;
  }
  return out;
}

int run(const std::string& tree, const std::vector<unsigned>& jobs,
        int rounds, const std::string& peer) {
  std::string db = temp_db();
  std::vector<double> floor_t;
  std::vector<std::vector<double>> index_t(jobs.size());
  std::vector<double> peer_t, gdbm_t, bucket_t;
  std::size_t files = 0, pages = 0;
  Records recs, in_buckets;
  for (int r = 0; r < rounds; ++r) {
    floor_t.push_back(floor_once(tree, 0, &files));
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      index_t[j].push_back(index_once(tree, db, jobs[j], &pages));
    }
    if (recs.empty()) {
      recs = records_of(db);
      in_buckets = records_of(db, true);
    }
    gdbm_t.push_back(gdbm_once(recs, db + ".gdbm"));
    bucket_t.push_back(gdbm_once(in_buckets, db + ".gdbm"));
    if (!peer.empty()) peer_t.push_back(peer_once(peer));
  }
  remove_index(db);
  double fl = median(floor_t);
  double pe = peer.empty() ? 0 : median(peer_t);
  printf("tree %s: %zu page files read by the floor, %zu pages indexed, "
         "%d rounds, %u CPUs\n",
         tree.c_str(), files, pages, rounds, cpus());
  printf("%-22s %10s %9s %9s\n", "row", "median_s", "/floor", "/peer");
  printf("%-22s %10.3f %9s %9s\n", "floor (read+gunzip)", fl, "1.00", "");
  // A row: its median, over the floor and, when there is one, the peer.
  auto row = [&](const std::string& name, double m, const char* note) {
    char ratio[32] = "";
    if (pe > 0) snprintf(ratio, sizeof ratio, "%.3f", m / pe);
    printf("%-22s %10.3f %9.2f %9s%s\n", name.c_str(), m, m / fl, ratio, note);
  };
  for (std::size_t j = 0; j < jobs.size(); ++j)
    row("index --jobs " +
            (jobs[j] ? std::to_string(jobs[j]) : std::string("default")),
        median(index_t[j]), "");
  std::string note =
      "    (" + std::to_string(recs.size()) + " records, one thread)";
  row("gdbm stores alone", median(gdbm_t), note.c_str());
  row("gdbm, bucket order", median(bucket_t),
      "    (the same records in GDBM's own order)");
  if (!peer.empty()) printf("%-22s %10.3f %9.2f %9s\n", "peer", pe, pe / fl,
                            "1.00");
  return 0;
}

void copy_file(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die("cannot read " + from + ": " + strerror(errno));
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) die("cannot create " + to + ": " + strerror(errno));
  char buf[65536];
  for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
    if (write(out, buf, static_cast<size_t>(n)) != n) die("cannot write " + to);
  }
  close(in);
  close(out);
}

// "ls.1.gz" of copy i: "ls-ci.1.gz", or with shared names "ls.1ci.gz"
// (the same name under another extension, so that every name of the tree
// has an entry of each copy); names that are no page stay.
bool shared_names = false;
std::string renamed(const std::string& file, int copy) {
  if (copy == 0) return file;
  std::optional<pagetree::PageName> p = pagetree::parse_page_name(file);
  if (!p) return file;
  std::string tag = "c" + std::to_string(copy);
  return (shared_names ? p->name + "." + p->ext + tag
                       : p->name + "-" + tag + "." + p->ext) +
         (p->comp.empty() ? "" : "." + p->comp);
}

int make_tree(const std::string& tree, const std::string& out, int copies) {
  if (mkdir(out.c_str(), 0755) != 0 && errno != EEXIST) {
    die("cannot create " + out + ": " + strerror(errno));
  }
  for (const std::string& dir : section_dirs(tree)) {
    std::string sub = out + dir.substr(dir.rfind('/'));
    if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
      die("cannot create " + sub + ": " + strerror(errno));
    }
    std::vector<std::string> files = entries(dir);
    // Copy by copy, so that each copy lies together on the device as a
    // tree installed package by package would.
    for (int c = 0; c < copies; ++c) {
      for (const std::string& f : files) {
        std::string from = dir + "/" + f, to = sub + "/" + renamed(f, c);
        struct stat st;
        if (lstat(from.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
          char target[4096];
          ssize_t n = readlink(from.c_str(), target, sizeof target - 1);
          if (n <= 0) continue;
          target[n] = '\0';
          std::string t = target;
          // A link within the directory follows its target's new name.
          if (t.find('/') == std::string::npos) t = renamed(t, c);
          unlink(to.c_str());
          if (symlink(t.c_str(), to.c_str()) != 0) die("cannot link " + to);
        } else if (S_ISREG(st.st_mode)) {
          copy_file(from, to);
        }
      }
    }
  }
  return 0;
}

std::string option(int argc, char** argv, const char* name,
                   const char* fallback) {
  std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return argv[i] + prefix.size();
    }
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--", 2) != 0) args.push_back(argv[i]);
  }
  if (args.size() >= 2 && args[0] == "run") {
    return run(args[1], parse_jobs(option(argc, argv, "jobs", "0,1")),
               atoi(option(argc, argv, "rounds", "5").c_str()),
               option(argc, argv, "peer", ""));
  }
  unsigned jobs = static_cast<unsigned>(
      strtoul(option(argc, argv, "jobs", "0").c_str(), nullptr, 10));
  if (args.size() == 2 && args[0] == "floor") {
    std::size_t files = 0;
    double t = floor_once(args[1], jobs, &files);
    printf("floor: %zu files, %.3f s\n", files, t);
    return 0;
  }
  if (args.size() == 3 && args[0] == "index") {
    std::size_t pages = 0;
    double t = index_once(args[1], args[2], jobs, &pages);
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("index: %zu pages, %.3f s, peak RSS %.1f MB\n", pages, t,
           ru.ru_maxrss / 1024.0);
    return 0;
  }
  if (args.size() == 2 && args[0] == "gdbm") {
    int rounds = atoi(option(argc, argv, "rounds", "5").c_str());
    return option(argc, argv, "beside", "") == "readers"
               ? gdbm_beside_readers(args[1], rounds)
               : gdbm_settings(args[1], rounds);
  }
  if (args.size() == 4 && args[0] == "make-tree") {
    shared_names = option(argc, argv, "names", "renamed") == "shared";
    return make_tree(args[1], args[2], atoi(args[3].c_str()));
  }
  fprintf(stderr,
          "usage: build_bench run TREE [--jobs=LIST] [--rounds=N] "
          "[--peer=COMMAND]\n"
          "       build_bench floor TREE [--jobs=N]\n"
          "       build_bench index TREE DB [--jobs=N]\n"
          "       build_bench gdbm TREE [--rounds=N] [--beside=readers]\n"
          "       build_bench make-tree TREE OUT COPIES [--names=shared]\n");
  return 2;
}
