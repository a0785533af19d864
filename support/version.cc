// SPDX-License-Identifier: GPL-3.0-or-later
#include <config.h>
#include <manutil/version.h>

// The string is compiled into the archive, not taken from the caller's
// header, so that a program can tell which library it actually linked.
extern "C" MANUTIL_API const char *manutil_version(void) noexcept {
  return MANUTIL_VERSION_STRING;
}
