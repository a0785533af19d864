/* SPDX-License-Identifier: GPL-3.0-or-later */
/* A stack of cleanup actions run at exit and on SIGHUP, SIGINT, SIGTERM.
 *
 * Thread safety: one process-wide stack; push, pop and run it from one
 * thread.  The signal handler installed here is the only asynchronous
 * entry, and it runs only the actions pushed as signal-safe.  In a process
 * with several threads, the first thread that takes one of the three
 * signals runs the actions once and ends the process; a signal taken by
 * any other thread meanwhile waits in the handler for that end, and so
 * does a push, pop or exit-time run from another thread (so no action may
 * wait for a thread that does those).  Programs that want the actions to
 * run in one chosen thread block the three signals in every other one.
 * Every action runs at most once, and only in the process that pushed it.
 */
#ifndef MANUTIL_CLEANUP_H
#define MANUTIL_CLEANUP_H

#include <manutil/conventions.h>

MANUTIL_BEGIN_DECLS

typedef void (*cleanup_fun)(void *);

/* Push fun(arg).  A non-zero sigsafe promises that fun is async-signal-safe,
 * so that it also runs when SIGHUP, SIGINT or SIGTERM ends the process; the
 * process then dies by that signal.  The action belongs to the calling
 * process: a child made by fork() inherits the stack, but neither its
 * exit() nor a fatal signal in it runs the actions its parent pushed
 * (those it pushes itself run in it).  The first successful push registers
 * do_cleanups with atexit.  Each push traps, in that order, those of the
 * three signals that have their default action, and keeps the actions they
 * had; a failure to read or set one leaves it and the later ones untrapped
 * and is not reported.  A signal that is ignored or has a handler of its
 * own is left alone.  Return 0, or -1 when atexit refused the registration:
 * nothing was pushed then, and the next push tries again. */
MANUTIL_API int push_cleanup(cleanup_fun fun, void *arg,
                             int sigsafe) MANUTIL_NOEXCEPT MANUTIL_NONNULL(1);

/* Remove the newest slot holding fun and arg, keeping the order of the
 * others; nothing changes when no slot holds them.  Emptying the stack
 * gives each trapped signal that still has the handler installed here its
 * earlier action back. */
MANUTIL_API void pop_cleanup(cleanup_fun fun, void *arg) MANUTIL_NOEXCEPT;

/* Forget every action without running it, and give the signals back their
 * earlier actions as pop_cleanup does. */
MANUTIL_API void pop_all_cleanups(void) MANUTIL_NOEXCEPT;

/* Run every action of this process, newest first, whatever its sigsafe
 * flag, and empty the stack.  Each action is taken off the stack before it
 * runs, so that a fatal signal arriving during the run (or an action that
 * ends the process by one) runs only the signal-safe actions that have not
 * run yet: an action may therefore release what the older actions use
 * (free(dir) pushed before the removal of dir).  SIGHUP, SIGINT and
 * SIGTERM wait while each action runs in the calling thread, so that an
 * action is never cut short; one that arrived meanwhile is taken between
 * two actions.  Registered with atexit;
 * calling it directly is allowed, and a later run finds nothing to do.
 * The signals stay trapped: with an empty stack the handler only passes
 * the signal on. */
MANUTIL_API void do_cleanups(void) MANUTIL_NOEXCEPT;

/* Run the actions of this process newest first and leave them on the
 * stack: every action when in_sighandler is 0, only the signal-safe ones
 * otherwise.  They run again later (at exit, or on a signal). */
MANUTIL_API void do_cleanups_sigsafe(int in_sighandler) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_CLEANUP_H */
