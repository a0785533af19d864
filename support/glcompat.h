/* SPDX-License-Identifier: GPL-3.0-or-later */
/* What gnulib's container and allocation headers expect from a config.h.
 *
 * Inside the libraries gnulib's own config.h is included first and every
 * definition below is skipped.  A program that links the installed
 * libraries has no gnulib config.h; for it the inline functions of the
 * headers become static inline copies (the out-of-line versions live in the
 * installed gnulib archive) and the attributes map to the compiler's own.
 * The copies of gnulib's headers installed under <manutil/gnulib/> include
 * it first themselves.
 *
 * Thread safety: definitions only; nothing here runs.
 */
#ifndef MANUTIL_GLCOMPAT_H
#define MANUTIL_GLCOMPAT_H

/* gnulib's config.h makes bool available everywhere; the container headers
 * use it without including anything for it. */
#include <stdbool.h>

#ifndef _GL_INLINE_HEADER_BEGIN
#define _GL_INLINE_HEADER_BEGIN
#define _GL_INLINE_HEADER_END
#endif
#ifndef _GL_INLINE
#define _GL_INLINE static inline
#endif
#ifndef _GL_EXTERN_INLINE
#define _GL_EXTERN_INLINE static inline
#endif

#if defined __GNUC__ || defined __clang__
#define MANUTIL_GL_ATTR_(x) __attribute__(x)
#else
#define MANUTIL_GL_ATTR_(x)
#endif

#ifndef _GL_ATTRIBUTE_NODISCARD
#if defined __cplusplus && __cplusplus >= 201703L
#define _GL_ATTRIBUTE_NODISCARD [[nodiscard]]
#else
#define _GL_ATTRIBUTE_NODISCARD MANUTIL_GL_ATTR_((__warn_unused_result__))
#endif
#endif
#ifndef _GL_ATTRIBUTE_RETURNS_NONNULL
#define _GL_ATTRIBUTE_RETURNS_NONNULL MANUTIL_GL_ATTR_((__returns_nonnull__))
#endif
#ifndef _GL_ATTRIBUTE_MALLOC
#define _GL_ATTRIBUTE_MALLOC MANUTIL_GL_ATTR_((__malloc__))
#endif
#ifndef _GL_ATTRIBUTE_PURE
#define _GL_ATTRIBUTE_PURE MANUTIL_GL_ATTR_((__pure__))
#endif
#ifndef _GL_ATTRIBUTE_ALLOC_SIZE
#define _GL_ATTRIBUTE_ALLOC_SIZE(args) MANUTIL_GL_ATTR_((__alloc_size__ args))
#endif
#ifndef _GL_ATTRIBUTE_DEALLOC
#define _GL_ATTRIBUTE_DEALLOC(f, i)
#endif
#ifndef _GL_ATTRIBUTE_DEALLOC_FREE
#define _GL_ATTRIBUTE_DEALLOC_FREE
#endif

#ifndef _GL_ATTRIBUTE_FORMAT
#define _GL_ATTRIBUTE_FORMAT(spec) MANUTIL_GL_ATTR_((__format__ spec))
#endif
#ifndef _GL_ATTRIBUTE_SPEC_PRINTF_STANDARD
#define _GL_ATTRIBUTE_SPEC_PRINTF_STANDARD __printf__
#endif

#ifndef GNULIB_XALLOC
#define GNULIB_XALLOC 1
#endif
#ifndef GNULIB_XALLOC_DIE
#define GNULIB_XALLOC_DIE 1
#endif

#if defined __cplusplus && !defined _Noreturn
#define _Noreturn [[noreturn]]
#endif

#endif /* MANUTIL_GLCOMPAT_H */
