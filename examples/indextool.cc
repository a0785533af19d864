// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <ctype.h>
#include <errno.h>
#include <error.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <manutil/cleanup.h>
#include <manutil/linelength.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>
#include <wctype.h>
#include <xalloc.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <string_view>
#include <vector>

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

// Keeps one line on standard error up to date, fitted to the terminal's
// width so that it never wraps: shown at the first page, then at most ten
// times a second, and cleared at the end.  What gives way is the path,
// from its start, never the count.
class Progress {
 public:
  Progress(bool on, std::string what) : on_(on), what_(std::move(what)) {}
  ~Progress() { clear(); }

  void clear() {
    if (shown_) fputs("\r\033[K", stderr);
    shown_ = false;
  }

  void tick(std::size_t pages) {
    if (!on_) return;
    double t = now();
    if (t - last_ < 0.1) return;
    last_ = t;
    std::size_t width = static_cast<std::size_t>(get_line_length());
    std::string line = fit(pages, width > 1 ? width - 1 : 0);
    fprintf(stderr, "\r%s\033[K", line.c_str());
    fflush(stderr);
    shown_ = true;
  }

 private:
  // The characters of UTF-8 text (a path in another coding counts its
  // bytes, near enough), and its last n of them.
  static std::size_t chars(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(),
        [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
  }
  static std::string last_chars(const std::string& s, std::size_t n) {
    std::size_t at = s.size();
    while (at > 0 && n > 0) {
      --at;
      if ((static_cast<unsigned char>(s[at]) & 0xc0) != 0x80) --n;
    }
    return s.substr(at);
  }

  std::string fit(std::size_t pages, std::size_t room) const {
    std::string bare = counted(pages, "page", "pages");
    std::string count = ": " + bare;
    std::string line = "indexing " + what_ + count;
    if (room == 0 || chars(line) <= room) return line;
    const std::string head = "indexing ...";
    if (head.size() + count.size() < room) {
      std::size_t keep = room - head.size() - count.size();
      return head + last_chars(what_, keep) + count;
    }
    if (bare.size() > room) bare = std::to_string(pages);
    return bare;
  }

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

void print_list(FILE* out, gl_list_t list, bool long_form) {
  gl_list_iterator_t it = gl_list_iterator(list);
  const void* elt;
  while (gl_list_iterator_next(&it, &elt, nullptr)) {
    print_entry(out, *static_cast<const mandata*>(elt), long_form);
  }
  gl_list_iterator_free(&it);
}

std::size_t print_and_free(FILE* out, gl_list_t list, bool long_form) {
  print_list(out, list, long_form);
  std::size_t n = gl_list_size(list);
  gl_list_free(list);
  return n;
}

// "manidx-example index TREE DB" is how any of these files is made again.
[[noreturn]] void rebuild_hint(const char* path, const std::string& why) {
  error(kFailure, 0, "%s %s; rebuild it with: manidx-example index TREE %s",
        path, why.c_str(), path);
  abort();  // not reached: error ends the process
}

// Why the open failed, as the library reads what its failed open left.
[[noreturn]] void report_open_failure(const char* path) {
  const char* reason = "";
  const man_index_state state = man_gdbm_open_failure(&reason);
  const int err = errno;
  switch (state) {
    case MAN_INDEX_BUSY:
      error(kFailure, 0, "%s is locked by another program; try again later",
            path);
      break;
    case MAN_INDEX_NOT_INDEX:
      error(kFailure, 0, "%s is not an index file (%s)", path, reason);
      break;
    case MAN_INDEX_BYTE_SWAPPED:
      rebuild_hint(path, "was made on a machine of the other byte order");
    case MAN_INDEX_OTHER_OFFSET_SIZE:
      rebuild_hint(path, "was made on a machine with another file offset size");
    case MAN_INDEX_NEEDS_RECOVERY:
      rebuild_hint(path, "was left half-written and needs recovery");
    case MAN_INDEX_SYSTEM_ERROR:
      // No space for the private copy among them: the index is intact.
      error(kFailure, err, "cannot open index %s", path);
      break;
    default:
      rebuild_hint(path,
                   std::string("is truncated or damaged (") + reason + ")");
  }
  abort();
}

}  // namespace

const char kExitStatusText[] =
    "Exit status:\n"
    "  0  success\n"
    "  1  nothing found, bad input, or an index that could not be opened\n"
    "     or written (an existing index then stays as it was)\n"
    "  2  usage error (an invalid regular expression too) or damaged index\n"
    "  3  index written, but some pages could not be read\n"
    "  4  index not replaced: directories of the tree could not be read\n";

man_gdbm_wrapper open_index(const char* path, int flags) {
  // What index would call it too, rather than what GDBM makes of the bytes;
  // and nothing that is no regular file reaches an open that could block.
  const man_index_state state = man_gdbm_examine(path, nullptr, nullptr);
  if (state == MAN_INDEX_SYSTEM_ERROR)
    error(kFailure, errno, "cannot open index %s", path);
  if (state == MAN_INDEX_NOT_INDEX)
    error(kFailure, 0, "%s is not an index file", path);
  man_gdbm_wrapper db = man_gdbm_open_wrapper(path, flags);
  if (db == nullptr) report_open_failure(path);
  if (dbver_rd(db) != 0) {
    char* stamp = dbver_get(db);
    std::string found = stamp ? stamp : "";
    free(stamp);
    man_gdbm_abandon(db);  // a write handle publishes nothing
    if (found.empty()) {
      error(kFailure, 0, "%s has no version stamp: not an index of version %s",
            path, VER_ID);
    }
    rebuild_hint(path, "is an index of version " + found + ", not " + VER_ID);
  }
  return db;
}

namespace {

// Whether the file at path may be replaced by a new index: it is one (of
// any version, damaged or not), or it is missing.  Anything else is some
// other file given by mistake.
bool replaceable(const char* path, std::string* why) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT;
  if (!S_ISREG(st.st_mode)) {
    *why = "is not a regular file";
    return false;
  }
  if (access(path, R_OK) != 0) {
    *why = std::string("cannot be read (") + strerror(errno) + ")";
    return false;
  }
  switch (man_gdbm_examine(path, nullptr, nullptr)) {
    case MAN_INDEX_NOT_INDEX:
      *why = "is not an index file";
      return false;
    case MAN_INDEX_UNSTAMPED:
      *why = "is a GDBM file without an index's version stamp";
      return false;
    default:
      return true;  // a damaged index too: the rebuild is the cure
  }
}

// The new index of one run, from its claim to its commit or abandon, on
// the library's atomic publication: the write handle of GDBM_NEWDB holds
// the index's writer lock and builds a private file that only
// man_gdbm_commit puts in DB's place; man_gdbm_abandon drops it, and a run
// that ends without either leaves DB as it was.  The library removes the
// private file too when SIGHUP, SIGINT or SIGTERM ends the run
// (man_gdbm_discard_on_signal), rather than leaving it to the next writer.
// Every failure ends the process with status kFailure and a message.
class NewIndex {
 public:
  explicit NewIndex(const std::string& db_path) : db_path_(db_path) {
    db_ = man_gdbm_open_wrapper(db_path_.c_str(), GDBM_NEWDB);
    if (db_ == nullptr) {
      if (man_gdbm_open_failure(nullptr) == MAN_INDEX_BUSY) {
        error(kFailure, 0,
              "%s is being written by another run; try again later",
              db_path_.c_str());
      }
      error(kFailure, errno, "cannot create index %s", db_path_.c_str());
    }
    if (man_gdbm_discard_on_signal(db_) != 0) {
      man_gdbm_abandon(db_);
      error(kFailure, 0, "cannot register the removal of %s's new index",
            db_path_.c_str());
    }
    dbver_wr(db_);
  }
  NewIndex(const NewIndex&) = delete;
  NewIndex& operator=(const NewIndex&) = delete;
  ~NewIndex() { abandon(); }

