// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
// (gnulib's configuration comes before every other header)

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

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

// The entries of dir but "." and "..", in the order readdir gives them,
// handed to emit in runs as they are read: the first run of first names,
// each next one twice as long up to largest, the last one what is left.
// False with errno set when dir cannot be read to its end; the runs read
// before have gone to emit.
template <typename Emit>
bool list_dir_in_runs(const std::string& dir, std::size_t first,
                      std::size_t largest, Emit emit) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  std::vector<std::string> run;
  std::size_t size = first;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      run.push_back(e->d_name);
      if (run.size() == size) {
        emit(std::move(run));
        run.clear();
        size = std::min(size * 2, largest);
      }
    }
    errno = 0;
  }
  int saved = errno;
  closedir(d);
  if (saved == 0 && !run.empty()) emit(std::move(run));
  errno = saved;
  return saved == 0;
}

bool list_dir(const std::string& dir, std::vector<std::string>* names) {
  return list_dir_in_runs(dir, SIZE_MAX, SIZE_MAX,
                          [&](std::vector<std::string>&& run) {
                            names->insert(names->end(),
                                          std::make_move_iterator(run.begin()),
                                          std::make_move_iterator(run.end()));
                          });
}

// Where the data of the open file fd begins on the device, as order_files
// reads it: the first extent's physical offset, 0 for a file without
// data, and UINT64_MAX (last) where the file system keeps no extent map or
// the data has no place yet (delayed allocation).
uint64_t physical_offset(int fd) {
  union {
    struct fiemap header;
    unsigned char bytes[sizeof(struct fiemap) + sizeof(struct fiemap_extent)];
  } request;
  memset(&request, 0, sizeof request);
  request.header.fm_length = FIEMAP_MAX_OFFSET;
  request.header.fm_extent_count = 1;
  if (ioctl(fd, FS_IOC_FIEMAP, &request.header) != 0) return UINT64_MAX;
  if (request.header.fm_mapped_extents == 0) return 0;
  const struct fiemap_extent& first = request.header.fm_extents[0];
  return (first.fe_flags & FIEMAP_EXTENT_UNKNOWN) ? UINT64_MAX
                                                  : first.fe_physical;
}

// A page file opened for both its place on the device and its reading, so
// that each costs one open: fd, or -1 with error the open's errno (0 when
// it failed for want of descriptors: the reading then opens it by name,
// after the batch's other descriptors are closed).
struct Opened {
  int fd = -1;
  int error = 0;
};

// The names of dir opened, and the order in which their data lies on the
// device (stable: names without a known place keep their order, last).
// O_NONBLOCK: a FIFO among the names would block the open until some
// writer came; O_NOCTTY: a terminal must not become the caller's.
std::vector<std::size_t> open_in_physical_order(
    const std::string& dir, const std::vector<std::string>& names,
    std::vector<Opened>* opened) {
  opened->assign(names.size(), Opened{});
  std::vector<std::pair<uint64_t, std::size_t>> places(names.size());
  int dir_fd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; i < names.size(); ++i) {
    places[i] = {UINT64_MAX, i};
    if (dir_fd < 0) continue;  // each is opened by name when read
    Opened& o = (*opened)[i];
    o.fd = openat(dir_fd, names[i].c_str(),
                  O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (o.fd < 0) {
      o.error = errno == EMFILE || errno == ENFILE ? 0 : errno;
      continue;
    }
    places[i].first = physical_offset(o.fd);
  }
  if (dir_fd >= 0) close(dir_fd);
  std::sort(places.begin(), places.end());
  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) order[i] = places[i].second;
  return order;
}

std::string real_path(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out = real;
  free(real);
  return out;
}

std::string_view dir_part(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view()
                                         : path.substr(0, slash);
}

std::string_view base_part(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool in_sections(const Hierarchy& h, std::string_view real_dir) {
  return std::any_of(h.sections.begin(), h.sections.end(),
                     [&](const Section& s) {
                       return !s.real_dir.empty() && s.real_dir == real_dir;
                     });
}

// Where the link name in s leads: the base name of the file and whether it
// lies in a section directory of h, or false when it leads to no regular
// file.  A target in the same directory, as most are, costs one readlink
// and one lstat; anything else is resolved in full.
bool resolve_link(const Hierarchy& h, const Section& s, const std::string& path,
                  std::string* target_base, bool* inside) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf - 1) {
    buf[n] = '\0';
    struct stat tst;
    if (strchr(buf, '/') == nullptr &&
        lstat((s.dir + "/" + buf).c_str(), &tst) == 0 &&
        !S_ISLNK(tst.st_mode)) {
      if (!S_ISREG(tst.st_mode)) return false;
      *target_base = buf;
      *inside = true;
      return true;
    }
  }
  std::string real = real_path(path);
  struct stat tst;
  if (real.empty() || stat(real.c_str(), &tst) != 0 || !S_ISREG(tst.st_mode)) {
    return false;
  }
  *target_base = std::string(base_part(real));
  *inside = in_sections(h, dir_part(real));
  return true;
}

