/* SPDX-License-Identifier: GPL-3.0-or-later */
/* Macros shared by every public header of the manidx and manutil libraries.
 *
 * MANUTIL_API        marks an exported function or variable.  The libraries
 *                    are built with hidden visibility; only these are seen.
 * MANUTIL_NOEXCEPT   C++ callers see every exported function as noexcept:
 *                    no exception ever leaves the libraries.
 * MANUTIL_NORETURN   the function ends the process instead of returning.
 * MANUTIL_PRINTF     printf-style checking of a format and its arguments.
 * MANUTIL_SENTINEL   the variable arguments end with a null pointer.
 * MANUTIL_WUR        dropping the result leaks or loses it: the compiler
 *                    warns (warn_unused_result).
 * MANUTIL_NONNULL(...)  the numbered arguments must not be null; a null one
 *                    is a programming error the compiler reports where it
 *                    can see it.
 * MANUTIL_MALLOC     the result is a fresh allocation that aliases nothing.
 * MANUTIL_BEGIN_DECLS / MANUTIL_END_DECLS   C linkage for C++ callers.
 *
 * The conventions that these macros help to keep are in
 * <manutil/conventions.h>, which includes this header.
 *
 * Thread safety: definitions only; nothing here runs.
 */
#ifndef MANUTIL_API_H
#define MANUTIL_API_H

#if defined __GNUC__ || defined __clang__
#define MANUTIL_API __attribute__((visibility("default")))
#define MANUTIL_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#define MANUTIL_SENTINEL __attribute__((sentinel))
#define MANUTIL_WUR __attribute__((__warn_unused_result__))
#define MANUTIL_NONNULL(...) __attribute__((__nonnull__(__VA_ARGS__)))
#define MANUTIL_MALLOC __attribute__((__malloc__))
#else
#define MANUTIL_API
#define MANUTIL_PRINTF(fmt, first)
#define MANUTIL_SENTINEL
#define MANUTIL_WUR
#define MANUTIL_NONNULL(...)
#define MANUTIL_MALLOC
#endif

#ifdef __cplusplus
#define MANUTIL_BEGIN_DECLS extern "C" {
#define MANUTIL_END_DECLS }
#define MANUTIL_NOEXCEPT noexcept
#if defined __GNUC__ || defined __clang__
/* clang++ accepts no [[...]] attribute behind MANUTIL_API's GNU one. */
#define MANUTIL_NORETURN __attribute__((__noreturn__))
#else
#define MANUTIL_NORETURN [[noreturn]]
#endif
#else
#define MANUTIL_BEGIN_DECLS
#define MANUTIL_END_DECLS
#define MANUTIL_NOEXCEPT
#define MANUTIL_NORETURN _Noreturn
#endif

#endif /* MANUTIL_API_H */
