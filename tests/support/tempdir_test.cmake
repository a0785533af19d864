# SPDX-License-Identifier: GPL-3.0-or-later
# The tests need the configured temporary directory the library was built
# with, to know where the last-but-one candidate lies.
manutil_add_test(support_tempdir_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/tempdir_test.cc"
  LIBS manutil
  DEFINES "MANUTIL_CONFIGURED_TMPDIR=\"${MANUTIL_CONFIGURED_TMPDIR}\"")
