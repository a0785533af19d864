# SPDX-License-Identifier: GPL-3.0-or-later
# stat is wrapped so that the tests see which candidates a search examines.
manutil_add_test(support_pathsearch_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/pathsearch_test.cc"
  LIBS manutil
  WRAP stat)
