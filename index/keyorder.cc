// Sorted traversal of the keys of any storage whose handle starts with its
// file name: a snapshot of all keys, sorted once, kept per file name.
#include <config.h>
#include <manidx/indexdb.h>
#include <manutil/cleanup.h>
#include <manutil/strcontainers.h>
#include <stdlib.h>
#include <string.h>

#include "gl_hash_map.h"
#include "gl_rbtree_list.h"
#include "gl_xlist.h"
#include "gl_xmap.h"
// hash-pjw-bare.h lacks the C++ linkage guards of the other gnulib headers.
extern "C" {
#include "hash-pjw-bare.h"
}
#include "internal.h"
#include "xalloc.h"

namespace {

// File name -> sorted list of datum records: the key cache.  Null until the
// first traversal.
gl_map_t parent_keys;

const char *handle_name(void *wrap) { return *static_cast<char **>(wrap); }

void free_key_list(const void *list) {
  gl_list_free(static_cast<gl_list_t>(const_cast<void *>(list)));
}

// The exit-time release.  Clearing the pointer keeps a handle closed by a
// later exit action from reaching a freed map.
void release_parent_keys(void *) {
  gl_map_t map = parent_keys;
  parent_keys = nullptr;
  if (map) gl_map_free(map);
}

const datum *as_datum(const void *d) { return static_cast<const datum *>(d); }

datum no_key() { return datum{nullptr, 0}; }

}  // namespace

namespace manidx {

int datum_compare(const void *a, const void *b) {
  const datum *left = as_datum(a);
  const datum *right = as_datum(b);
  if (!left->dptr) return 1;
  if (!right->dptr) return -1;
  int common = left->dsize < right->dsize ? left->dsize : right->dsize;
  if (common > 0) {
    int cmp = strncmp(left->dptr, right->dptr, static_cast<size_t>(common));
    if (cmp != 0) return cmp;
  }
  if (left->dsize == right->dsize) return 0;
  return left->dsize > right->dsize ? -1 : 1;
}

bool datum_equals(const void *a, const void *b) {
  const datum *left = as_datum(a);
  const datum *right = as_datum(b);
  if (!left->dptr || !right->dptr || left->dsize != right->dsize) return false;
  return left->dsize <= 0 || strncmp(left->dptr, right->dptr,
                                     static_cast<size_t>(left->dsize)) == 0;
}

size_t datum_hash(const void *d) {
  const datum *key = as_datum(d);
  return hash_pjw_bare(key->dptr,
                       key->dsize > 0 ? static_cast<size_t>(key->dsize) : 0);
}

void datum_free(const void *d) {
  datum *key = static_cast<datum *>(const_cast<void *>(d));
  free(key->dptr);
  free(key);
}

}  // namespace manidx

// Read every key of wrap once through firstkey and nextkey, keep them sorted
// as the cache of wrap's file name (replacing an earlier one), and return a
// copy of the smallest (free()), or a null dptr with size 0 when there is
// none.
extern "C" MANUTIL_API datum
man_xdbm_firstkey(void *wrap, man_xdbm_raw_firstkey firstkey,
                  man_xdbm_raw_nextkey nextkey) noexcept {
  gl_list_t keys =
      gl_list_create_empty(GL_RBTREE_LIST, manidx::datum_equals,
                           manidx::datum_hash, manidx::datum_free, false);
  // The records take over GDBM's key buffers: no byte is copied here.
  datum key = firstkey(wrap);
  while (key.dptr) {
    datum next = nextkey(wrap, key);
    datum *record = XMALLOC(datum);
    *record = key;
    gl_list_node_t node =
        gl_sortedlist_add(keys, manidx::datum_compare, record);
    // The list is inserted before an equal element, so a key that a damaged
    // file yields twice sits right before its twin.  Keeping both would make
    // the successor search return the same key for ever.
    gl_list_node_t after = gl_list_next_node(keys, node);
    if (after &&
        manidx::datum_compare(gl_list_node_value(keys, after), record) == 0)
      gl_list_remove_node(keys, node);
    key = next;
  }

  if (!parent_keys) {
    parent_keys = new_string_map(GL_HASH_MAP, free_key_list);
    push_cleanup(release_parent_keys, nullptr, 0);
  }
  datum first = gl_list_size(keys) == 0
                    ? no_key()
                    : copy_datum(*as_datum(gl_list_get_at(keys, 0)));
  const char *name = handle_name(wrap);
  // A new entry needs its own copy of the name; for an existing one gnulib
  // keeps the old key and would leak a fresh copy.
  if (gl_map_get(parent_keys, name))
    gl_map_put(parent_keys, name, keys);
  else
    gl_map_put(parent_keys, xstrdup(name), keys);
  return first;
}

// The key after key in the cache of wrap's file name, as a copy (free()), or
// a null dptr with size 0 when there is no cache, key is not in it, or key
// is the last.  The storage is not consulted.
extern "C" MANUTIL_API datum man_xdbm_nextkey(void *wrap, datum key) noexcept {
  if (!parent_keys) return no_key();
  const void *found = nullptr;
  if (!gl_map_search(parent_keys, handle_name(wrap), &found)) return no_key();
  gl_list_t keys = static_cast<gl_list_t>(const_cast<void *>(found));
  gl_list_node_t node = gl_sortedlist_search(keys, manidx::datum_compare, &key);
  if (!node) return no_key();
  node = gl_list_next_node(keys, node);
  if (!node) return no_key();
  return copy_datum(*as_datum(gl_list_node_value(keys, node)));
}

// Drop the key cache of wrap's file name, release the name, close the
// storage with raw_close and release wrap.  Null does nothing.
extern "C" MANUTIL_API void man_xdbm_close(
    void *wrap, man_xdbm_raw_close raw_close) noexcept {
  if (!wrap) return;
  char **name = static_cast<char **>(wrap);
  if (parent_keys) gl_map_remove(parent_keys, *name);
  free(*name);
  *name = nullptr;
  raw_close(wrap);
  free(wrap);
}
