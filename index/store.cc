// SPDX-License-Identifier: GPL-3.0-or-later
// Storing entries: single-entry contents, the conversion to multi-entry
// contents, and the rule that decides whether a new entry replaces an old.
// Contracts of the exported functions: <manidx/indexdb.h>.
#include <config.h>
#include <error.h>
#include <limits.h>
#include <manidx/indexdb.h>
#include <manutil/debug.h>
#include <stdlib.h>
#include <string.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>

#include "internal.h"
#include "xalloc.h"

using manidx::store_or_gripe;
using manidx::TextBuffer;

namespace {

bool later(const struct timespec &a, const struct timespec &b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// By hand: strcspn's set-up per call costs more than these short fields.
// Bytes above '\n' are nearly all there is, and cost one comparison.
bool has_tab_or_newline(const char *s) {
  if (!s) return false;
  for (;; ++s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (c > '\n') continue;
    if (c == '\t' || c == '\n') return true;
    if (c == '\0') return false;
  }
}

// A field of a record that the content layout cannot hold, and why.
struct Unstorable {
  const char *field;  // null when the record can be stored
  const char *why;
};

// Fields are separated by tabs and no field is escaped, so a tab in any
// field but the description (or as the kind) would shift every later one,
// and a page name with one would be another entry's multi key; a kind of
// NUL would end the content there; "$" begins the reserved keys.  Newlines
// go with tabs: the suite's programs print these fields one entry a line.
Unstorable unstorable(const struct mandata *in, const char *base) {
  if (base[0] == '$') return {"name", "begins with $"};
  if (in->id == '\0') return {"kind", "is NUL"};
  if (in->id == '\t' || in->id == '\n') return {"kind", "is a tab or newline"};
  const char *bad = has_tab_or_newline(base)          ? "name"
                    : has_tab_or_newline(in->ext)     ? "ext"
                    : has_tab_or_newline(in->sec)     ? "sec"
                    : has_tab_or_newline(in->pointer) ? "pointer"
                    : has_tab_or_newline(in->filter)  ? "filter"
                    : has_tab_or_newline(in->comp)    ? "comp"
                                                      : nullptr;
  return {bad, bad ? "holds a tab or newline" : nullptr};
}

// A field of a content, a null one read as "(null)", as %s prints it.
using Field = std::string_view;
Field text(const char *s) { return Field(s ? s : "(null)"); }

// The ten fields of a single-entry content with name in its name field,
// as "%s\t%s\t%s\t%ld\t%ld\t%c\t%s\t%s\t%s\t%s" prints them: an unset
// pointer, filter or compression as "-", an unset description as "".  The
// two numbers are written into seconds and nanoseconds.
using Fields = std::array<Field, 10>;
Fields content_fields(const struct mandata *in, const char *name,
                      char (&seconds)[21], char (&nanoseconds)[21]) {
  return {text(name),
          text(in->ext),
          text(in->sec),
          manidx::format_long(seconds, in->mtime.tv_sec),
          manidx::format_long(nanoseconds, in->mtime.tv_nsec),
          Field(&in->id, 1),
          text(in->pointer ? in->pointer : "-"),
          text(in->filter ? in->filter : "-"),
          text(in->comp ? in->comp : "-"),
          Field(in->whatis ? in->whatis : "")};
}

// The size of the content that fields make, its NUL counted.
size_t size_of(const Fields &fields) {
  size_t size = 0;
  for (const Field &f : fields) size += f.size() + 1;  // a tab or the NUL
  return size;
}

// fields joined by tabs in buf, with their NUL.
datum joined(TextBuffer &buf, const Fields &fields) {
  size_t size = size_of(fields);
  char *content = buf.reserve(size);
  char *p = content;
  for (const Field &f : fields) {
    memcpy(p, f.data(), f.size());
    p += f.size();
    *p++ = '\t';
  }
  p[-1] = '\0';
  return datum{content, static_cast<int>(size)};
}

// What a stored record leaves in the caller's entry: an unset pointer,
// filter or compression "-", an unset description "".
void set_defaults(struct mandata *in) {
  if (!in->pointer) in->pointer = "-";
  if (!in->filter) in->filter = "-";
  if (!in->comp) in->comp = "-";
  if (!in->whatis) in->whatis = "";
}

// GDBM counts the bytes of a record, its key and its content together, in
// an int: a larger record would overflow it and overwrite what follows it
// in the file.
bool fits(size_t key_size, size_t content_size) {
  return key_size <= INT_MAX && content_size <= INT_MAX - key_size;
}

// Set the record's name when the page name is not its own key, so that the
// stored content keeps the spelling.
void name_unless_key(struct mandata *in, const char *base, const char *key) {
  if (strcmp(base, key) != 0) in->name = xstrdup(base);
}

void clear_name(struct mandata *in) {
  free(in->name);
  in->name = nullptr;
}

// Where a store's writes go.  A target fetches (a new copy with a NUL after
// its size bytes, null when absent), inserts unless the key is there,
// stores with replacement, and hears of the bytes that a rewritten listing
// set free; handle() names the index in messages.

// The index itself: every failure ends the process as the *_or_gripe
// functions say.
struct IndexTarget {
  man_gdbm_wrapper dbf;
  datum fetch(datum key) { return manidx::fetch_or_gripe(dbf, key); }
  bool insert(datum key, datum content) {
    return manidx::insert_or_gripe(dbf, key, content);
  }
  void store(datum key, datum content) { store_or_gripe(dbf, key, content); }
  void released(size_t bytes) { manidx::note_released(dbf->file, bytes); }
  man_gdbm_wrapper handle() const { return dbf; }
};

// The replacement rule of manidx::replace_if_necessary, writing to dbf.
template <typename Target>
int replace_in(Target &dbf, const struct mandata *newdata,
               const struct mandata *olddata, datum key, datum newcont) {
  char new_id = newdata->id;
  char old_id = olddata->id;
  if (compare_ids(new_id, old_id, 1) <= 0 &&
      later(newdata->mtime, olddata->mtime)) {
    debug("replace_if_necessary(): newer mtime; replacing\n");
    dbf.store(key, newcont);
    return 0;
  }
  int order = compare_ids(new_id, old_id, 0);
  if (order < 0) {
    dbf.store(key, newcont);
    return 0;
  }
  if (order > 0) {
    debug("ignoring differing ids: %s\n", key.dptr);
    return 0;
  }
  if (strcmp(dash_if_unset(newdata->comp), olddata->comp) == 0) return 0;
  debug("ignoring differing compression extensions: %s\n", key.dptr);
  return 1;
}

// Page key holds the multi-entry content old: add in under its own multi
// key and list it, or apply the replacement rule to the listed entry.  The
// listing decides, not the multi key's presence: a multi key that is not
// listed is an orphan of a store or delete cut short, and is overwritten
// without the rule.  The multi key is written before the listing names it,
// so no prefix of the two writes leaves a listed pair without its key.
template <typename Target>
int store_into_multi(Target &dbf, struct mandata *in, const char *base,
                     datum page_key, datum old) {
  bool listed = manidx::find_pair(old.dptr, base, in->ext, nullptr).begin;
  // The listing's size with the pair on its end, for a pair not listed.
  size_t used = 0, base_len = strlen(base), ext_len = strlen(in->ext), size = 0;
  if (!listed) {
    used = strlen(old.dptr);
    size = used + 1 + base_len + 1 + ext_len + 1;
    if (!fits(static_cast<size_t>(page_key.dsize), size)) {
      debug("not storing %s(%s): the listing of its page would be too large\n",
            base, in->ext);
      free(old.dptr);
      return 2;
    }
  }
  TextBuffer key_buf, content_buf;
  datum multi_key = manidx::multi_key_in(key_buf, base, in->ext);
  datum content = manidx::make_content(content_buf, in);
  int status = 0;
  if (listed) {
    datum there = dbf.fetch(multi_key);
    if (there.dptr) {
      mandata existing = {};
      split_content(dbf.handle(), there.dptr, &existing);
      status = replace_in(dbf, in, &existing, multi_key, content);
      free_mandata_elements(&existing);
    } else {
      // Listed without its key: what a delete cut short under an older
      // order of writes left.  Storing the entry again mends it.
      dbf.store(multi_key, content);
    }
  } else {
    dbf.store(multi_key, content);
    // The pair goes on the end of the fetched listing itself: for a name
    // of thousands of entries the listing is most of what a store moves.
    old.dptr = static_cast<char *>(xrealloc(old.dptr, size));
    char *p = old.dptr + used;
    *p++ = '\t';
    memcpy(p, base, base_len);
    p += base_len;
    *p++ = '\t';
    memcpy(p, in->ext, ext_len + 1);
    dbf.store(page_key, datum{old.dptr, static_cast<int>(size)});
    dbf.released(static_cast<size_t>(page_key.dsize) +
                 static_cast<size_t>(old.dsize));
  }
  free(old.dptr);
  return status;
}

// dbstore's algorithm, writing to dbf.
template <typename Target>
int store_with(Target &dbf, struct mandata *in, const char *base) {
  if (!*base) {
    dbprintf(in);
    return 2;
  }
  Unstorable bad = unstorable(in, base);
  if (bad.field) {
    debug("not storing %s(%s): its %s %s\n", base, dash_if_unset(in->ext),
          bad.field, bad.why);
    return 2;
  }
  // The largest record written for in: its multi key, and its content
  // with the page name spelled out.  Nothing is written when that one
  // cannot be, so that no conversion is left half done.  The fields are
  // measured once, for this and for the content of a new page key.
  char seconds[21], nanoseconds[21];
  Fields fields = content_fields(in, base, seconds, nanoseconds);
  const Field ext = fields[1];
  if (!fits(fields[0].size() + 1 + ext.size() + 1, size_of(fields))) {
    debug("not storing %s(%s): its content is too large for GDBM\n", base,
          ext.data());
    return 2;
  }
  if (in->name) {
    error(0, 0, "in->name (%s) should not be set when calling dbstore()!\n",
          in->name);
    clear_name(in);
  }

  // The keys and contents are built in buffers on the stack: the page
  // key's lives through the call, the other two are reused from one write
  // to the next.
  TextBuffer page_buf, key_buf, content_buf;
  datum page_key = manidx::page_key_in(page_buf, base);
  const char *key = page_key.dptr;

  // Most keys are new (all but a few in a new index): the insert looks the
  // key up and stores the entry in one pass, where a fetch first looked it
  // up twice, a fifth of a build's storing thread.  Its content names the
  // page only where the name is not the key itself.
  if (strcmp(base, key) == 0) fields[0] = Field("-");
  set_defaults(in);
  if (dbf.insert(page_key, joined(content_buf, fields))) return 0;
  datum old = dbf.fetch(page_key);
  if (!old.dptr) {
    // Gone between the two calls: no other writer exists, so only damage
    // that the fetch did not take for it could do that.
    gripe_corrupt_data(dbf.handle());
  }

  if (old.dptr[0] == '\t')
    return store_into_multi(dbf, in, base, page_key, old);

  mandata info = {};
  split_content(dbf.handle(), old.dptr, &info);
  const char *old_name = info.name ? info.name : key;

  if (strcmp(old_name, base) == 0 && strcmp(info.ext, in->ext) == 0) {
    name_unless_key(in, base, key);
    datum content = manidx::make_content(content_buf, in);
    int status = replace_in(dbf, in, &info, page_key, content);
    free_mandata_elements(&info);
    clear_name(in);
    return status;
  }

  // Convert to a multi-entry content: both entries move to multi keys
  // (name "-"), then the page key lists them.
  char *saved_name = info.name;
  info.name = nullptr;
  datum old_multi_key = manidx::multi_key_in(key_buf, old_name, info.ext);
  datum old_content = manidx::make_content(content_buf, &info);
  dbf.store(old_multi_key, old_content);

  datum new_multi_key = manidx::multi_key_in(key_buf, base, in->ext);
  datum new_content = manidx::make_content(content_buf, in);
  dbf.store(new_multi_key, new_content);

  char *listing =
      manidx::join({"\t", old_name, "\t", info.ext, "\t", base, "\t", in->ext});
  dbf.store(page_key, manidx::string_datum(listing));

  free(listing);
  free(saved_name);
  free_mandata_elements(&info);
  return 0;
}

}  // namespace

namespace manidx {

datum make_content(TextBuffer &buf, struct mandata *in) {
  set_defaults(in);
  // The fields measured once and copied into the caller's buffer without
  // a format to interpret: stores are the writer's hot path.
  char seconds[21], nanoseconds[21];
  datum content = joined(
      buf, content_fields(in, dash_if_unset(in->name), seconds, nanoseconds));
  // An id of NUL ends the string there, as it does for %c.
  if (in->id == '\0') content.dsize = static_cast<int>(strlen(content.dptr) + 1);
  return content;
}

int replace_if_necessary(man_gdbm_wrapper dbf, const struct mandata *newdata,
                         const struct mandata *olddata, datum key,
                         datum newcont) {
  IndexTarget target{dbf};
  return replace_in(target, newdata, olddata, key, newcont);
}

}  // namespace manidx

extern "C" MANUTIL_API int compare_ids(char a, char b,
                                       int promote_links) noexcept {
  if (promote_links && ((a == 'A' && b == 'B') || (a == 'B' && b == 'A')))
    return 0;
  unsigned char ua = static_cast<unsigned char>(a);
  unsigned char ub = static_cast<unsigned char>(b);
  if (ua < ub) return -1;
  return ua > ub ? 1 : 0;
}

extern "C" MANUTIL_API int dbstore(man_gdbm_wrapper dbf, struct mandata *in,
                                   const char *base) noexcept {
  IndexTarget target{dbf};
  return store_with(target, in, base);
}

/*** A batch of stores for a new index ***/

namespace manidx {

uint32_t gdbm_file_hash(const char *bytes, size_t size) {
  // GDBM's own hash, which its files are laid out by: it goes with the
  // format, not with a version of the library.  Its bytes are the
  // platform's plain char (signed on x86, unsigned on ARM), as GDBM reads
  // them; a GDBM that hashes otherwise is caught by the check below.
  unsigned value = 0x238F13AFu * static_cast<unsigned>(size);
  for (size_t i = 0; i < size; ++i)
    value = (value + (static_cast<unsigned>(static_cast<int>(bytes[i]))
                      << (i * 5 % 24))) &
            0x7FFFFFFFu;
  return (1103515243u * value + 12345u) & 0x7FFFFFFFu;
}

namespace {
// Whether gdbm_order_predicted's check passed: 0 not made yet, 1 it
// passed, -1 it failed.
std::atomic<int> known{0};
}  // namespace

void forget_gdbm_order_check() { known.store(0); }

bool gdbm_order_predicted() {
  int state = known.load(std::memory_order_acquire);
  if (state != 0) return state > 0;
  // GDBM walks its keys bucket by bucket in the order of its directory,
  // which the leading bits of each key's hash index.  In a scratch file of
  // small buckets that 400 keys split many times, every bucket is at least
  // three bits deep, so the walk must meet the keys' leading three bits in
  // ascending order; a hash that is not GDBM's would scatter them.  Half
  // the keys hold bytes above 0x7f, whose sign the hash depends on.
  bool ok = false;
  int fd = memfd_create("manidx-hash-check", MFD_CLOEXEC);
  if (fd >= 0) {
    GDBM_FILE f = gdbm_fd_open(fd, "manidx-hash-check", 512,
                               GDBM_NEWDB | GDBM_BSEXACT | GDBM_NOLOCK |
                                   GDBM_CLOERROR,
                               nullptr);
    if (f != nullptr) {
      ok = true;
      char key[32];
      for (int i = 0; ok && i < 400; ++i) {
        int n = snprintf(key, sizeof key, i % 2 ? "\xc3\xa9t\xc3\xa9%d" : "page%d",
                         i);
        datum k{key, n + 1};
        ok = gdbm_store(f, k, k, GDBM_INSERT) == 0;
      }
      int walked = 0;
      uint32_t last = 0;
      for (datum k = gdbm_firstkey(f); ok && k.dptr != nullptr;) {
        uint32_t top =
            gdbm_file_hash(k.dptr, static_cast<size_t>(k.dsize)) >> 28;
        ok = top >= last;
        last = top;
        ++walked;
        datum next = gdbm_nextkey(f, k);
        free(k.dptr);
        k = next;
      }
      ok = ok && walked == 400;
      gdbm_close(f);  // closes fd too
    } else {
      close(fd);
    }
  }
  if (!ok) debug("GDBM's bucket order is not known: stores go in turn\n");
  known.store(ok ? 1 : -1, std::memory_order_release);
  return ok;
}

}  // namespace manidx

namespace {

// One record of a batch: its key and content in one block, the content
// right after the key, each with its NUL.
struct Staged {
  char *bytes;  // null for a free slot of the table
  uint32_t key_size, content_size;
  uint32_t hash;  // GDBM's hash of the key
};

}  // namespace

namespace manidx {
size_t batch_direct_stores = size_t{1} << 16;
}

// The records a store of the batch has made, in an open table indexed by
// the leading bits of gdbm_file_hash, the bits that pick GDBM's bucket:
// the table's order is nearly the order of writing, which the write then
// reads in sequence.  xmalloc throughout: no C++ allocation, as in the
// rest of the library.
struct dbbatch {
  man_gdbm_wrapper dbf;
  bool staged;     // false: every store goes straight to dbf
  size_t direct;   // the stores that went straight to dbf
  Staged *slots;
  size_t room;     // slots, a power of two
  unsigned shift;  // a hash's slot: hash >> shift
  size_t used;

