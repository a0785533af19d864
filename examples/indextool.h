/* SPDX-License-Identifier: GPL-3.0-or-later */
// The commands of the example program, as functions that write to a
// stream, so that tests and benchmarks can run them in-process.
#ifndef MANIDX_EXAMPLES_INDEXTOOL_H
#define MANIDX_EXAMPLES_INDEXTOOL_H

#include <manidx/indexdb.h>
#include <signal.h>
#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace indextool {

// Exit statuses.  The libraries end with status 2 on a corrupt index or a
// bad expression; the program's own reports use these.
constexpr int kFailure = 1;          // bad input; an index was not replaced
constexpr int kUsage = 2;            // a usage error
constexpr int kUnreadablePages = 3;  // index written, some pages unread
constexpr int kUnreadableDirs = 4;   // index kept as it was: directories
                                     // of the tree could not be read

// "1 page", "2 pages": n and the word that goes with it.
std::string counted(std::size_t n, const char* one, const char* many);

// SIGHUP, SIGINT and SIGTERM: the signals the cleanup stack handles, held
// back where a file exists that its cleanup does not know of yet.
sigset_t fatal_signals();

// The exact text of the exit statuses, for --help and the manual page.
extern const char kExitStatusText[];

// Open the index at path with GDBM's flags (GDBM_READER or GDBM_WRITER) and
// check its version stamp.  Ends the process with status kFailure and a
// message that says why when it cannot: missing, permission denied, locked
// by another program, not an index, damaged or truncated, in need of
// recovery, or of another version (with how to rebuild it).
man_gdbm_wrapper open_index(const char* path, int flags);

struct IndexOptions {
  bool progress = false;  // keep a progress line on standard error
  unsigned jobs = 0;      // threads reading pages; 0 for one per online CPU
  bool force = false;     // replace db even when it is no index
  // Called with 0 once the new file is claimed and then with the count of
  // pages stored after each page, on the calling thread (the tests end
  // runs at chosen points here).
  std::function<void(std::size_t pages)> on_progress;
};

struct IndexSummary {
  std::size_t pages = 0;             // page files and links stored
  std::size_t names = 0;             // further names of NAME sections
                                     // stored (kind C)
  std::size_t keys = 0;              // distinct page keys
  std::size_t skipped = 0;           // directory entries that are no page file
  std::size_t kept = 0;              // pages whose entry an earlier one kept
  std::size_t unreadable_pages = 0;  // stored without description
  std::size_t unreadable_dirs = 0;   // section directories not read
  int resource_error = 0;  // EMFILE, ENFILE or ENOMEM when a page failed
                           // for want of them: db is then not replaced
  bool replaced = false;   // db now holds the new index
  double seconds = 0;
  std::vector<std::string> warnings;  // one line each, in walk order
};

// Index one hierarchy of tree (tree/manN/, or tree/LANG/manN/ when lang is
// not empty) into db, stamped with its version: one entry per page file
// or link, and one of kind C for each further name a NAME section lists.
// The index is built on a GDBM_NEWDB write handle (the library's writer
// lock and private file) and published with man_gdbm_commit only when
// every section directory was read and no page failed for want of
// descriptors or memory; else db stays as it was and nothing of the new
// index is left, also on SIGHUP, SIGINT and SIGTERM.  Pages are read by
// opts.jobs threads and stored from the calling thread in walk order (by
// file name), through a batch (dbbatch_store) whose records past its first
// stores reach GDBM at the end in the order of its buckets, so that the
// file is the same for the same tree whatever the number of threads or the
// order in which the files were written.  Ends the process with status
// kFailure and a message when the hierarchy cannot be read, db exists and
// is no index (unless opts.force), another run is writing db, or the new
// index cannot be created, written or published.
IndexSummary index_hierarchy(const std::string& tree, const std::string& lang,
                             const std::string& db, const IndexOptions& opts);

// One line for the entry; control characters show as \xHH.  Short:
// "name (ext) - description" ("name (ext)" without one).  Long:
// "name(ext) sec=... kind=... comp=... mtime=DATE pointer=... filter=...:"
// and the description after a blank when it has one, DATE in UTC as
// "2020-09-13T12:26:40.000000123Z".
void print_entry(FILE* out, const mandata& entry, bool long_form = true);

// The commands.  Each prints one line per entry found and returns the
// number of entries.
std::size_t lookup(FILE* out, man_gdbm_wrapper db, const char* name,
                   const char* section, bool exact, bool match_case,
                   bool long_form = true);
std::size_t search(FILE* out, man_gdbm_wrapper db, const char* pattern,
                   const char* section, bool match_case, bool regex,
                   bool descriptions, bool long_form = true);
// Every entry in the long form.
std::size_t dump(FILE* out, man_gdbm_wrapper db);

// Delete the entry of name with extension ext.  Return true when one was
// deleted.
bool remove_entry(man_gdbm_wrapper db, const char* name, const char* ext);

}  // namespace indextool

#endif  // MANIDX_EXAMPLES_INDEXTOOL_H
