/* SPDX-License-Identifier: GPL-3.0-or-later */
/* gnulib lists, maps and sets of heap strings owned by the container.
 *
 * Thread safety: the functions keep no state and may be called from
 * several threads at once; a container made here has no lock of its own.
 */
#ifndef MANUTIL_STRCONTAINERS_H
#define MANUTIL_STRCONTAINERS_H

#include <stdbool.h>
#include <stddef.h>

#include <manutil/conventions.h>
#include <manutil/gltypes.h>

MANUTIL_BEGIN_DECLS

/* True when the two NUL-terminated strings are equal byte for byte. */
MANUTIL_API bool string_equals(const void *s1, const void *s2) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1, 2);

/* hash_pjw_bare over the string's bytes, without the NUL; it depends only on
 * the content, never on where the string is stored. */
MANUTIL_API size_t string_hash(const void *s) MANUTIL_NOEXCEPT
    MANUTIL_NONNULL(1);

/* free(), in the shape of a gnulib dispose function.  Null is allowed. */
MANUTIL_API void plain_free(const void *s) MANUTIL_NOEXCEPT;

/* Create an empty container of heap strings (elements, or map keys) handed
 * over to it, compared with string_equals, hashed with string_hash and
 * released with plain_free; a map's values are released with vdispose_fn
 * (null: not at all).  Never returns null: memory exhaustion ends the
 * process through xalloc_die.  Released with gl_list_free, gl_map_free or
 * gl_set_free. */
MANUTIL_API gl_list_t new_string_list(gl_list_implementation_t implementation,
                                      bool allow_duplicates) MANUTIL_NOEXCEPT
    MANUTIL_WUR MANUTIL_NONNULL(1);
MANUTIL_API gl_map_t new_string_map(gl_map_implementation_t implementation,
                                    gl_mapvalue_dispose_fn vdispose_fn)
    MANUTIL_NOEXCEPT MANUTIL_WUR MANUTIL_NONNULL(1);
MANUTIL_API gl_set_t new_string_set(gl_set_implementation_t implementation)
    MANUTIL_NOEXCEPT MANUTIL_WUR MANUTIL_NONNULL(1);

MANUTIL_END_DECLS

#endif /* MANUTIL_STRCONTAINERS_H */
