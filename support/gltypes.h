/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The gnulib container handles that the public headers name.
 *
 * Declared here rather than by including gnulib's headers, so that these
 * headers put no gnulib name on a caller's include path: a program with a
 * gnulib import of its own goes on using its own gl_list.h (the same
 * declarations, repeated as C11 and C++ allow), and one without uses the
 * copies installed under <manutil/gnulib/>.  The handles are plain pointers;
 * operations on them dispatch through the container's own table, so a list
 * made by the libraries may be read and freed with either set of headers.
 * Types only: nothing here touches state, from any thread.
 */
#ifndef MANUTIL_GLTYPES_H
#define MANUTIL_GLTYPES_H

#include <manutil/api.h>

MANUTIL_BEGIN_DECLS

typedef struct gl_list_impl *gl_list_t;
typedef const struct gl_list_implementation *gl_list_implementation_t;
typedef struct gl_map_impl *gl_map_t;
typedef const struct gl_map_implementation *gl_map_implementation_t;
typedef void (*gl_mapvalue_dispose_fn)(const void *value);
typedef struct gl_set_impl *gl_set_t;
typedef const struct gl_set_implementation *gl_set_implementation_t;

MANUTIL_END_DECLS

#endif /* MANUTIL_GLTYPES_H */
