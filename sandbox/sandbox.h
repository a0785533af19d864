/* A system-call sandbox built on seccomp. */
#ifndef MANUTIL_SANDBOX_H
#define MANUTIL_SANDBOX_H

#include <seccomp.h>

#include <manutil/api.h>

MANUTIL_BEGIN_DECLS

struct sandbox {
  scmp_filter_ctx ctx;            /* strict filter: reading only */
  scmp_filter_ctx permissive_ctx; /* also creates and changes files */
};

/* Build both filters.  Never returns null; a filter that cannot be built
 * ends the process with status 2. */
MANUTIL_API struct sandbox *sandbox_init(void) MANUTIL_NOEXCEPT;

/* Confine the calling process, and every process it starts afterwards, with
 * the strict (sandbox_load) or permissive filter.  Skipped, with a debug
 * message only, when MAN_DISABLE_SECCOMP is non-empty, under Valgrind, when
 * a filter is already in force or the kernel cannot filter.  A load refused
 * for any other reason ends the process with status 2. */
MANUTIL_API void sandbox_load(struct sandbox *sandbox) MANUTIL_NOEXCEPT;
MANUTIL_API void sandbox_load_permissive(struct sandbox *sandbox)
    MANUTIL_NOEXCEPT;

/* Release both filters and the record. */
MANUTIL_API void sandbox_free(struct sandbox *sandbox) MANUTIL_NOEXCEPT;

MANUTIL_END_DECLS

#endif /* MANUTIL_SANDBOX_H */