  man_gdbm_wrapper db() const { return db_; }

  // Put the new index in DB's place.
  void commit() {
    if (man_gdbm_commit(release()) != 0) {
      error(kFailure, errno, "cannot write index %s", db_path_.c_str());
    }
  }

  // Drop the new index; DB stays as it was.
  void abandon() {
    if (db_ == nullptr) return;
    man_gdbm_abandon(release());
  }

 private:
  man_gdbm_wrapper release() {
    man_gdbm_wrapper db = db_;
    db_ = nullptr;
    return db;
  }

  std::string db_path_;
  man_gdbm_wrapper db_ = nullptr;
};

void store_page(dbbatch* db, const pagetree::Page& page, IndexSummary* sum) {
  mandata info = {};
  info.ext = page.parts.ext.c_str();
  info.sec = page.section.c_str();
  info.id = page.kind;
  info.pointer = page.pointer.empty() ? nullptr : page.pointer.c_str();
  info.comp = page.parts.comp.empty() ? nullptr : page.parts.comp.c_str();
  info.whatis = page.whatis.c_str();
  info.mtime = page.mtime;
  if (dbbatch_store(db, &info, page.parts.name.c_str()) == 1) ++sum->kept;
}

// fn(name, key) for each further name of page whose key is not own, the
// key of the page's own name: the names that get entries of their own.
// Only page files (kind A) have further names of their own.
template <typename Fn>
void for_each_further_name(const pagetree::Page& page, const char* own,
                           Fn fn) {
  if (page.kind != 'A') return;
  for (std::size_t i = 0; i < page.names.size(); ++i) {
    const std::string& name = page.names[i];
    char* key = name_to_key(name.c_str());
    if (strcmp(key, own) != 0) {
      fn(name, key,
         i < page.descriptions.size() ? page.descriptions[i] : page.whatis);
    }
    free(key);
  }
}

// The further names that a page's NAME section lists ("systemd, init"),
// each under its own key as kind C pointing to the page.  A page file (A)
// or link (B) of the same name and extension wins over it whichever is
// stored first: the store's rule lets a lower kind replace a higher one
// and never the other way round.
// own is the key of the page's own name.
void store_names(dbbatch* db, const pagetree::Page& page, const char* own,
                 IndexSummary* sum) {
  // Each name gets the description of its own NAME line.
  for_each_further_name(
      page, own,
      [&](const std::string& name, const char*, const std::string& whatis) {
        mandata info = {};
        info.ext = page.parts.ext.c_str();
        info.sec = page.section.c_str();
        info.id = 'C';
        info.pointer = page.parts.name.c_str();
        info.comp = page.parts.comp.empty() ? nullptr : page.parts.comp.c_str();
        info.whatis = whatis.c_str();
        info.mtime = page.mtime;
        dbbatch_store(db, &info, name.c_str());
        ++sum->names;
      });
}

// One page into the index: its entry, the further names of its NAME
// section, and what could not be read of it into the summary.
void add_page(dbbatch* db, const pagetree::Page& page, IndexSummary* sum) {
  if (page.error != 0) {
    sum->warnings.push_back("cannot read " + page.path + ": " +
                            strerror(page.error));
    // Out of descriptors or memory is this run's failing, not the page's:
    // an index without those descriptions replaces nothing.
    if (page.error == EMFILE || page.error == ENFILE || page.error == ENOMEM) {
      sum->resource_error = page.error;
    }
    ++sum->unreadable_pages;
  }
  if (!page.warning.empty()) sum->warnings.push_back(page.warning);
  store_page(db, page, sum);
  char* key = name_to_key(page.parts.name.c_str());
  ++sum->pages;
  store_names(db, page, key, sum);
  free(key);
}

// The distinct keys that a build's pages are stored under: their own
// names' and the further names' of their NAME sections (add_page stores
// those).  Counted on the reading threads, a shard a lock, so that the
// storing thread, which a large build waits for, does not: the set of a
// million keys was an eighth of that thread's time.  A shard is a table of
// views of its keys, which lie in blocks of its own: both go at once at
// the end, where freeing 1.15 million keys one by one (fifty copies of the
// manual tree) took the calling thread 1.2 s.
class KeySet {
 public:
  void add_keys_of(const pagetree::Page& page) {
    char* own = name_to_key(page.parts.name.c_str());
    for_each_further_name(page, own,
                          [&](const std::string&, const char* key,
                              const std::string&) { add(key); });
    add(own);
    free(own);
  }

  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) n += s.used;
    return n;
  }

 private:
  // A slot with a null data() is free; a key, even an empty one, has
  // bytes of its own in the shard's blocks.
  struct Shard {
    std::mutex m;
    std::pmr::monotonic_buffer_resource bytes;
    std::vector<std::string_view> slots;  // open addressing, 2^k of them
    std::size_t used = 0;
  };

  void add(std::string_view key) {
    std::size_t hash = std::hash<std::string_view>()(key);
    Shard& s = shards_[hash % kShards];
    hash /= kShards;
    std::lock_guard<std::mutex> lock(s.m);
    if ((s.used + 1) * 2 > s.slots.size()) grow(&s);
    std::string_view* slot = find(s.slots, key, hash);
    if (slot->data() != nullptr) return;
    char* copy = static_cast<char*>(s.bytes.allocate(key.size() + 1, 1));
    memcpy(copy, key.data(), key.size());
    *slot = std::string_view(copy, key.size());
    ++s.used;
  }

  // The slot holding key, or the free one where it goes.
  static std::string_view* find(std::vector<std::string_view>& slots,
                                std::string_view key, std::size_t hash) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots[i].data() == nullptr || slots[i] == key) return &slots[i];
    }
  }

  static void grow(Shard* s) {
    std::vector<std::string_view> bigger(
        std::max<std::size_t>(1024, s->slots.size() * 2));
    for (std::string_view k : s->slots) {
      if (k.data() != nullptr)
        *find(bigger, k, std::hash<std::string_view>()(k) / kShards) = k;
    }
    s->slots.swap(bigger);
  }

  static constexpr std::size_t kShards = 64;
  std::array<Shard, kShards> shards_;
};

}  // namespace

