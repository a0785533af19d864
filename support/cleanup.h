/* A stack of cleanup actions run at exit and on SIGHUP, SIGINT, SIGTERM. */
#ifndef MANUTIL_CLEANUP_H
#define MANUTIL_CLEANUP_H

#include <manutil/api.h>

MANUTIL_BEGIN_DECLS

typedef void (*cleanup_fun)(void *);

/* Push fun(arg).  A non-zero sigsafe promises that fun is async-signal-safe,
 * so that it also runs on a fatal signal.  Return 0, or -1 when the exit-time
 * registration failed and nothing was pushed. */
MANUTIL_API int push_cleanup(cleanup_fun fun, void *arg,
                             int sigsafe) MANUTIL_NOEXCEPT;

/* Remove the newest slot holding fun and arg; nothing when none does. */
MANUTIL_API void pop_cleanup(cleanup_fun fun, void *arg) MANUTIL_NOEXCEPT;

/* Forget every action without running it; give the signals back the actions
 * they had before. */
MANUTIL_API void pop_all_cleanups(void) MANUTIL_NOEXCEPT;

/* Run every action, newest first, and empty the stack.  Runs at exit. */
MANUTIL_API void do_cleanups(void) MANUTIL_NOEXCEPT;

/* Run the actions newest first without removing them: every action when
 * in_sighandler is 0, only the signal-safe ones otherwise. */
MANUTIL_API void do_cleanups_sigsafe(int in_sighandler) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_CLEANUP_H */