  Staged *find(const char *key, uint32_t size, uint32_t hash) {
    size_t mask = room - 1;
    for (size_t i = hash >> shift;; i = (i + 1) & mask) {
      Staged &s = slots[i];
      if (s.bytes == nullptr ||
          (s.hash == hash && s.key_size == size &&
           memcmp(s.bytes, key, size) == 0))
        return &s;
    }
  }

  void grow() {
    size_t old_room = room;
    Staged *old = slots;
    room = room ? room * 2 : 1024;
    shift = 31;
    for (size_t r = room; r > 1; r /= 2) --shift;
    slots = static_cast<Staged *>(xcalloc(room, sizeof *slots));
    for (size_t i = 0; i < old_room; ++i) {
      if (old[i].bytes == nullptr) continue;
      size_t mask = room - 1, at = old[i].hash >> shift;
      while (slots[at].bytes != nullptr) at = (at + 1) & mask;
      slots[at] = old[i];
    }
    free(old);
  }
};

namespace {

void set_content(Staged *s, datum content) {
  uint32_t size = static_cast<uint32_t>(content.dsize);
  if (size > s->content_size)
    s->bytes = static_cast<char *>(xrealloc(s->bytes, s->key_size + size));
  memcpy(s->bytes + s->key_size, content.dptr, size);
  s->content_size = size;
}

// The batch as a store's target: the index as it would stand after the
// batch's stores, its records in memory over those that went straight to
// the index before the batch began to keep them.
struct BatchTarget {
  dbbatch *b;