// Fill *page from the entry name of section s, everything but whatis,
// names, error and warning; false when it is no page.  A link is kind 'B'
// only when it leads to a file named as a page in a section directory of
// h; elsewhere (an alternatives entry, a file outside the tree) it stands
// for a page of its own name.  Dangling links, links to directories and
// names that are no page are no page.
bool make_page(const Hierarchy& h, const Section& s, const std::string& name,
               Page* page) {
  std::optional<PageName> parts = parse_page_name(name);
  if (!parts) return false;
  std::string path = s.dir + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  page->kind = 'A';
  page->pointer.clear();
  if (S_ISLNK(st.st_mode)) {
    std::string base;
    bool inside = false;
    if (!resolve_link(h, s, path, &base, &inside)) {
      // A link to a directory is no page; a link to nothing is a page
      // gone missing, named in the report.
      struct stat tst;
      if (stat(path.c_str(), &tst) != 0) {
        char buf[4096];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        buf[n > 0 ? n : 0] = '\0';
        page->warning = path + ": dangling link to " + buf;
      }
      return false;
    }
    std::optional<PageName> to = parse_page_name(base);
    // A link to a file not named as a page, or to one outside the
    // hierarchy, is that page itself: pointing to its own name would make
    // it a link to nothing.
    if (to && inside) {
      page->kind = 'B';
      page->pointer = to->name;
    }
  } else if (!S_ISREG(st.st_mode)) {
    return false;
  }
  page->path = std::move(path);
  page->section = s.section;
  page->parts = std::move(*parts);
  page->mtime = st.st_mtim;
  return true;
}

