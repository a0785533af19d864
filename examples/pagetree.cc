#include <config.h>
// (gnulib's configuration comes before every other header)

#include <dirent.h>
#include <errno.h>
#include <gl_array_list.h>
#include <gl_xlist.h>
#include <manutil/fileorder.h>
#include <manutil/strcontainers.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <unordered_set>

#include "examples/namesection.h"
#include "examples/pagetree.h"

namespace pagetree {
namespace {

constexpr std::array<std::string_view, 8> kCompressions = {
    "gz", "z", "Z", "bz2", "xz", "lzma", "zst", "lz"};

// The section of a section directory name ("man3" gives "3"), or "".
std::string section_of(std::string_view dir) {
  // A tab would split the stored content's fields.
  if (dir.size() <= 3 || dir.substr(0, 3) != "man" ||
      dir.find('\t') != std::string_view::npos) {
    return {};
  }
  return std::string(dir.substr(3));
}

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The entries of dir other than . and .., or false with errno set.
bool list_dir(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names->push_back(e->d_name);
    }
    errno = 0;
  }
  int saved = errno;
  closedir(d);
  errno = saved;
  return saved == 0;
}

// names in the order in which their data lies on the device; names that
// order_files drops (it cannot open them) follow at the end, so that a page
// that cannot be read is still listed.
std::vector<std::string> physical_order(const std::string& dir,
                                        const std::vector<std::string>& names) {
  gl_list_t list = new_string_list(&gl_array_list_implementation, true);
  for (const std::string& n : names) {
    gl_list_add_last(list, xstrdup(n.c_str()));
  }
  order_files(dir.c_str(), &list);
  std::vector<std::string> ordered;
  ordered.reserve(names.size());
  gl_list_iterator_t it = gl_list_iterator(list);
  const void* elt;
  while (gl_list_iterator_next(&it, &elt, nullptr)) {
    ordered.emplace_back(static_cast<const char*>(elt));
  }
  gl_list_iterator_free(&it);
  gl_list_free(list);
  if (ordered.size() < names.size()) {
    std::unordered_set<std::string> seen(ordered.begin(), ordered.end());
    for (const std::string& n : names) {
      if (!seen.count(n)) ordered.push_back(n);
    }
  }
  return ordered;
}

// Fill page from the directory entry name in dir; false when it is no page.
bool make_page(const std::string& dir, const std::string& section,
               const std::string& name, Page* page) {
  std::optional<PageName> parts = parse_page_name(name);
  if (!parts) return false;
  std::string path = dir + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  page->kind = 'A';
  page->pointer.clear();
  if (S_ISLNK(st.st_mode)) {
    char* target = realpath(path.c_str(), nullptr);
    struct stat tst;
    bool regular =
        target != nullptr && stat(target, &tst) == 0 && S_ISREG(tst.st_mode);
    if (regular) {
      std::string base = target;
      std::optional<PageName> to =
          parse_page_name(base.substr(base.rfind('/') + 1));
      // A link to a file not named as a page is that page itself.
      if (to) {
        page->kind = 'B';
        page->pointer = to->name;
      }
    }
    free(target);
    if (!regular) return false;  // dangling, or a link to a directory
  } else if (!S_ISREG(st.st_mode)) {
    return false;
  }
  page->path = std::move(path);
  page->section = section;
  page->parts = std::move(*parts);
  page->mtime = st.st_mtim;
  page->whatis = namesection::read_whatis(page->path, page->parts.comp);
  return true;
}

}  // namespace

std::optional<PageName> parse_page_name(std::string_view file) {
  if (file.find('\t') != std::string_view::npos) return std::nullopt;
  PageName out;
  std::size_t dot = file.rfind('.');
  if (dot != std::string_view::npos &&
      std::find(kCompressions.begin(), kCompressions.end(),
                file.substr(dot + 1)) != kCompressions.end()) {
    out.comp = std::string(file.substr(dot + 1));
    file = file.substr(0, dot);
    dot = file.rfind('.');
  }
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file.size()) {
    return std::nullopt;
  }
  out.name = std::string(file.substr(0, dot));
  out.ext = std::string(file.substr(dot + 1));
  return out;
}

bool section_dirs(const std::string& tree, const std::string& lang,
                  std::vector<Section>* sections, std::string* error) {
  std::string root = lang.empty() ? tree : tree + "/" + lang;
  std::vector<std::string> entries;
  if (!list_dir(root, &entries)) {
    *error = "cannot read manual tree " + root + ": " + strerror(errno);
    return false;
  }
  std::sort(entries.begin(), entries.end());
  sections->clear();
  for (const std::string& entry : entries) {
    std::string section = section_of(entry);
    std::string dir = root + "/" + entry;
    if (!section.empty() && is_dir(dir)) sections->push_back({dir, section});
  }
  if (sections->empty()) {
    *error = "no section directories (man*) in " + root;
    return false;
  }
  return true;
}

void walk_sections(const std::vector<Section>& sections,
                   const std::function<void(Page&&)>& fn, WalkReport* report) {
  for (const Section& s : sections) {
    std::vector<std::string> names;
    if (!list_dir(s.dir, &names)) {
      report->warnings.push_back("cannot read " + s.dir + ": " +
                                 strerror(errno));
      continue;
    }
    for (const std::string& name : physical_order(s.dir, names)) {
      Page page;
      if (make_page(s.dir, s.section, name, &page)) {
        fn(std::move(page));
      } else {
        ++report->skipped;
      }
    }
  }
}

std::vector<std::string> languages(const std::string& tree) {
  std::vector<std::string> entries, out;
  if (!list_dir(tree, &entries)) return out;
  for (const std::string& entry : entries) {
    if (!section_of(entry).empty()) continue;
    std::string dir = tree + "/" + entry;
    if (!is_dir(dir)) continue;
    std::vector<std::string> sub;
    if (!list_dir(dir, &sub)) continue;
    bool has_section = std::any_of(sub.begin(), sub.end(), [&](auto& s) {
      return !section_of(s).empty() && is_dir(dir + "/" + s);
    });
    if (has_section) out.push_back(entry);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pagetree
