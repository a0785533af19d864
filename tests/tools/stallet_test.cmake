# SPDX-License-Identifier: GPL-3.0-or-later
# The tests run the built program; sanitizer builds link it dynamically.
set(_stallet_defs "STALLET_PATH=\"$<TARGET_FILE:stallet>\"")
if(MANUTIL_SANITIZE)
  list(APPEND _stallet_defs MANUTIL_SANITIZED)
endif()
manutil_add_test(tools_stallet_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/stallet_test.cc"
  LIBS manutil
  DEFINES ${_stallet_defs}
  LABELS tools)
add_dependencies(tools_stallet_test stallet)
# The test runs stallet's sleep itself, from the tool's own header.
target_include_directories(tools_stallet_test PRIVATE
                           "${PROJECT_SOURCE_DIR}/tools")
