/* SPDX-License-Identifier: GPL-3.0-or-later */
// Functions shared between the modules of the index library and its tests.
// Not installed; C++ linkage.
#ifndef MANIDX_INTERNAL_H
#define MANIDX_INTERNAL_H

#include <ctype.h>
#include <manidx/indexdb.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "xalloc.h"

namespace manidx {

// GDBM binding (gdbm_backend.cc).

// The fatal-error function handed to gdbm_open.  During an open (and the
// sync of a publication) it jumps back into man_gdbm_open_wrapper (or
// man_gdbm_commit), which then fails.  Otherwise it ends the process with
// status 2 through the library's own report on in_use: "cannot update
// index %s, which is left as it was: %s" for a write that failed on a write
// handle (whose private file it removes), else "cannot read index %s: %s"
// and gripe_corrupt_data.  With no handle in use it writes "gdbm fatal:
// MESSAGE" to standard error and returns to GDBM.
void trap_error(const char *message);

// The handle of the library's latest GDBM call, or null: GDBM's fatal
// errors name no file, and are reported against this one.  Every GDBM call
// of the library sets it first.
extern man_gdbm_wrapper in_use;

// The raw key iteration and close of a man_gdbm_wrapper, for the traversal
// layer.  A key walk that GDBM ends with an error other than "item not
// found" stops at damage and ends the process through gripe_corrupt_data:
// a silently shortened walk would hide entries.
datum unsorted_firstkey(void *wrap);
datum unsorted_nextkey(void *wrap, datum key);
void raw_close(void *wrap);

// dat, a key or content from GDBM, with a NUL after its dsize bytes, which
// a damaged file need not have stored; the buffer is dat's own, grown when
// needed (so a null dptr stays null).
datum terminated(datum dat);

// Fetch key's content.  The content always has a NUL after its dsize bytes
// (dsize is GDBM's), so that readers may treat it as a string even when a
// damaged file stored it without one.  A null dptr means the fetch failed;
// the caller releases a non-null dptr with free().
datum fetch_content(man_gdbm_wrapper dbf, datum key);

// As fetch_content, but a null dptr means only that key is absent: a fetch
// that failed for any other reason is damage and ends the process through
// gripe_corrupt_data.
datum fetch_or_gripe(man_gdbm_wrapper dbf, datum key);

// When GDBM's last call failed for want of memory, end the process as every
// other failed allocation does (xalloc_die): that is no damage of the file.
void die_if_out_of_memory();

// Store content under key, replacing what is there.  A failed store ends
// the process: xalloc_die for want of memory, else gripe_replace_key.
void store_or_gripe(man_gdbm_wrapper dbf, datum key, datum content);

// Store content under key unless key is there: true when stored, false
// when key was there (nothing is written then).  One lookup where a fetch
// and a store take two.  A failed write ends the process as store_or_gripe
// does; damage met in the lookup ends it as fetch_or_gripe does.
bool insert_or_gripe(man_gdbm_wrapper dbf, datum key, datum content);

// Free-space management of a handle that writes (tuning.cc).  tune_writer
// is called once, right after gdbm_open, for every handle not opened as a
// reader, and note_store after each of its stores: now and then it keeps
// room in the file ahead of GDBM's allocation, so that GDBM writes without
// remapping the file.  finish_writer right before the file is synced and
// closed to be published (it does nothing for handles without an
// account): it cuts the room off, so that the file ends where GDBM's
// header says, and sets *reorganise (where given) when the session may have
// left much of the file unused, for the caller to copy its records into a
// new file; -1 with errno set when the room cannot be cut off, and the
// file must not be published.  note_released counts the bytes that a
// rewrite of a multi-entry listing set free (its key and old content).
// Safe from several threads, each with its own handle.
void tune_writer(GDBM_FILE file);
void note_store(GDBM_FILE file);
int finish_writer(GDBM_FILE file, bool *reorganise = nullptr);
// Drop file's account without a reorganisation: for an update abandoned.
void forget_writer(GDBM_FILE file);
void note_released(GDBM_FILE file, size_t bytes);

// A datum over the NUL-terminated string s, its size counting the NUL.  The
// bytes stay s's.
datum string_datum(const char *s);

// Entry model helpers (lookup.cc).

// A piece of text for join: a string, or a null one, which reads as
// "(null)" as printf's %s has it.
struct Piece {
  Piece(const char *s) : text(s ? s : "(null)") {}  // NOLINT: implicit
  Piece(std::string_view s) : text(s) {}            // NOLINT: implicit
  std::string_view text;
};

// The pieces one after another, as a new string (free()): what xasprintf
// would make of "%s%s..." with them, without a format to interpret.
char *join(std::initializer_list<Piece> pieces);

// The decimal digits of value, as %ld writes them, into buf (at least 21
// bytes); returns their text.
std::string_view format_long(char *buf, long value);

// Keys and their buffers (lookup.cc and store.cc).

// The size bytes of name, each through tolower as an unsigned char, into
// key.  glibc's tolower finds the locale's table anew for every byte; the
// table is fetched once here, for the same result, and the loop unrolled:
// page names run to thirty bytes and more (Perl's module pages).
inline void lower_into(char *key, const char *name, size_t size) {
#ifdef __GLIBC__
  const int32_t *lower = *__ctype_tolower_loc();
#pragma GCC unroll 8
  for (size_t i = 0; i < size; ++i)
    key[i] = static_cast<char>(lower[static_cast<unsigned char>(name[i])]);
#else
  for (size_t i = 0; i < size; ++i)
    key[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
#endif
}

// A small buffer of T, the first N elements inside the object (on the
// stack for a local one), more on the heap: the keys and contents that one
// lookup or store builds in turn, and the records of one name lookup.  T
// is copied as bytes.
template <typename T, size_t N>
class SmallBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SmallBuffer() = default;
  SmallBuffer(const SmallBuffer &) = delete;
  SmallBuffer &operator=(const SmallBuffer &) = delete;
  ~SmallBuffer() {
    if (data_ != inline_) free(data_);
  }

  // Room for size elements, as scratch space: what they held before is
  // lost, and size() is not changed.
  T *reserve(size_t size) {
    if (size > room_) {
      if (data_ != inline_) free(data_);
      data_ = XNMALLOC(size, T);
      room_ = size;
    }
    return data_;
  }

  // Append x after the size() elements there, which are kept.
  void push_back(T x) {
    if (count_ == room_) grow();
    data_[count_++] = x;
  }

  T *data() { return data_; }
  size_t size() const { return count_; }

 private:
  void grow() {
    if (data_ == inline_) {
      data_ = XNMALLOC(2 * room_, T);
      memcpy(data_, inline_, sizeof inline_);
      room_ *= 2;
    } else {
      data_ = static_cast<T *>(x2nrealloc(data_, &room_, sizeof(T)));
    }
  }

  T inline_[N];
  T *data_ = inline_;
  size_t count_ = 0, room_ = N;
};

using TextBuffer = SmallBuffer<char, 256>;

// The page key of name (as name_to_key) in buf.
inline datum page_key_in(TextBuffer &buf, const char *name) {
  size_t size = strlen(name) + 1;
  char *key = buf.reserve(size);
  lower_into(key, name, size);
  return datum{key, static_cast<int>(size)};
}

// The multi key "name\text" (as make_multi_key) in buf.
inline datum multi_key_in(TextBuffer &buf, const char *name, const char *ext) {
  size_t name_len = strlen(name), ext_len = strlen(ext);
  size_t size = name_len + 1 + ext_len + 1;
  char *key = buf.reserve(size);
  memcpy(key, name, name_len);
  key[name_len] = '\t';
  memcpy(key + name_len + 1, ext, ext_len + 1);
  return datum{key, static_cast<int>(size)};
}

// Key order (keyorder.cc).  The arguments point to datum records, as the
// element functions of a gnulib list take them.

// The order of the sorted traversal: strncmp over the shorter size (so a
// NUL ends the comparison); when that part is equal, the longer key first.
// A null dptr sorts after everything.  For keys that end with their NUL,
// as every key this library writes does, this is strcmp's order.  Inline,
// for the sorts of the key cache and of the pattern lookup's matches.
inline int compare_keys(const datum *left, const datum *right) {
  if (!left->dptr) return 1;
  if (!right->dptr) return -1;
  int common = left->dsize < right->dsize ? left->dsize : right->dsize;
  if (common > 0) {
    int order = strncmp(left->dptr, right->dptr, static_cast<size_t>(common));
    if (order != 0) return order;
  }
  if (left->dsize == right->dsize) return 0;
  return left->dsize > right->dsize ? -1 : 1;
}

// Items met in a storage's own key order, each carrying a key: an array
// grown by doubling, then sorted by key once, one item kept per key.  The
// block is reallocated as it grows, so items are copied bytewise.
template <typename T>
class KeyedItems {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  KeyedItems() = default;
  KeyedItems(const KeyedItems &) = delete;
  KeyedItems &operator=(const KeyedItems &) = delete;
  ~KeyedItems() { free(items_); }

