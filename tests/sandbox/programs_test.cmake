# SPDX-License-Identifier: GPL-3.0-or-later
# Real programs under the filters; the example's index case only where the
# example is built.
set(_programs_defines "")
if(TARGET manidx-example)
  set(_programs_defines "MANIDX_EXAMPLE=\"$<TARGET_FILE:manidx-example>\"")
endif()
manutil_add_test(sandbox_programs_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/programs_test.cc"
  LIBS manutil
  DEFINES ${_programs_defines})
if(TARGET manidx-example)
  add_dependencies(sandbox_programs_test manidx-example)
endif()
