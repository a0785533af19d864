// Walking a manual tree: page file names, their kinds and times.  The
// descriptions come from the NAME-section reader (namesection.h).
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
  char kind = 'A';      // 'A' a page file, 'B' a symbolic link to a file
                        // named as a page
  std::string pointer;  // for 'B': the name of the page the link leads to
  struct timespec mtime = {0, 0};  // of the file itself, links not followed
  std::string whatis;
};

// What a walk met besides pages.
struct WalkReport {
  std::size_t skipped = 0;  // entries of section directories that are no page
  std::vector<std::string> warnings;  // section directories that failed
};

// A section directory of a hierarchy.
struct Section {
  std::string dir;      // tree/man1 or tree/LANG/man1
  std::string section;  // "1"
};

// The section directories of one hierarchy, tree/manN/ when lang is empty,
// tree/LANG/manN/ otherwise, sorted by name.  Return false with *error set
// when the hierarchy cannot be read or holds no section directory.
bool section_dirs(const std::string& tree, const std::string& lang,
                  std::vector<Section>* sections, std::string* error);

// Call fn for every page in the section directories, the files of each
// directory in the order in which their data lies on the device.
void walk_sections(const std::vector<Section>& sections,
                   const std::function<void(Page&&)>& fn, WalkReport* report);

// The language directories of tree (those holding a section directory),
// sorted.
std::vector<std::string> languages(const std::string& tree);

}  // namespace pagetree

#endif  // MANIDX_EXAMPLES_PAGETREE_H
