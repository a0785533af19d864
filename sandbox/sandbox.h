/* SPDX-License-Identifier: GPL-3.0-or-later */
/* The process sandbox: a strict and a permissive seccomp allow-list, built
 * once and loaded on request into the process that is to be confined.
 *
 * Threads: call these from one thread at a time (they share the preload
 * list's cache and the unavailability flag); other threads may exist, and
 * a load confines them all at once.
 */
#ifndef MANUTIL_SANDBOX_H
#define MANUTIL_SANDBOX_H

#include <seccomp.h>

#include <manutil/conventions.h>

MANUTIL_BEGIN_DECLS

struct sandbox {
  scmp_filter_ctx ctx;            /* strict filter: reading only */
  scmp_filter_ctx permissive_ctx; /* also creates and changes files */
  scmp_filter_ctx terminal_ctx;   /* stacked under both: see sandbox_load */
};

/* Build both filters, and the small terminal filter stacked with either.
 * Their BPF programs (binary trees of system-call numbers) were made from
 * the same rule table when the library was built; only where a known
 * preload library adds its exceptions, or the build could not make them,
 * does sandbox_init generate them, kept with the record.  For the Landlock
 * domain that loads enter, also open a descriptor (O_PATH, O_CLOEXEC) for
 * each entry directly under / and a few of /proc, kept until sandbox_free;
 * a program may close them meanwhile, and a load then opens again what it
 * no longer finds.  Never returns null; a filter that cannot be built ends
 * the process with status 2.  Release the record with sandbox_free; the
 * record must not be copied. */
MANUTIL_API MANUTIL_WUR struct sandbox *sandbox_init(void) MANUTIL_NOEXCEPT;

