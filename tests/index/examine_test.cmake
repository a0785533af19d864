# SPDX-License-Identifier: GPL-3.0-or-later
# Beside the GDBM seam, renameat: a test puts something of "another user's"
# under the private file's name right before the publication's rename.
manutil_add_test(index_examine_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/examine_test.cc"
  LIBS index_test_support manidx manutil
  WRAP ${INDEX_SEAM_WRAP} renameat
  LABELS index)