std::string counted(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

sigset_t fatal_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&set, sig);
  return set;
}

IndexSummary index_hierarchy(const std::string& tree, const std::string& lang,
                             const std::string& db_path,
                             const IndexOptions& opts) {
  IndexSummary sum;
  double start = now();
  std::string why;
  if (!opts.force && !replaceable(db_path.c_str(), &why)) {
    error(kFailure, 0, "%s %s; use --force to replace it", db_path.c_str(),
          why.c_str());
  }
  pagetree::Hierarchy h;
  std::string err;
  if (!pagetree::open_hierarchy(tree, lang, &h, &err)) {
    error(kFailure, 0, "%s", err.c_str());
  }

  NewIndex index(db_path);
  // The stores wait in memory and reach GDBM at the end in the order of
  // its buckets: at fifty copies of the manual tree GDBM took several
  // times longer for the same records in the order the pages came.
  std::unique_ptr<dbbatch, void (*)(dbbatch*)> batch(dbbatch_new(index.db()),
                                                     dbbatch_free);
  if (opts.on_progress) opts.on_progress(0);
  KeySet keys;
  Progress bar(opts.progress, h.root);
  pagetree::WalkReport report;
  pagetree::walk(
      h, opts.jobs,
      [&](pagetree::Page&& page) {
        add_page(batch.get(), page, &sum);
        bar.tick(sum.pages);
        if (opts.on_progress) opts.on_progress(sum.pages);
      },
      &report, [&](const pagetree::Page& page) { keys.add_keys_of(page); });
  bar.clear();
  sum.keys = keys.size();
  sum.skipped = report.skipped;
  sum.unreadable_dirs = report.failed_dirs;
  for (std::string& w : report.warnings) sum.warnings.push_back(w);

  if (sum.unreadable_dirs == 0 && sum.resource_error == 0) {
    dbbatch_write(batch.release());
    index.commit();
    sum.replaced = true;
  } else {
    index.abandon();
  }
  sum.seconds = now() - start;
  return sum;
}

