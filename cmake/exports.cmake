# SPDX-License-Identifier: GPL-3.0-or-later
# The version script of a shared library of the project, made just before
# it is linked:
#
#   cmake -DOUT=FILE -DREADELF=PROGRAM -DOBJECTS=A|B|... -DEXTRA=N1|N2|...
#         -P exports.cmake
#
# It exports the names that the library's own objects define with default
# visibility, which are the ones its headers mark MANUTIL_API (everything
# else is built hidden), and EXTRA: the renamed gnulib names the installed
# gnulib headers call, and the hooks xalloc_die and exit_failure, which a
# program may define to take over.  The rest of the private gnulib inside
# the library, and any C++ name a template left visible, stays local.
foreach(v OUT READELF OBJECTS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "exports.cmake: ${v} not given")
  endif()
endforeach()
string(REPLACE "|" ";" _objects "${OBJECTS}")
string(REPLACE "|" ";" _names "${EXTRA}")
foreach(obj IN LISTS _objects)
  execute_process(COMMAND "${READELF}" -sW "${obj}"
    OUTPUT_VARIABLE _syms RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "exports.cmake: ${READELF} failed on ${obj}")
  endif()
  # Num: Value Size Type Bind Vis Ndx Name
  string(REGEX MATCHALL
    "[0-9]+: [0-9a-f]+ +[0-9]+ (FUNC|OBJECT) +(GLOBAL|WEAK) +DEFAULT +[0-9]+ [A-Za-z_][A-Za-z0-9_]*"
    _lines "${_syms}")
  foreach(line IN LISTS _lines)
    string(REGEX REPLACE ".* " "" name "${line}")
    if(NOT name MATCHES "^_Z")
      list(APPEND _names "${name}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES _names)
list(REMOVE_ITEM _names "")
list(SORT _names)
list(LENGTH _names _count)
if(_count EQUAL 0)
  message(FATAL_ERROR "exports.cmake: nothing to export")
endif()
list(JOIN _names ";\n    " _body)
file(WRITE "${OUT}.tmp" "MANUTIL_0 {\n  global:\n    ${_body};\n  local: *;\n};\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
