/* SPDX-License-Identifier: GPL-3.0-or-later */
// Walking a manual tree: page file names, their kinds and times, and their
// descriptions through the NAME-section reader (namesection.h), with ".so"
// stubs followed inside the hierarchy.
//
// Thread safety: no function shares state; walks may run at once.
#ifndef MANIDX_EXAMPLES_PAGETREE_H
#define MANIDX_EXAMPLES_PAGETREE_H

#include <time.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagetree {

// The parts of a page file name "name.ext[.comp]".  comp is empty when the
// file carries no compression extension.
struct PageName {
  std::string name;
  std::string ext;
  std::string comp;
};

// Split a page file's base name; nullopt when it is no page name (no
// extension, an empty name or extension, or a tab, which the index cannot
// hold).
std::optional<PageName> parse_page_name(std::string_view file);

// One page file of a hierarchy.
struct Page {
  std::string path;     // the file as found in the tree
  std::string section;  // from the section directory's name, "1" for man1
  PageName parts;
  char kind = 'A';      // 'A' a page file, 'B' a symbolic link to a page of
                        // the same hierarchy or a ".so" stub including one
  std::string pointer;  // for 'B': the name of the page it leads to
  struct timespec mtime = {0, 0};  // of the file itself, links not followed
  // Of the page, or of the page a stub or link leads to: that of the line
  // of its NAME section that lists this file's name, else the first.
  std::string whatis;
  std::vector<std::string> names;  // 'A': the names its NAME section lists
  // 'A': one for each of names, of the name's own NAME line (else whatis).
  std::vector<std::string> descriptions;
  int error = 0;        // errno when the page could not be read
  std::string warning;  // a ".so" stub that leads nowhere or in a circle
};

// A section directory of a hierarchy.
struct Section {
  std::string dir;       // tree/man1 or tree/LANG/man1
  std::string section;   // "1"
  std::string real_dir;  // dir with every link resolved ("" when unknown)
};

// One hierarchy of a tree: tree/man*/, or tree/LANG/man*/.
struct Hierarchy {
  std::string root;  // tree or tree/LANG
  std::vector<Section> sections;
};

// What a walk met besides pages.
struct WalkReport {
  std::size_t skipped = 0;  // entries of section directories that are no page
  std::size_t failed_dirs = 0;        // section directories not read
  std::vector<std::string> warnings;  // one line for each
};

// The section directories of one hierarchy, tree/manN/ when lang is empty,
// tree/LANG/manN/ otherwise, sorted by name.  Return false with *error set
// when the hierarchy cannot be read or holds no section directory.
bool section_dirs(const std::string& tree, const std::string& lang,
                  std::vector<Section>* sections, std::string* error);

// section_dirs into h, with h->root set.
bool open_hierarchy(const std::string& tree, const std::string& lang,
                    Hierarchy* h, std::string* error);

// Every page of h, section by section in order and, within a section, in
// the byte order of the file names, handed to fn on the calling thread:
// the order depends on the tree's contents alone, not on how a directory
// lists its entries, where their data lies, the number of threads or
// whether the data has reached the disk.  The sorted listing is cut into
// batches (a few dozen entries first, then up to a few hundred), each
// opened, ordered by where its files' data lies on the device and read in
// that order by one thread, on the descriptors that the ordering opened
// (one open a file); the first batch is being read while the rest is
// ordered.  jobs threads (0: one per online CPU), the one that lists the
// directories among them, take the batches, several at once, tell the
// pages from other entries and read their descriptions; they
// block SIGHUP, SIGINT and SIGTERM, which reach the calling thread only,
// and open their files on descriptor tables of their own, which hold only
// standard input, output and error of the caller's descriptors (where the
// kernel allows; else they share the caller's table).
//
// A page is a file named as a page; a link is kind 'B' only when it leads
// to a file named as a page in a section directory of h; elsewhere (an
// alternatives entry, a file outside the tree) it stands for a page of its
// own name.  A ".so" stub is followed, also through further stubs, to a
// page of h: it becomes kind 'B' pointing to that page, with its
// description; a target that is missing, outside h's section directories
// or leads back to a stub already seen leaves it kind 'A' without
// description and sets its warning.  Dangling links, links to directories
// and names that are no page count in report->skipped, and each dangling
// link is named in report->warnings ("PATH: dangling link to TARGET"); a
// section
// directory that cannot be read is named in report->warnings and counted
// in report->failed_dirs, and the walk goes on.
//
// The threads run at most a few thousand pages ahead of fn: a caller
// slower than the reading holds them, and the pages waiting for it stay a
// few MiB.
//
// read, when given, sees each page on the thread that read it, before fn
// gets it: work of the caller's that needs no order goes there, off the
// calling thread.  It is called from several threads at once, and can use
// no descriptor of the caller's but the standard three.
void walk(const Hierarchy& h, unsigned jobs,
          const std::function<void(Page&&)>& fn, WalkReport* report,
          const std::function<void(const Page&)>& read = nullptr);

// The language directories of tree (those holding a section directory),
// sorted.
std::vector<std::string> languages(const std::string& tree);

}  // namespace pagetree

#endif  // MANIDX_EXAMPLES_PAGETREE_H