// The file a ".so" request names, looked for from the hierarchy's root
// (".so man7/queue.7") and then from the stub's own directory, as written
// or with a compression extension.
std::string find_included(const Hierarchy& h, const std::string& stub_dir,
                          const std::string& target) {
  for (const std::string& base :
       {h.root + "/" + target, stub_dir + "/" + target}) {
    struct stat st;
    if (stat(base.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return base;
    for (std::string_view comp : kCompressions) {
      std::string path = base + "." + std::string(comp);
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
  }
  return {};
}

// Stubs may include stubs; a chain longer than this is taken for a loop
// that went unnoticed through names that differ.
constexpr int kMaxIncludes = 16;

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
    if (!section.empty() && is_dir(dir)) {
      sections->push_back({dir, section, real_path(dir)});
    }
  }
  if (sections->empty()) {
    *error = "no section directories (man*) in " + root;
    return false;
  }
  return true;
}

bool open_hierarchy(const std::string& tree, const std::string& lang,
                    Hierarchy* h, std::string* error) {
  h->root = lang.empty() ? tree : tree + "/" + lang;
  return section_dirs(h->root, "", &h->sections, error);
}

namespace {

// The ordering of a directory is cut into batches that reach the readers
// one by one: the first pages of a large directory are being read while
// the rest is still ordered, instead of every reader waiting for the sort
// of the whole directory.  The first batch is small, to start the readers
// soon; later ones grow, so that the device is read in longer runs, up to
// a few hundred: a batch's files stay open from their ordering to their
// reading, on the descriptor table of the thread that reads them (within
// the usual limit of 1024 descriptors), and the last batch of a walk is
// read by one thread alone.  The cuts are made in the sorted listing, never by timing, so that the walk
// order, and with it the index file, is the same whatever the number of
// threads.
constexpr std::size_t kFirstBatch = 64;
constexpr std::size_t kLargestBatch = 256;

// How far the working threads may run ahead of the caller: pages read and
// not yet taken, and batches ordered (their slots made) beyond the one the
// caller takes from.  A large build stores slower than fifteen threads
// read: at fifty copies of the manual tree the reading ended with a third
// of the pages still waiting in memory.  Enough to keep the caller fed,
// and what is waiting stays a few MiB.
constexpr std::size_t kMostPagesAhead = 8192;
constexpr std::size_t kMostBatchesAhead = 16;

// Read page's description and names (error is set when the file cannot be
// read).  A ".so" stub is followed, also through further stubs, to a page
// of h: the page becomes kind 'B' pointing to that page, with its
// description; a target that is missing, outside h's section directories
// or leads back to a stub already seen leaves page kind 'A' without
// description and sets warning.
// The description that a page's NAME section gives a file or link of
// that name: the name's own line's where the section lists it (a link
// domainname to hostname(1), whose NAME section has a line for each of its
// names), else the page's.
std::string description_for(const std::string& file_name,
                            const namesection::PageText& text) {
  auto lower = [](std::string s) {
    for (char& c : s)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string name = lower(file_name);
  for (std::size_t i = 0; i < text.names.size(); ++i) {
    if (lower(text.names[i]) == name) return text.descriptions[i];
  }
  return text.whatis;
}

void read_description(const Hierarchy& h, Page* page, const Opened& file) {
  namesection::PageText text;
  if (file.fd >= 0) {
    text = namesection::read_page(file.fd,
                                  namesection::hierarchy_coding(page->path));
  } else if (file.error != 0) {
    text.error = file.error;
  } else {
    text = namesection::read_page(page->path);
  }
  page->error = text.error;
  if (text.so_target.empty()) {
    page->whatis = description_for(page->parts.name, text);
    page->names = std::move(text.names);
    page->descriptions = std::move(text.descriptions);
    return;
  }
  std::vector<std::string> seen = {real_path(page->path)};
  std::string dir(dir_part(page->path));
  for (int hops = 0; hops < kMaxIncludes; ++hops) {
    std::string target = std::move(text.so_target);
    std::string found = find_included(h, dir, target);
    std::string real = found.empty() ? std::string() : real_path(found);
    // The included file may itself be a link out of the hierarchy (into
    // /etc/alternatives): what counts is the directory it is found in.
    if (real.empty() ||
        !in_sections(h, real_path(std::string(dir_part(found))))) {
      page->warning =
          page->path + ": .so " + target + ": no such page in " + h.root;
      return;
    }
    if (std::find(seen.begin(), seen.end(), real) != seen.end()) {
      page->warning = page->path + ": .so " + target + ": includes itself";
      return;
    }
    seen.push_back(real);
    text = namesection::read_page(found);
    if (text.error != 0) {
      page->warning =
          page->path + ": .so " + target + ": " + strerror(text.error);
      return;
    }
    if (text.so_target.empty()) {
      std::optional<PageName> to = parse_page_name(base_part(found));
      if (!to) break;
      page->kind = 'B';
      page->pointer = to->name;
      page->whatis = description_for(page->parts.name, text);
      return;
    }
    dir = std::string(dir_part(found));
  }
  page->warning = page->path + ": .so chain longer than " +
                  std::to_string(kMaxIncludes) + " pages";
}

// Every page costs its walking thread an open and a close, and each takes
// the lock of the process's descriptor table (with an open for the
// ordering and another for the reading, twice as many): at fifty copies of the manual tree the fifteen
// threads spent a tenth of their time waiting for it in the kernel.  So a
// walking thread opens and closes on a table of its own: a copy of the
// caller's, of which it keeps only standard input, output and error (an
// error message still reaches the caller's), so that no pipe or file of
// the caller's is held open by the walk.  Where the kernel cannot close a
// range of descriptors or refuses the copy (a sandbox), the thread shares
// the caller's table as before.
// (ThreadSanitizer keeps one view of the descriptors for the process and
// takes a number opened on one table and closed on another for a race: a
// build with it shares the table.)
void use_own_descriptor_table() {
#if !defined(__SANITIZE_THREAD__)
  if (close_range(~0U, ~0U, 0) != 0) return;  // no close_range: keep sharing
  if (unshare(CLONE_FILES) != 0) return;
  close_range(3, ~0U, 0);
#endif
}

// Pages on their way from the listing thread through the working threads
// to the caller's: one slot per directory entry in walk order, held by the
// batch of the listing that the entry came in.  The lister cuts each
// directory into batches, then works beside the others.  A working thread
// takes a batch, orders it (which makes its slots in one block) and reads
// its pages in that order, several batches at once, within the bounds
// above; the caller's thread gets them strictly in order, where they lie.
// Once the caller is through with a batch, its block goes back to the
// working threads to be freed: a slot a block of its own, freed on the
// caller's thread at the end, had cost fifty copies of the manual tree
// 1.2 million allocations under the lock and 0.3 s at the end.
class Pipeline {
 public:
  Pipeline(const Hierarchy& h, const std::function<void(const Page&)>& read)
      : h_(h), read_(read) {}

  void list() {
    for (const Section& s : h_.sections) {
      // The caller gets a directory's pages in the order of their names:
      // the order of a listing depends on how the directory was filled
      // (and the file system's hashing), and the order of storing decides
      // which page wins a name and how the index file is laid out.  A
      // batch goes to the working threads as soon as it is cut from the
      // sorted listing.
      std::vector<std::string> all;
      bool listed = list_dir(s.dir, &all);
      std::sort(all.begin(), all.end());
      for (std::size_t at = 0, size = kFirstBatch; at < all.size();
           at += size, size = std::min(size * 2, kLargestBatch)) {
        std::size_t n = std::min(size, all.size() - at);
        std::vector<std::string> names(
            std::make_move_iterator(all.begin() +
                                    static_cast<std::ptrdiff_t>(at)),
            std::make_move_iterator(all.begin() +
                                    static_cast<std::ptrdiff_t>(at + n)));
        std::lock_guard<std::mutex> lock(m_);
        Batch& b = batches_.emplace_back();
        b.section = &s;
        b.size = names.size();
        b.names = std::move(names);
        work_.notify_all();
      }
      if (!listed) {
        int err = errno;
        std::lock_guard<std::mutex> lock(m_);
        ++report_.failed_dirs;
        report_.warnings.push_back("cannot read directory " + s.dir + ": " +
                                   strerror(err));
      }
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      listed_ = true;
      work_.notify_all();
      done_.notify_all();
    }
    // Listed, the thread orders and reads beside the others.
    work();
  }

  // A thread takes a batch, opens its files to learn where their data
  // lies, and reads them in that order on the same descriptors, so that a
  // page costs one open: a descriptor lives in the table of the thread
  // that opened it.  Batches are ordered and read several at once, each by
  // one thread.
  void work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      work_.wait(lock, [&] {
        return !spent_.empty() || orderable() ||
               (listed_ && ordered_ == batches_.size() && caller_done_);
      });
      if (!spent_.empty()) {
        std::vector<Slot> spent = std::move(spent_.back());
        spent_.pop_back();
        lock.unlock();
        spent = std::vector<Slot>();  // freed here, not on the caller's
        lock.lock();
        continue;
      }
      if (!orderable()) return;
      const std::size_t mine = ordered_++;
      Batch& b = batches_[mine];
      std::vector<std::string> names = std::move(b.names);
      const Section& section = *b.section;
      lock.unlock();
      // The slots keep the names' order; the physical order only says in
      // which order this thread reads them.
      std::vector<Opened> opened;
      std::vector<std::size_t> read_order =
          open_in_physical_order(section.dir, names, &opened);
      std::vector<Slot> slots(names.size());
      for (std::size_t i = 0; i < names.size(); ++i)
        slots[i].name = std::move(names[i]);
      lock.lock();
      b.slots = std::move(slots);
      b.ordered = true;
      for (std::size_t at : read_order) {
        // The caller too far behind: wait for it, descriptors open, unless
        // it waits for this batch.
        work_.wait(lock, [&] {
          return claimed_count_ - stored_count_ < kMostPagesAhead ||
                 (settle(&stored_), stored_.batch >= mine);
        });
        ++claimed_count_;
        Slot& slot = b.slots[at];
        lock.unlock();
        // Telling pages from other entries costs a stat and, for links, a
        // readlink: work for these threads, not for the one that lists.
        slot.page_found = make_page(h_, section, slot.name, &slot.page);
        if (slot.page_found) {
          read_description(h_, &slot.page, opened[at]);
          if (read_) read_(slot.page);
        }
        if (opened[at].fd >= 0) close(opened[at].fd);
        lock.lock();
        slot.done = true;
        done_.notify_all();
      }
    }
  }

  // The pages that are next in walk order and read, at least one, into
  // *pages; false at the end.  They stay in their slots until the next
  // call, which hands the batches that the caller is through with to the
  // working threads to be freed.  Taking every finished page at once
  // spares the caller's thread a lock and a wake-up per page.
  bool next(std::vector<Page*>* pages) {
    std::unique_lock<std::mutex> lock(m_);
    pages->clear();
    if (release(stored_.batch)) work_.notify_one();
    for (;;) {
      done_.wait(lock, [&] {
        const Slot* slot = next_slot(&stored_);
        return slot != nullptr ? slot->done : !settle(&stored_) && listed_;
      });
      // Working threads that the bounds hold wait for the caller to go on.
      const bool held = claimed_count_ - stored_count_ >= kMostPagesAhead ||
                        (ordered_ < batches_.size() && !orderable());
      while (Slot* slot = next_slot(&stored_)) {
        if (!slot->done) break;
        ++stored_.slot;
        ++stored_count_;
        slot->name = std::string();
        if (slot->page_found) {
          pages->push_back(&slot->page);
        } else {
          ++report_.skipped;
          if (!slot->page.warning.empty()) {
            report_.warnings.push_back(std::move(slot->page.warning));
          }
        }
      }
      if (held) work_.notify_all();
      if (!pages->empty()) return true;
      if (listed_ && all_stored()) {
        release(batches_.size());
        caller_done_ = true;
        work_.notify_all();
        return false;
      }
    }
  }

  // Once every thread has ended.
  const WalkReport& report() const { return report_; }

 private:
  struct Slot {
    std::string name;
    Page page;
    bool page_found = false;
    bool done = false;
  };
  // A run of a directory's names, ordered as a whole.
  struct Batch {
    const Section* section;
    std::size_t size = 0;            // its names
    std::vector<std::string> names;  // in listing order, until taken
    std::vector<Slot> slots;         // one per name once ordered, until spent
    std::vector<std::size_t> read_order;  // the slots in physical order
    bool ordered = false;            // its slots hold their names
  };
  // A slot's place: its batch, and its index there.
  struct Cursor {
    std::size_t batch = 0, slot = 0;
  };
  // Under m_: *at moved past the ends of batches; false when no batch
  // listed so far holds it.
  bool settle(Cursor* at) {
    while (at->batch < batches_.size() &&
           at->slot == batches_[at->batch].size) {
      ++at->batch;
      at->slot = 0;
    }
    return at->batch < batches_.size();
  }
  // Under m_: the slot at *at (settled), or null when no batch listed so
  // far holds it or its batch is not ordered yet.
  Slot* next_slot(Cursor* at) {
    if (!settle(at) || !batches_[at->batch].ordered) return nullptr;
    return &batches_[at->batch].slots[at->slot];
  }
  // Under m_: a batch can be ordered, not too far ahead of the caller.
  bool orderable() {
    settle(&stored_);
    return ordered_ < batches_.size() &&
           ordered_ < stored_.batch + kMostBatchesAhead;
  }
  bool all_stored() { return !settle(&stored_); }
  // Under m_: hand the slots of the batches before end to the working
  // threads to be freed; false when there were none.
  bool release(std::size_t end) {
    bool any = released_ < end;
    while (released_ < end)
      spent_.push_back(std::move(batches_[released_++].slots));
    return any;
  }
  const Hierarchy& h_;
  const std::function<void(const Page&)>& read_;
  std::mutex m_;
  std::condition_variable work_, done_;
  std::deque<Batch> batches_;  // references stay valid as they grow
  std::size_t ordered_ = 0;    // batches taken for ordering
  Cursor stored_;
  std::size_t claimed_count_ = 0, stored_count_ = 0;  // slots, in all
  std::size_t released_ = 0;  // batches whose slots were handed back
  std::vector<std::vector<Slot>> spent_;  // slots to be freed
  bool listed_ = false;
  // The caller has had every page.  Until then the working threads stay,
  // idle once every page is read, to free the slots that the caller is
  // through with: when the reading ends first, as in a large build, those
  // were the caller's to free, up to a third of the walk's pages.
  bool caller_done_ = false;
  WalkReport report_;
};

// By default one working thread per online CPU: since GDBM writes without
// remapping its file, the storing thread keeps up with fifteen of them,
// and no fewer threads were faster (bench/RESULTS.md, "The build of a
// whole tree").
unsigned thread_count(unsigned jobs) {
  if (jobs != 0) return jobs;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  return cpus > 0 ? static_cast<unsigned>(cpus) : 1;
}

}  // namespace

void walk(const Hierarchy& h, unsigned jobs,
          const std::function<void(Page&&)>& fn, WalkReport* report,
          const std::function<void(const Page&)>& read) {
  Pipeline pipe(h, read);
  // The threads leave the fatal signals to the calling thread, where the
  // cleanup actions that they run cannot race the caller's own work.
  sigset_t fatal, old;
  sigemptyset(&fatal);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&fatal, sig);
  pthread_sigmask(SIG_BLOCK, &fatal, &old);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    use_own_descriptor_table();
    pipe.list();
  });
  // The listing thread reads pages too once it has listed them all: with
  // it, jobs threads read.
  for (unsigned i = thread_count(jobs) - 1; i > 0; --i) {
    threads.emplace_back([&] {
      use_own_descriptor_table();
      pipe.work();
    });
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  std::vector<Page*> pages;
  while (pipe.next(&pages))
    for (Page* page : pages) fn(std::move(*page));
  for (std::thread& t : threads) t.join();
  const WalkReport& r = pipe.report();
  report->skipped += r.skipped;
  report->failed_dirs += r.failed_dirs;
  report->warnings.insert(report->warnings.end(), r.warnings.begin(),
                          r.warnings.end());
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