  datum fetch(datum key) {
    uint32_t size = static_cast<uint32_t>(key.dsize);
    Staged *s = b->find(key.dptr, size,
                        manidx::gdbm_file_hash(key.dptr, size));
    if (s->bytes == nullptr)
      return b->direct ? manidx::fetch_or_gripe(b->dbf, key) : datum{nullptr, 0};
    char *copy = static_cast<char *>(xmalloc(s->content_size + 1));
    memcpy(copy, s->bytes + s->key_size, s->content_size);
    copy[s->content_size] = '\0';
    return datum{copy, static_cast<int>(s->content_size)};
  }

  // The slot of key, of GDBM's hash hash, claimed for it when it is new;
  // *fresh says which.
  Staged *claim(datum key, uint32_t hash, bool *fresh) {
    if ((b->used + 1) * 4 > b->room * 3) b->grow();
    uint32_t size = static_cast<uint32_t>(key.dsize);
    Staged *s = b->find(key.dptr, size, hash);
    *fresh = s->bytes == nullptr;
    if (*fresh) {
      s->bytes = static_cast<char *>(xmalloc(size));
      memcpy(s->bytes, key.dptr, size);
      s->key_size = size;
      s->content_size = 0;
      s->hash = hash;
      ++b->used;
    }
    return s;
  }

