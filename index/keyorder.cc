// SPDX-License-Identifier: GPL-3.0-or-later
// Sorted traversal of the keys of any storage whose handle starts with its
// file name: a snapshot of all keys, sorted once, kept per file name.
// Contracts of the exported functions: <manidx/indexdb.h>.
#include <config.h>
#include <manidx/indexdb.h>
#include <manutil/cleanup.h>
#include <manutil/strcontainers.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "gl_array_list.h"
#include "gl_hash_map.h"
#include "gl_xlist.h"
#include "gl_xmap.h"
// hash-pjw-bare.h lacks the C++ linkage guards of the other gnulib headers.
extern "C" {
#include "hash-pjw-bare.h"
}
#include "internal.h"
#include "xalloc.h"

namespace {

// One file's cached keys: the sorted list of datum records, and the node
// that the last successor step returned.  A walk asks for the successor of
// that very key next, which the cursor then answers without a search.
struct KeyCache {
  gl_list_t keys;
  gl_list_node_t cursor;
  datum *records;  // the list's elements, in one block
};

// File name -> KeyCache: the key cache.  Null until the first traversal.
gl_map_t parent_keys;

// The entry that the last lookup found, under the handle's name pointer: a
// walk looks the same name up once per key.  Forgotten whenever the map
// changes.
const char *last_name;
KeyCache *last_cache;

void forget_last() {
  last_name = nullptr;
  last_cache = nullptr;
}

const char *handle_name(void *wrap) { return *static_cast<char **>(wrap); }

void free_key_cache(const void *value) {
  KeyCache *cache = static_cast<KeyCache *>(const_cast<void *>(value));
  gl_list_free(cache->keys);
  free(cache->records);
  free(cache);
}

// The exit-time release.  Clearing the pointer keeps a handle closed by a
// later exit action from reaching a freed map.
void release_parent_keys(void *) {
  gl_map_t map = parent_keys;
  parent_keys = nullptr;
  forget_last();
  if (map) gl_map_free(map);
}

KeyCache *find_cache(void *wrap) {
  if (!parent_keys) return nullptr;
  const char *name = handle_name(wrap);
  if (name == last_name) return last_cache;
  const void *found = nullptr;
  if (!gl_map_search(parent_keys, name, &found)) return nullptr;
  last_name = name;
  last_cache = static_cast<KeyCache *>(const_cast<void *>(found));
  return last_cache;
}

const datum *as_datum(const void *d) { return static_cast<const datum *>(d); }

datum no_key() { return datum{nullptr, 0}; }

}  // namespace

namespace manidx {

int datum_compare(const void *a, const void *b) {
  return compare_keys(as_datum(a), as_datum(b));
}

bool datum_equals(const void *a, const void *b) {
  const datum *left = as_datum(a);
  const datum *right = as_datum(b);
  if (!left->dptr || !right->dptr || left->dsize != right->dsize) return false;
  return compare_keys(left, right) == 0;
}

size_t datum_hash(const void *d) {
  const datum *key = as_datum(d);
  return hash_pjw_bare(key->dptr,
                       key->dsize > 0 ? static_cast<size_t>(key->dsize) : 0);
}

void datum_free(const void *d) {
  datum *key = static_cast<datum *>(const_cast<void *>(d));
  free(key->dptr);
  key->dptr = nullptr;
}

}  // namespace manidx

extern "C" MANUTIL_API datum
man_xdbm_firstkey(void *wrap, man_xdbm_raw_firstkey firstkey,
                  man_xdbm_raw_nextkey nextkey) noexcept {
  // The keys are sorted in one go.  The list is never changed once built,
  // so a balanced tree would buy nothing over the sorted array, which
  // gives the same logarithmic search and a constant-time successor
  // without a node allocated per key.  The records, in one block that the
  // cache owns, take over the storage's key buffers: no byte is copied.
  manidx::KeyedItems<datum> records;
  datum key = firstkey(wrap);
  while (key.dptr) {
    datum next = nextkey(wrap, key);
    records.add(key);
    key = next;
  }
  // The copies of one key are the same bytes: which one stays is all one.
  records.sort_unique([](const datum &k) -> const datum & { return k; },
                      [](const datum &, const datum &) { return false; },
                      [](datum &k) { free(k.dptr); });
  size_t kept = records.size();

  const void **elements = XNMALLOC(kept ? kept : 1, const void *);
  for (size_t i = 0; i < kept; ++i) elements[i] = records.begin() + i;
  KeyCache *cache = XMALLOC(KeyCache);
  cache->keys =
      gl_list_create(GL_ARRAY_LIST, manidx::datum_equals, manidx::datum_hash,
                     manidx::datum_free, false, kept, elements);
  cache->cursor = nullptr;
  cache->records = records.release();
  free(elements);
  datum first = kept == 0
                    ? no_key()
                    : copy_datum(*as_datum(gl_list_get_at(cache->keys, 0)));

  if (!parent_keys) {
    parent_keys = new_string_map(GL_HASH_MAP, free_key_cache);
    push_cleanup(release_parent_keys, nullptr, 0);
  }
  forget_last();
  const char *name = handle_name(wrap);
  // A new entry needs its own copy of the name; for an existing one gnulib
  // keeps the old key and would leak a fresh copy.
  if (gl_map_get(parent_keys, name))
    gl_map_put(parent_keys, name, cache);
  else
    gl_map_put(parent_keys, xstrdup(name), cache);
  return first;
}

extern "C" MANUTIL_API datum man_xdbm_nextkey(void *wrap, datum key) noexcept {
  KeyCache *cache = find_cache(wrap);
  if (!cache) return no_key();
  // The cursor stands where a search would land: keys are unique.
  gl_list_node_t node = cache->cursor;
  if (!node || manidx::compare_keys(
                   as_datum(gl_list_node_value(cache->keys, node)), &key) != 0)
    node = gl_sortedlist_search(cache->keys, manidx::datum_compare, &key);
  if (!node) return no_key();
  node = gl_list_next_node(cache->keys, node);
  cache->cursor = node;
  if (!node) return no_key();
  return copy_datum(*as_datum(gl_list_node_value(cache->keys, node)));
}

extern "C" MANUTIL_API void man_xdbm_close(
    void *wrap, man_xdbm_raw_close raw_close) noexcept {
  if (!wrap) return;
  char **name = static_cast<char **>(wrap);
  if (parent_keys) {
    forget_last();
    gl_map_remove(parent_keys, *name);
  }
  free(*name);
  *name = nullptr;
  raw_close(wrap);
  free(wrap);
}
