#include <config.h>
// (gnulib's configuration comes before every other header)

#include <errno.h>
#include <error.h>
#include <manutil/linelength.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <unordered_set>

#include "examples/indextool.h"
#include "examples/pagetree.h"
#include "gl_list.h"

namespace indextool {
namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Keeps one line on standard error up to date, cut to the terminal's width
// so that it never wraps: shown at the first page, then at most ten times a
// second, and cleared at the end.
class Progress {
 public:
  Progress(bool on, std::string what) : on_(on), what_(std::move(what)) {}
  ~Progress() {
    if (shown_) fputs("\r\033[K", stderr);
  }

  void tick(std::size_t pages) {
    if (!on_) return;
    double t = now();
    if (t - last_ < 0.1) return;
    last_ = t;
    std::string line =
        "indexing " + what_ + ": " + std::to_string(pages) + " pages";
    std::size_t width = static_cast<std::size_t>(get_line_length());
    if (width > 1 && line.size() > width - 1) line.resize(width - 1);
    fprintf(stderr, "\r%s\033[K", line.c_str());
    fflush(stderr);
    shown_ = true;
  }

 private:
  bool on_;
  bool shown_ = false;
  double last_ = 0;
  std::string what_;
};

// s with control characters as \xHH: an entry stays on its line, and an
// index from elsewhere cannot send escape sequences to the terminal.
std::string printable(const char* s) {
  std::string out;
  for (; *s; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == 0x7f) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void print_list(FILE* out, gl_list_t list) {
  gl_list_iterator_t it = gl_list_iterator(list);
  const void* elt;
  while (gl_list_iterator_next(&it, &elt, nullptr)) {
    print_entry(out, *static_cast<const mandata*>(elt));
  }
  gl_list_iterator_free(&it);
}

std::size_t print_and_free(FILE* out, gl_list_t list) {
  print_list(out, list);
  std::size_t n = gl_list_size(list);
  gl_list_free(list);
  return n;
}

}  // namespace

man_gdbm_wrapper open_index(const char* path, int flags) {
  struct stat st;
  if (stat(path, &st) != 0)
    error(kFailure, errno, "cannot open index %s", path);
  if (!S_ISREG(st.st_mode)) error(kFailure, 0, "%s is not an index file", path);
  gdbm_errno = GDBM_NO_ERROR;
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path, flags);
  if (db == nullptr) {
    if (gdbm_errno == GDBM_NO_ERROR) {
      error(kFailure, errno, "cannot open index %s", path);
    }
    error(kFailure, 0, "%s is not an index file (%s)", path,
          gdbm_strerror(gdbm_errno));
  }
  if (dbver_rd(db) != 0) {
    datum key = {const_cast<char*>(VER_KEY), sizeof VER_KEY};
    datum ver = gdbm_fetch(db->file, key);
    std::string found =
        ver.dptr ? std::string(ver.dptr, strnlen(ver.dptr, ver.dsize))
                 : std::string();
    free(ver.dptr);
    man_gdbm_close(db);
    if (found.empty()) {
      error(kFailure, 0, "%s has no version stamp: not an index of version %s",
            path, VER_ID);
    }
    error(kFailure, 0, "%s is an index of version %s, not %s", path,
          found.c_str(), VER_ID);
  }
  return db;
}

IndexSummary index_hierarchy(const std::string& tree, const std::string& lang,
                             const std::string& db_path, bool progress) {
  IndexSummary sum;
  double start = now();
  std::vector<pagetree::Section> sections;
  std::string err;
  if (!pagetree::section_dirs(tree, lang, &sections, &err)) {
    error(kFailure, 0, "%s", err.c_str());
  }
  man_gdbm_wrapper db = man_gdbm_open_wrapper(db_path.c_str(), GDBM_NEWDB);
  if (db == nullptr) {
    error(kFailure, errno, "cannot create index %s", db_path.c_str());
  }
  dbver_wr(db);
  std::unordered_set<std::string> keys;
  Progress bar(progress, lang.empty() ? tree : tree + "/" + lang);
  pagetree::WalkReport report;
  pagetree::walk_sections(
      sections,
      [&](pagetree::Page&& page) {
        mandata info = {};
        info.ext = page.parts.ext.c_str();
        info.sec = page.section.c_str();
        info.id = page.kind;
        info.pointer = page.pointer.empty() ? nullptr : page.pointer.c_str();
        info.comp = page.parts.comp.empty() ? nullptr : page.parts.comp.c_str();
        info.whatis = page.whatis.c_str();
        info.mtime = page.mtime;
        if (dbstore(db, &info, page.parts.name.c_str()) == 1) ++sum.kept;
        char* key = name_to_key(page.parts.name.c_str());
        keys.insert(key);
        free(key);
        bar.tick(++sum.pages);
      },
      &report);
  man_gdbm_close(db);
  sum.keys = keys.size();
  sum.skipped = report.skipped;
  sum.warnings = std::move(report.warnings);
  sum.seconds = now() - start;
  return sum;
}

void print_entry(FILE* out, const mandata& e) {
  std::string line = printable(e.name ? e.name : "-");
  line += "(" + printable(e.ext) + ") sec=" + printable(e.sec) + " kind=";
  char id[2] = {e.id ? e.id : '?', '\0'};
  line += printable(id);
  line += " comp=" + printable(dash_if_unset(e.comp));
  char mtime[48];
  snprintf(mtime, sizeof mtime, " mtime=%lld.%09ld",
           static_cast<long long>(e.mtime.tv_sec),
           static_cast<long>(e.mtime.tv_nsec));
  line += mtime;
  line += " pointer=" + printable(dash_if_unset(e.pointer));
  line += " filter=" + printable(dash_if_unset(e.filter)) + ":";
  if (e.whatis && *e.whatis) line += " " + printable(e.whatis);
  line += '\n';
  fputs(line.c_str(), out);
}

std::size_t lookup(FILE* out, man_gdbm_wrapper db, const char* name,
                   const char* section, bool exact, bool match_case) {
  if (!exact)
    return print_and_free(out, dblookup_all(db, name, section, match_case));
  mandata* entry = dblookup_exact(db, name, section, match_case);
  if (entry == nullptr) return 0;
  print_entry(out, *entry);
  free_mandata_struct(entry);
  return 1;
}

std::size_t search(FILE* out, man_gdbm_wrapper db, const char* pattern,
                   const char* section, bool match_case, bool regex,
                   bool descriptions) {
  return print_and_free(out, dblookup_pattern(db, pattern, section, match_case,
                                              regex, descriptions));
}

std::size_t dump(FILE* out, man_gdbm_wrapper db) {
  // Every name matches "*": the pattern walk visits each entry once, in
  // sorted key order, and skips the version stamp.
  return search(out, db, "*", nullptr, true, false, false);
}

bool remove_entry(man_gdbm_wrapper db, const char* name, const char* ext) {
  mandata info = {};
  info.ext = ext;
  return dbdelete(db, name, &info) == 0;
}

}  // namespace indextool