  bool insert(datum key, datum content) {
    uint32_t size = static_cast<uint32_t>(key.dsize);
    uint32_t hash = manidx::gdbm_file_hash(key.dptr, size);
    if (b->direct && b->find(key.dptr, size, hash)->bytes == nullptr) {
      datum there = manidx::fetch_or_gripe(b->dbf, key);
      if (there.dptr != nullptr) {
        free(there.dptr);
        return false;
      }
    }
    bool fresh;
    Staged *s = claim(key, hash, &fresh);
    if (fresh) set_content(s, content);
    return fresh;
  }
  void store(datum key, datum content) {
    bool fresh;
    uint32_t size = static_cast<uint32_t>(key.dsize);
    set_content(claim(key, manidx::gdbm_file_hash(key.dptr, size), &fresh),
                content);
  }
  void released(size_t) {}
  man_gdbm_wrapper handle() const { return b->dbf; }
};

}  // namespace

extern "C" MANUTIL_API dbbatch *dbbatch_new(man_gdbm_wrapper dbf) noexcept {
  dbbatch *b = XZALLOC(dbbatch);
  b->dbf = dbf;
  b->staged = manidx::gdbm_order_predicted();
  if (b->staged) b->grow();
  return b;
}

extern "C" MANUTIL_API int dbbatch_store(dbbatch *batch, struct mandata *in,
                                         const char *base) noexcept {
  // A small index is stored as it comes: its stores keep up with the
  // reading of its pages, and the batch's write would only come after.
  if (!batch->staged || batch->direct < manidx::batch_direct_stores) {
    ++batch->direct;
    return dbstore(batch->dbf, in, base);
  }
  BatchTarget target{batch};
  return store_with(target, in, base);
}

extern "C" MANUTIL_API void dbbatch_free(dbbatch *batch) noexcept {
  if (batch == nullptr) return;
  for (size_t i = 0; i < batch->room; ++i) free(batch->slots[i].bytes);
  free(batch->slots);
  free(batch);
}

extern "C" MANUTIL_API void dbbatch_write(dbbatch *batch) noexcept {
  // Ascending hash: GDBM fills its buckets one after another, each split
  // once it is full and never met again, where stores in any other order
  // hop between buckets that its cache cannot hold.  Records of one hash
  // go in the order of their slots, which the order of the stores decided,
  // so that the file is a function of the stores alone.
  if (batch->room > UINT32_MAX) xalloc_die();
  uint64_t *order = XNMALLOC(batch->used + 1, uint64_t);
  size_t n = 0;
  for (size_t i = 0; i < batch->room; ++i)
    if (batch->slots[i].bytes != nullptr)
      order[n++] = static_cast<uint64_t>(batch->slots[i].hash) << 32 | i;
  std::sort(order, order + n);
  for (size_t i = 0; i < n; ++i) {
    Staged &s = batch->slots[static_cast<uint32_t>(order[i])];
    datum key{s.bytes, static_cast<int>(s.key_size)};
    datum content{s.bytes + s.key_size, static_cast<int>(s.content_size)};
    store_or_gripe(batch->dbf, key, content);
    free(s.bytes);
    s.bytes = nullptr;
  }
  free(order);
  dbbatch_free(batch);
}
