# SPDX-License-Identifier: GPL-3.0-or-later
# Every installed header compiles on its own as C11 and as C++17.
add_test(NAME consumer_headers
  COMMAND sh "${CMAKE_CURRENT_SOURCE_DIR}/headers.sh"
          "${PROJECT_BINARY_DIR}" "${CMAKE_C_COMPILER}" "${CMAKE_CXX_COMPILER}")
set_tests_properties(consumer_headers PROPERTIES TIMEOUT 120 LABELS consumer)
