/* SPDX-License-Identifier: GPL-3.0-or-later */
// The baselines of the benchmarks: the least work that each operation of
// the index library asks of GDBM and the system, done directly, without the
// library's records, lists, copies and formatting helpers.
#ifndef MANIDX_BENCH_RAW_GDBM_H
#define MANIDX_BENCH_RAW_GDBM_H

#include <gdbm.h>

#include <string>
#include <vector>

#include "bench/bench_data.h"

namespace raw {

// The fetches and stores that dbstore makes for each entry in turn, with
// the keys and contents built in reused buffers.
void store_all(GDBM_FILE f, const std::vector<bench::Entry>& entries);

// For each entry's name: the page key's fetch and, for a multi-entry
// content, the fetch of every listed entry, each content split in place.
// With exact, only entries whose extension equals the entry's own are
// fetched (dblookup_exact's filter).  Return the number of entries found
// (with exact: of names that found one).
std::size_t lookup(GDBM_FILE f, const std::vector<bench::Entry>& entries,
                   bool exact);

enum class Match { wildcard, regex, descriptions };

// An unsorted walk over every key that fetches and splits each entry,
// matches its name (and with descriptions its description, word by word
// for a wildcard), and sorts the matches by key.  Return their number.
std::size_t pattern(GDBM_FILE f, const char* pattern, Match how);

// The floor of any search over every entry: GDBM's own walk, fetching
// (and releasing) each key's content, nothing else.  Return the number of
// keys.
std::size_t walk_fetch(GDBM_FILE f);

// The floor of a search that can decide from the keys alone: GDBM's own
// walk over every key, nothing fetched.  Return the number of keys.
std::size_t walk_keys(GDBM_FILE f);

// Every key read with GDBM's own walk and sorted with std::sort.  The keys
// are released untimed by the caller through the returned buffers.
std::vector<datum> sorted_keys(GDBM_FILE f);

// For each name in dir: open, a one-extent FIEMAP query, close.  Return the
// number of files whose extent was read.
std::size_t fiemap(const bench::Directory& dir);

}  // namespace raw

#endif  // MANIDX_BENCH_RAW_GDBM_H
