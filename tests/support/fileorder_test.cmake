# SPDX-License-Identifier: GPL-3.0-or-later
# ioctl is wrapped so that a test can look at the descriptors order_files
# holds open while it asks for an extent map.
manutil_add_test(support_fileorder_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/fileorder_test.cc"
  LIBS manutil
  WRAP ioctl)