void print_entry(FILE* out, const mandata& e, bool long_form) {
  std::string line = printable(e.name ? e.name : "-");
  if (!long_form) {
    line += " (" + printable(e.ext) + ")";
    if (e.whatis && *e.whatis) line += " - " + printable(e.whatis);
    line += '\n';
    fputs(line.c_str(), out);
    return;
  }
  line += "(" + printable(e.ext) + ") sec=" + printable(e.sec) + " kind=";
  char id[2] = {e.id ? e.id : '?', '\0'};
  line += printable(id);
  line += " comp=" + printable(dash_if_unset(e.comp));
  struct tm tm;
  char date[32] = "?";
  time_t sec = e.mtime.tv_sec;
  if (gmtime_r(&sec, &tm))
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char mtime[64];
  snprintf(mtime, sizeof mtime, " mtime=%s.%09ldZ", date,
           static_cast<long>(e.mtime.tv_nsec));
  line += mtime;
  line += " pointer=" + printable(dash_if_unset(e.pointer));
  line += " filter=" + printable(dash_if_unset(e.filter)) + ":";
  if (e.whatis && *e.whatis) line += " " + printable(e.whatis);
  line += '\n';
  fputs(line.c_str(), out);
}

std::size_t lookup(FILE* out, man_gdbm_wrapper db, const char* name,
                   const char* section, bool exact, bool match_case,
                   bool long_form) {
  if (!exact) {
    return print_and_free(out, dblookup_all(db, name, section, match_case),
                          long_form);
  }
  mandata* entry = dblookup_exact(db, name, section, match_case);
  if (entry == nullptr) return 0;
  print_entry(out, *entry, long_form);
  free_mandata_struct(entry);
  return 1;
}

