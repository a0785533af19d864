# SPDX-License-Identifier: GPL-3.0-or-later
# ioctl is wrapped so that a test can make the terminal size query fail.
manutil_add_test(support_linelength_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/linelength_test.cc"
  LIBS manutil
  WRAP ioctl)