  void add(const T &item) {
    if (count_ == room_)
      items_ = static_cast<T *>(x2nrealloc(items_, &room_, sizeof *items_));
    items_[count_++] = item;
  }

  // Sort by key_of(item) in compare_keys order, items of equal keys as
  // tie_less orders them, and keep the first item of each key, handing
  // every other one to drop: a damaged file may hand out a key twice, and a
  // sorted walk that met it twice would repeat an entry (or, searching for
  // successors, never end).  std::sort, not std::stable_sort, whose merge
  // buffer would pull operator new from the C++ runtime into C callers.
  template <typename KeyOf, typename TieLess, typename Drop>
  void sort_unique(KeyOf key_of, TieLess tie_less, Drop drop) {
    // For keys that end with a NUL, as every key this library writes does,
    // strcmp stops where strncmp over the shorter size would: at the first
    // difference or at the first NUL, which comes no later than the shorter
    // key's last byte.  Only keys that strcmp holds equal need their sizes.
    bool terminated = std::all_of(begin(), end(), [&](const T &item) {
      const datum &key = key_of(item);
      return key.dsize > 0 && key.dptr[key.dsize - 1] == '\0';
    });
    if (terminated)
      std::sort(begin(), end(), [&](const T &a, const T &b) {
        const datum &left = key_of(a), &right = key_of(b);
        int order = strcmp(left.dptr, right.dptr);
        if (order != 0) return order < 0;
        if (left.dsize != right.dsize) return left.dsize > right.dsize;
        return tie_less(a, b);
      });
    else
      std::sort(begin(), end(), [&](const T &a, const T &b) {
        int order = compare_keys(&key_of(a), &key_of(b));
        return order != 0 ? order < 0 : tie_less(a, b);
      });
    // Keys of other sizes never compare equal.
    size_t kept = 0;
    for (size_t i = 0; i < count_; ++i) {
      const datum &key = key_of(items_[i]);
      if (kept > 0) {
        const datum &last = key_of(items_[kept - 1]);
        if (last.dsize == key.dsize && compare_keys(&last, &key) == 0) {
          drop(items_[i]);
          continue;
        }
      }
      items_[kept++] = items_[i];
    }
    count_ = kept;
  }

