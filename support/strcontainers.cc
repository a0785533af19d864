// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <manutil/strcontainers.h>
#include <stdlib.h>
#include <string.h>

// hash-pjw-bare.h lacks the C++ linkage guards of the other gnulib headers.
extern "C" {
#include "hash-pjw-bare.h"
}
#include "gl_list.h"
#include "gl_map.h"
#include "gl_set.h"
#include "xalloc.h"

extern "C" MANUTIL_API bool string_equals(const void *s1,
                                          const void *s2) noexcept {
  return strcmp(static_cast<const char *>(s1), static_cast<const char *>(s2)) ==
         0;
}

extern "C" MANUTIL_API size_t string_hash(const void *s) noexcept {
  return hash_pjw_bare(s, strlen(static_cast<const char *>(s)));
}

// The const of gnulib's dispose type is cast away: the container owns the
// string.
extern "C" MANUTIL_API void plain_free(const void *s) noexcept {
  free(const_cast<void *>(s));
}

// The constructors hand over nothing but the element functions; a null
// container means the allocation failed, which ends the process.
extern "C" MANUTIL_API gl_list_t new_string_list(
    gl_list_implementation_t implementation, bool allow_duplicates) noexcept {
  gl_list_t list = gl_list_nx_create_empty(
      implementation, string_equals, string_hash, plain_free, allow_duplicates);
  if (!list) xalloc_die();
  return list;
}

extern "C" MANUTIL_API gl_map_t
new_string_map(gl_map_implementation_t implementation,
               gl_mapvalue_dispose_fn vdispose_fn) noexcept {
  gl_map_t map = gl_map_nx_create_empty(implementation, string_equals,
                                        string_hash, plain_free, vdispose_fn);
  if (!map) xalloc_die();
  return map;
}

extern "C" MANUTIL_API gl_set_t
new_string_set(gl_set_implementation_t implementation) noexcept {
  gl_set_t set = gl_set_nx_create_empty(implementation, string_equals,
                                        string_hash, plain_free);
  if (!set) xalloc_die();
  return set;
}
