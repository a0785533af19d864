/* SPDX-License-Identifier: GPL-3.0-or-later */
// Data for the benchmarks: synthetic index entries, the entries of the
// machine's manual tree, and the index files built from them.
#ifndef MANIDX_BENCH_BENCH_DATA_H
#define MANIDX_BENCH_BENCH_DATA_H

#include <manidx/indexdb.h>
#include <time.h>

#include <string>
#include <vector>

namespace bench {

// One entry as a program hands it to dbstore.
struct Entry {
  std::string name;  // the page name in its own case
  std::string ext, sec, comp, pointer, whatis;
  char id = 'A';
  struct timespec mtime = {0, 0};
};

// A filled record for dbstore; its strings point into e.
mandata to_mandata(const Entry& e);

// n entries in a fixed pseudo-random order; about a fifth of them share a
// page key with another entry (same name in another section, or a name
// that differs only in case).  The same n always gives the same entries.
std::vector<Entry> synthetic_entries(std::size_t n);

// The entries of one hierarchy of the manual tree at tree, as the example
// program indexes them; empty when the tree cannot be read.
std::vector<Entry> tree_entries(const std::string& tree);

// The share of entries whose page key holds more than one entry.
double shared_key_share(const std::vector<Entry>& entries);

// A private directory for the benchmarks' index files, removed at exit and
// on SIGINT, SIGTERM and SIGHUP.
const std::string& work_dir();

// Store e with dbstore.
void store(man_gdbm_wrapper db, const Entry& e);

// Store every entry with dbstore into a new index file at path.
void build_index(const std::string& path, const std::vector<Entry>& entries);

// Open an index for reading; ends the process when it cannot.
man_gdbm_wrapper open_reader(const std::string& path);

// The section directories of the manual tree, every hierarchy, each with
// the names of its entries.
struct Directory {
  std::string path;
  std::vector<std::string> names;
};
std::vector<Directory> tree_directories(const std::string& tree);

}  // namespace bench

#endif  // MANIDX_BENCH_BENCH_DATA_H
