# SPDX-License-Identifier: GPL-3.0-or-later
# openat is replaced in this binary so that a test can swap a directory for
# a symbolic link in the middle of remove_directory's walk, unlinkat so that
# a file can vanish just before the walk removes it; malloc,
# opendir and fdopendir so that a test can see that the removal uses none
# of them (it runs in signal handlers).
manutil_add_test(support_misc_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/misc_test.cc"
  LIBS manutil
  WRAP openat unlinkat malloc opendir fdopendir)
