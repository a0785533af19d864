// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <manutil/privileges.h>

// Programs linked with this library never run set-user-id or set-group-id,
// so there is no second identity to switch to: every call below leaves the
// process's user and group ids as they are.

extern "C" MANUTIL_API void init_security(void) noexcept {}

extern "C" MANUTIL_API bool running_setuid(void) noexcept { return false; }

extern "C" MANUTIL_API void drop_effective_privs(void) noexcept {}

extern "C" MANUTIL_API void regain_effective_privs(void) noexcept {}

extern "C" MANUTIL_API void drop_privs(void) noexcept {}