  T *begin() { return items_; }
  T *end() { return items_ + count_; }
  size_t size() const { return count_; }
  // The block, now the caller's (free()).
  T *release() {
    T *items = items_;
    items_ = nullptr;
    count_ = room_ = 0;
    return items;
  }

 private:
  T *items_ = nullptr;
  size_t count_ = 0, room_ = 0;
};

// compare_keys of two datum records.
int datum_compare(const void *a, const void *b);
// Both non-null, equal sizes, equal bytes as datum_compare sees them.
bool datum_equals(const void *a, const void *b);
// hash_pjw_bare over the size bytes.
size_t datum_hash(const void *d);
// Releases the key's bytes and clears its pointer; the record itself
// belongs to the block it lies in.
void datum_free(const void *d);

// Lookups (lookup.cc).

// Flags of dblookup.
enum : int {
  SECTION_EXACT = 1,  // section must equal ext, not just begin it
  NAME_CASE = 2,      // name must equal the page name byte for byte
};

// Every entry of page, filtered by name and section as flags say, in the
// order stored.  Always a list (array list, released with gl_list_free).
gl_list_t dblookup(man_gdbm_wrapper dbf, const char *page, const char *section,
                   int flags);

// Deleting (delete.cc).

// The bytes "\tname\text" of one pair inside a multi-entry content.
struct PairSpan {
  const char *begin;  // null when the pair is not listed
  const char *end;
};

// The first pair of listing (a multi-entry content, its leading tab
// included) equal to (name, ext) byte for byte.  With pairs non-null the
// whole listing is read and *pairs is the number of pairs in it.
PairSpan find_pair(const char *listing, const char *name, const char *ext,
                   size_t *pairs);

// Storing (store.cc).

// The single-entry content of in, in buf, its size counting the NUL.
// Unset pointer, filter and comp become "-", an unset whatis "", in *in.
datum make_content(TextBuffer &buf, struct mandata *in);

// Apply the replacement rule between newdata and the entry olddata stored
// under key: store newcont under key or keep what is there.  Return 0, or 1
// when an entry of the same kind, not older, was kept because its
// compression extension differs.
int replace_if_necessary(man_gdbm_wrapper dbf, const struct mandata *newdata,
                         const struct mandata *olddata, datum key,
                         datum newcont);

// GDBM's hash of a key's size bytes: the 31-bit value whose leading bits
// pick the key's bucket in the file (store.cc).
uint32_t gdbm_file_hash(const char *bytes, size_t size);

// Whether the GDBM in use lays its buckets out by gdbm_file_hash, checked
// once per process on a scratch file in memory; false also when no such
// file can be made.
bool gdbm_order_predicted();
// For the tests: the next gdbm_order_predicted checks again.
void forget_gdbm_order_check();

// The stores of a batch (dbbatch_store) that go straight to the index
// before the batch keeps the rest; a setting for the tests.
extern size_t batch_direct_stores;

}  // namespace manidx

#endif  // MANIDX_INTERNAL_H