/* Confine every thread of the calling process, and every process it starts
 * afterwards, with the strict (sandbox_load) or the permissive filter.
 * Calls no list admits fail with ENOSYS.  The strict filter opens files
 * only for reading, /dev/null included, and creates, removes or changes
 * none: a shell cannot redirect output there (not even 2>/dev/null), so
 * run shells that redirect under the permissive filter.  The permissive
 * one may also create (without set-id or execute bits), remove, rename and
 * change files, lock them (flock, every fcntl command), give a file it
 * holds open another owner or group as far as the kernel lets the user
 * (fchown only: not chown, lchown or fchownat, which reach files by name),
 * and admits every ioctl but those below.  The strict filter takes no file
 * locks, leases, directory notifications or seals (fcntl F_SETLK,
 * F_SETLKW, F_OFD_SETLK, F_OFD_SETLKW, F_SETLEASE, F_NOTIFY, F_ADD_SEALS;
 * flock).  Both admit the process's own timers (alarm, setitimer, POSIX
 * timers on a static clock or the process's or thread's own CPU clock,
 * timerfd), and futex in full on private futexes but only waits on shared
 * ones: waking or requeueing a shared futex fails with ENOSYS, so
 * process-shared and robust pthread mutexes, condition variables and
 * semaphores that must wake a waiter do not work (the C library aborts).
 * Under both, prlimit64 works only
 * on the calling process (pid 0, as getrlimit and setrlimit pass it), clone
 * only without namespace flags (clone3 fails with ENOSYS, so the C library
 * falls back on clone), and shmget only without IPC_CREAT: existing
 * segments can be attached read-only, none can be made.
 *
 * Under either filter a second, stacked filter refuses with EPERM the
 * ioctl requests TIOCSTI, TIOCLINUX, TIOCSPGRP, TIOCSCTTY, TIOCNOTTY,
 * TIOCVHANGUP, TIOCSWINSZ and TIOCCONS (judged, as the kernel judges them,
 * by the low 32 bits of the request), so that a confined process cannot
 * type into, take over, hang up or resize the terminal of the programs
 * outside it, nor make itself its foreground.  A pager still sets and
 * reads the modes and reads the size.  The strict filter refuses them
 * first, with ENOSYS, as every request but TCGETS and TIOCGWINSZ; under
 * the permissive filter they fail with EPERM.
 *
 * Where the kernel has Landlock, the threads also enter a Landlock domain
 * that keeps them from tracing (and so from reading or writing
 * /proc/PID/mem of) any process outside it, and from reading or writing
 * files in /proc, even as root, but for the loading process's own (through
 * /proc/self) and the system-wide cpuinfo, filesystems, loadavg, meminfo,
 * pressure, stat, swaps, uptime, version and sys, which are read-only, as
 * /sys is: so no other process's environ, maps or oom_score_adj, and no
 * sysctl.  A program that the confined process starts cannot read its own
 * /proc/self files either.  Elsewhere the domain restricts no file access
 * (the filters decide).  From Landlock ABI 6 on it also keeps them from
 * connecting to the abstract Unix sockets of processes outside it and from
 * signalling them; and from ABI 9 on, from connecting to their pathname
 * Unix sockets, but for the preload daemons' sockets (a build setting,
 * /dev/log by default) where the socket exception is in force.  Under
 * Landlock ABI 1 (Linux 5.13 to 5.18) a confined process cannot link or
 * rename a file into another directory: that fails with EXDEV, as across
 * file systems, which mv(1) copes with.  Each load that gets this far says
 * what it did in one debug line: "no Landlock: ..." or "Landlock ABI N:
 * DOMAINS; scoped: WHAT".
 *
 * Other threads are disturbed by the load wherever there is Landlock.
 * From ABI 8 on the kernel puts every thread into one domain at once: it
 * interrupts each as a signal would, without running a handler, so the
 * calls it restarts go on, but those it never restarts (epoll_wait,
 * sigwaitinfo, sigtimedwait, semop, semtimedop ...) return EINTR, and a
 * program must wait again, as after any signal; a signal sent meanwhile
 * still arrives.  The kernel waits for every thread: one that a tracer
 * holds stopped, or that waits in vfork(2) for its child to exec or exit,
 * holds the load until it runs again, however long that takes.
 *
 * Before ABI 8 the kernel restricts only the thread that asks: the calling
 * thread enters first, then each other thread is made to enter a domain
 * built from the same rules by the signal SIGRTMAX, whose handler
 * (installed with SA_RESTART) does it; the signal's disposition is restored
 * afterwards, and one that the program sends itself meanwhile is lost.  A
 * thread so signalled resumes a restartable call (read, write, wait,
 * sem_wait, a lock) where it was, but poll, select, epoll_wait, nanosleep,
 * usleep, sigtimedwait, sem_timedwait, pause, sigsuspend and the others
 * that the kernel never restarts return EINTR once, as after any signal.
 * Each thread then has a domain of its own, so signals are scoped only when
 * the calling thread is the only one: in a threaded process every thread
 * can signal the processes that any thread starts, and confined processes
 * can signal processes outside the sandbox.  A process that a thread
 * starts later is inside that thread's domain only: a process started by
 * another thread cannot trace it nor connect to a socket it listens on.  A
 * thread that keeps SIGRTMAX blocked, or waits for it in sigwaitinfo(2) and
 * the like, is not signalled: it stays under the seccomp filter but outside
 * the Landlock domain, and so do the processes it starts later, with a
 * debug line.  A thread that cannot enter (it is stopped, waits in vfork,
 * does not answer within 2 seconds, or the kernel refuses) ends the process
 * with status 2 and "can't load seccomp filter: a thread of this process
 * cannot enter its Landlock domain".  When the calling thread cannot enter
 * a domain, no thread does; without /proc the other threads cannot be
 * found and only the calling thread enters, with a debug line.  A kernel
 * without Landlock, or with an older ABI, gets what it offers, as the
 * Landlock line says.
 *
 * A load hands the BPF programs of the record (see sandbox_init) to the
 * kernel (no-new-privs, then every thread at once) and generates nothing.
 *
 * A process that already carries a seccomp filter stacks this one on top:
 * filters only narrow.  Only when the existing filter refuses the load, as
 * this sandbox's own filters do, does the process go on under it, with the
 * debug message "seccomp already enabled".
 *
 * Skipped, with a debug message only, when MAN_DISABLE_SECCOMP is
 * non-empty, under Valgrind, or when the kernel cannot filter (remembered
 * for later loads).  A thread that cannot be confined along with the caller
 * ends the process with status 2 and a message saying so: the load never
 * returns with only part of the process confined.  A load refused for any
 * other reason ends it with status 2 and "can't load seccomp filter". */
MANUTIL_API MANUTIL_NONNULL(1) void sandbox_load(struct sandbox *sandbox)
    MANUTIL_NOEXCEPT;
MANUTIL_API MANUTIL_NONNULL(1) void sandbox_load_permissive(
    struct sandbox *sandbox) MANUTIL_NOEXCEPT;

/* Release the filters, the descriptors and the record.  A filter already
 * loaded stays in force. */
MANUTIL_API MANUTIL_NONNULL(1) void sandbox_free(struct sandbox *sandbox)
    MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_SANDBOX_H */
