# SPDX-License-Identifier: GPL-3.0-or-later
# The cleanup stack's registration and signal calls are replaced in this
# binary so that tests can make them fail.
manutil_add_test(support_cleanup_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/cleanup_test.cc"
  LIBS manutil
  WRAP atexit sigaction sigprocmask)
