/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The conventions of the manidx and manutil interfaces, in one place.
 *
 * Every public header of both libraries includes this one; a header says
 * where one of its functions departs from these rules.
 *
 *  1. Linkage: every exported function has C linkage and never throws; C++
 *     callers see it as noexcept.  The headers are C11 and valid C++.
 *  2. Ownership: every string, record or list returned is newly allocated and
 *     belongs to the caller: strings and datum bytes are released with
 *     free(), mandata records with free_mandata_struct(), lists with gnulib's
 *     gl_list_free(), which also releases their elements.  An index handle is
 *     released with man_gdbm_close(), a sandbox with sandbox_free().  A
 *     function that takes over a string it is given says so (appendstr).
 *  3. Memory: memory exhaustion ends the process with "memory exhausted"
 *     (gnulib's xalloc_die); functions whose name starts with x end the
 *     process instead of returning a failure.
 *  4. Damage: a damaged index ends the process with status 2 after a message
 *     on standard error (the gripe_ functions and "index cache %s corrupt").
 *  5. Messages: warnings and fatal errors go to standard error through
 *     error(3), with the program's name in front; everything else is debug
 *     output, written only while debug_level is set.
 *  6. Null arguments: a null argument is accepted only where a function says
 *     so (a section, a handle to close, a record to free); elsewhere it is a
 *     programming error, and the compiler is told so where it can check.
 *  7. Index data: keys and contents are NUL-terminated strings whose stored
 *     size counts the NUL.
 *  8. Threads: the libraries keep process-wide state without locks (the key
 *     cache, the cleanup stack, debug_level, the remembered line length, the
 *     sandbox's flags).  Call them from one thread at a time, unless a
 *     header says a function is safe to call from several; the cleanup
 *     stack's signal handler is the only asynchronous entry.
 */
#ifndef MANUTIL_CONVENTIONS_H
#define MANUTIL_CONVENTIONS_H

#include <manutil/api.h>

#endif /* MANUTIL_CONVENTIONS_H */
