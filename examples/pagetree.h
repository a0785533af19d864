/* SPDX-License-Identifier: GPL-3.0-or-later */
// Walking a manual tree: page file names, their kinds and times, and their
// descriptions through the NAME-section reader (namesection.h), with ".so"
// stubs followed inside the hierarchy.
//
// Thread safety: make_page and read_description share no state and may run
// in several threads at once.  list_names and list_section call
// order_files, which keeps its offsets in a process-wide map while it
// runs: one thread at a time.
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
  std::string whatis;   // of the page, or of the page a stub includes
  std::vector<std::string> names;  // 'A': the names its NAME section lists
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
  std::vector<std::string> warnings;  // section directories that failed
};

// The section directories of one hierarchy, tree/manN/ when lang is empty,
// tree/LANG/manN/ otherwise, sorted by name.  Return false with *error set
// when the hierarchy cannot be read or holds no section directory.
bool section_dirs(const std::string& tree, const std::string& lang,
                  std::vector<Section>* sections, std::string* error);

// section_dirs into h, with h->root set.
bool open_hierarchy(const std::string& tree, const std::string& lang,
                    Hierarchy* h, std::string* error);

// The entries of section s other than . and .., in the order in which
// their data lies on the device.  Return false, with a message in
// report->warnings, when the directory cannot be read.
bool list_names(const Section& s, std::vector<std::string>* names,
                WalkReport* report);

// Fill *page from the entry name of section s, everything but whatis,
// error and warning; false when it is no page (see list_section).
bool make_page(const Hierarchy& h, const Section& s, const std::string& name,
               Page* page);

// Append the pages of section s to *pages, in the order in which their data
// lies on the device, everything but whatis, error and warning filled in.
// A link is kind 'B' only when it leads to a file named as a page in a
// section directory of h; elsewhere (an alternatives entry, a file outside
// the tree) it stands for a page of its own name.  Dangling links, links
// to directories and names that are no page count in report->skipped.
// Return false, with a message in report->warnings, when the directory
// cannot be read.
bool list_section(const Hierarchy& h, const Section& s,
                  std::vector<Page>* pages, WalkReport* report);

// Read page's description (error is set when the file cannot be read).  A
// ".so" stub is followed, also through further stubs, to a page of h: the
// page becomes kind 'B' pointing to that page, with its description; a
// target that is missing, outside h's section directories or leads back to
// a stub already seen leaves page kind 'A' without description and sets
// warning.
void read_description(const Hierarchy& h, Page* page);

// list_section and read_description for every section of h in order,
// calling fn for each page.
void walk_sections(const Hierarchy& h, const std::function<void(Page&&)>& fn,
                   WalkReport* report);

// The language directories of tree (those holding a section directory),
// sorted.
std::vector<std::string> languages(const std::string& tree);

}  // namespace pagetree

#endif  // MANIDX_EXAMPLES_PAGETREE_H
