/* gnulib lists, maps and sets of heap strings owned by the container. */
#ifndef MANUTIL_STRCONTAINERS_H
#define MANUTIL_STRCONTAINERS_H

#include <stdbool.h>
#include <stddef.h>

#include <manutil/api.h>
#include <manutil/gltypes.h>

MANUTIL_BEGIN_DECLS

/* True when the two NUL-terminated strings are equal byte for byte. */
MANUTIL_API bool string_equals(const void *s1, const void *s2) MANUTIL_NOEXCEPT;

/* hash_pjw_bare over the string's bytes, without the NUL. */
MANUTIL_API size_t string_hash(const void *s) MANUTIL_NOEXCEPT;

/* free(), in the shape of a gnulib dispose function.  Null is allowed. */
MANUTIL_API void plain_free(const void *s) MANUTIL_NOEXCEPT;

/* Create an empty container of heap strings, compared with string_equals,
 * hashed with string_hash and released with plain_free.  Never returns null:
 * memory exhaustion ends the process through xalloc_die. */
MANUTIL_API gl_list_t new_string_list(gl_list_implementation_t implementation,
                                      bool allow_duplicates) MANUTIL_NOEXCEPT;
MANUTIL_API gl_map_t new_string_map(gl_map_implementation_t implementation,
                                    gl_mapvalue_dispose_fn vdispose_fn)
    MANUTIL_NOEXCEPT;
MANUTIL_API gl_set_t new_string_set(gl_set_implementation_t implementation)
    MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_STRCONTAINERS_H */
