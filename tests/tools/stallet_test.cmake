# The tests run the built program; sanitizer builds link it dynamically.
# A cross build runs it under its emulator when the kernel cannot.
set(_stallet_emulator "")
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 _stallet_emulator)
endif()
set(_stallet_defs "STALLET_PATH=\"$<TARGET_FILE:stallet>\""
                  "STALLET_EMULATOR=\"${_stallet_emulator}\"")
if(MANUTIL_SANITIZE)
  list(APPEND _stallet_defs MANUTIL_SANITIZED)
endif()
manutil_add_test(tools_stallet_test
  SOURCES "${CMAKE_CURRENT_SOURCE_DIR}/stallet_test.cc"
  LIBS manutil
  DEFINES ${_stallet_defs}
  LABELS tools)
add_dependencies(tools_stallet_test stallet)
