// The commands of the example program, as functions that write to a
// stream, so that tests and benchmarks can run them in-process.
#ifndef MANIDX_EXAMPLES_INDEXTOOL_H
#define MANIDX_EXAMPLES_INDEXTOOL_H

#include <manidx/indexdb.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace indextool {

// Exit status of every failure that the program reports itself (bad input);
// the libraries end with status 2 on a corrupt index or a bad expression.
constexpr int kFailure = 1;

// Open the index at path with GDBM's flags (GDBM_READER or GDBM_WRITER) and
// check its version stamp.  Ends the process with a message and status
// kFailure when the file is missing, is no index, or is of another version.
man_gdbm_wrapper open_index(const char* path, int flags);

struct IndexSummary {
  std::size_t pages = 0;    // entries stored
  std::size_t keys = 0;     // distinct page keys
  std::size_t skipped = 0;  // directory entries that are no page file
  std::size_t kept = 0;     // pages whose entry an earlier one kept
  double seconds = 0;
  std::vector<std::string> warnings;
};

// Index one hierarchy of tree (tree/manN/, or tree/LANG/manN/ when lang is
// not empty) into a new index file db, stamped with its version.  With
// progress, a progress line is kept on standard error.  Ends the process
// with status kFailure when the hierarchy cannot be read or db cannot be
// created.
IndexSummary index_hierarchy(const std::string& tree, const std::string& lang,
                             const std::string& db, bool progress);

// One line for the entry: "name(ext) sec=... kind=... comp=... mtime=s.ns
// pointer=... filter=...:" and the description after a blank when it has
// one; control characters show as \xHH.
void print_entry(FILE* out, const mandata& entry);

// The commands.  Each prints one line per entry found and returns the
// number of entries.
std::size_t lookup(FILE* out, man_gdbm_wrapper db, const char* name,
                   const char* section, bool exact, bool match_case);
std::size_t search(FILE* out, man_gdbm_wrapper db, const char* pattern,
                   const char* section, bool match_case, bool regex,
                   bool descriptions);
std::size_t dump(FILE* out, man_gdbm_wrapper db);

// Delete the entry of name with extension ext.  Return true when one was
// deleted.
bool remove_entry(man_gdbm_wrapper db, const char* name, const char* ext);

}  // namespace indextool

#endif  // MANIDX_EXAMPLES_INDEXTOOL_H