namespace {

// Whether pattern matches a whole word of text in its case: the words as
// word_fnmatch cuts them (two or more letters of the locale or
// underscores), matched without FNM_CASEFOLD.
bool word_fnmatch_in_case(const char* pattern, const char* text) {
  std::string word;
  std::size_t chars = 0;
  mbstate_t state = {};
  const bool multibyte = MB_CUR_MAX > 1;
  const char* end = text + strlen(text);
  for (const char* p = text;;) {
    std::size_t len = 1;
    bool letter = false;
    if (p < end) {
      if (multibyte) {
        wchar_t wc;
        std::size_t n =
            mbrtowc(&wc, p, static_cast<std::size_t>(end - p), &state);
        if (n == static_cast<std::size_t>(-1) ||
            n == static_cast<std::size_t>(-2) || n == 0) {
          state = mbstate_t{};
        } else {
          len = n;
          letter = iswalpha(static_cast<wint_t>(wc)) || wc == L'_';
        }
      } else {
        unsigned char c = static_cast<unsigned char>(*p);
        letter = isalpha(c) || c == '_';
      }
    }
    if (letter) {
      word.append(p, len);
      ++chars;
      p += len;
      continue;
    }
    if (chars >= 2 && fnmatch(pattern, word.c_str(), 0) == 0) return true;
    if (p >= end) return false;
    word.clear();
    chars = 0;
    p += len;
  }
}

}  // namespace

std::size_t search(FILE* out, man_gdbm_wrapper db, const char* pattern,
                   const char* section, bool match_case, bool regex,
                   bool descriptions, bool long_form) {
  gl_list_t found =
      dblookup_pattern(db, pattern, section, match_case, regex, descriptions);
  // The library's word matcher ignores case whatever the caller asks: a
  // search in its case keeps the entries whose name or a word of whose
  // description matches in its case.
  if (match_case && descriptions && !regex) {
    for (std::size_t i = gl_list_size(found); i-- > 0;) {
      const mandata* e = static_cast<const mandata*>(gl_list_get_at(found, i));
      const char* name = e->name ? e->name : "";
      if (fnmatch(pattern, name, 0) != 0 &&
          !word_fnmatch_in_case(pattern, e->whatis ? e->whatis : "")) {
        gl_list_remove_at(found, i);
      }
    }
  }
  return print_and_free(out, found, long_form);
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
