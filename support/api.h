/* Macros shared by every public header of the manidx and manutil libraries.
 *
 * MANUTIL_API        marks an exported function or variable.  The libraries
 *                    are built with hidden visibility; only these are seen.
 * MANUTIL_NOEXCEPT   C++ callers see every exported function as noexcept:
 *                    no exception ever leaves the libraries.
 * MANUTIL_NORETURN   the function ends the process instead of returning.
 * MANUTIL_PRINTF     printf-style checking of a format and its arguments.
 * MANUTIL_BEGIN_DECLS / MANUTIL_END_DECLS   C linkage for C++ callers.
 */
#ifndef MANUTIL_API_H
#define MANUTIL_API_H

#if defined __GNUC__ || defined __clang__
#define MANUTIL_API __attribute__((visibility("default")))
#define MANUTIL_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#define MANUTIL_SENTINEL __attribute__((sentinel))
#else
#define MANUTIL_API
#define MANUTIL_PRINTF(fmt, first)
#define MANUTIL_SENTINEL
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
