# SPDX-License-Identifier: GPL-3.0-or-later
# The symbols file of a runtime Debian package, made from the shared library
# just linked:
#
#   cmake -DLIB=FILE -DSONAME=NAME -DPACKAGE=PKG -DDEV=DEVPKG -DVERSION=V
#         -DNM=PROGRAM -DOUT=FILE -P deb-symbols.cmake
#
# Every name the library exports, with its version node, as introduced in
# VERSION: all of them in this first release of the interface.  A later
# release keeps the lines of the names it still has (with the version
# that introduced each) and adds its own; dpkg-shlibdeps then makes a
# program depend on the oldest package that has every name it calls.
foreach(v LIB SONAME PACKAGE DEV VERSION NM OUT)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "deb-symbols.cmake: ${v} not given")
  endif()
endforeach()
execute_process(COMMAND "${NM}" -D --defined-only --with-symbol-versions "${LIB}"
  OUTPUT_VARIABLE _nm RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "deb-symbols.cmake: ${NM} failed on ${LIB}")
endif()
string(REGEX MATCHALL "[^\n]+" _lines "${_nm}")
set(_names "")
foreach(line IN LISTS _lines)
  # VALUE TYPE NAME[@@NODE]; the version node itself is an A symbol of its
  # own name.
  if(line MATCHES "^[0-9a-f]+ A ([A-Za-z_][A-Za-z0-9_]*)$")
    list(APPEND _names "${CMAKE_MATCH_1}@${CMAKE_MATCH_1}")
  elseif(line MATCHES "^[0-9a-f]+ [A-Za-z] ([A-Za-z_][A-Za-z0-9_]*)@@?([A-Za-z_0-9.]+)$")
    list(APPEND _names "${CMAKE_MATCH_1}@${CMAKE_MATCH_2}")
  elseif(line MATCHES "^[0-9a-f]+ [A-Za-z] ")
    message(FATAL_ERROR "deb-symbols.cmake: ${LIB} exports an unversioned name: ${line}")
  endif()
endforeach()
list(SORT _names)
if(NOT _names)
  message(FATAL_ERROR "deb-symbols.cmake: ${LIB} exports nothing")
endif()
set(_body "${SONAME} ${PACKAGE} #MINVER#\n* Build-Depends-Package: ${DEV}\n")
foreach(n IN LISTS _names)
  string(APPEND _body " ${n} ${VERSION}\n")
endforeach()
file(WRITE "${OUT}.tmp" "${_body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
