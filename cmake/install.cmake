# SPDX-License-Identifier: GPL-3.0-or-later
# What `cmake --install` puts where, the pkg-config and CMake package files,
# the manual pages and the Debian package.  Included from the top-level
# CMakeLists.txt once the library targets exist.

include(CMakePackageConfigHelpers)

set(MANUTIL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/manutil")

# --- Libraries, headers, tools ----------------------------------------------

install(TARGETS manutil manidx EXPORT manutilTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS stallet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${MANUTIL_HEADERS} "${MANUTIL_INCLUDE_DIR}/manutil/version.h"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/manutil)
install(FILES ${MANIDX_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/manidx)
install(FILES "${GNULIB_RENAMED_ARCHIVE}" DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The gnulib headers that a program without a gnulib of its own uses to work
# with the containers the libraries hand out.  Each installed copy opens
# with the renaming of the private archive and the stand-in for gnulib's
# config.h, so that it calls the manutil_ names; all of them live under the
# manutil/gnulib/ folder, never on the caller's include path itself.
set(_gl_installed "${MANUTIL_INCLUDE_DIR}/manutil/gnulib")
configure_file("${GNULIB_NAMES_HEADER}"
  "${_gl_installed}/manutil-gnulib-names.h" COPYONLY)
set(_gl_headers "${_gl_installed}/manutil-gnulib-names.h")
foreach(h IN LISTS GNULIB_PUBLIC_HEADERS)
  file(READ "${GNULIB_SRC}/gllib/${h}" _body)
  file(WRITE "${PROJECT_BINARY_DIR}/gnulib-headers.tmp"
"/* Installed by manutil: its private gnulib's names carry the manutil_
 * prefix, and manutil/glcompat.h stands in for gnulib's config.h. */
#include \"manutil-gnulib-names.h\"
#include \"../glcompat.h\"
${_body}")
  configure_file("${PROJECT_BINARY_DIR}/gnulib-headers.tmp"
    "${_gl_installed}/${h}" COPYONLY)
  list(APPEND _gl_headers "${_gl_installed}/${h}")
endforeach()
file(REMOVE "${PROJECT_BINARY_DIR}/gnulib-headers.tmp")
install(FILES ${_gl_headers}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/manutil/gnulib)

# --- pkg-config ----------------------------------------------------------------

# The prefix is found from where the .pc file lies, so that an installed tree
# can be moved; the way up is as long as the library folder is deep (lib,
# lib64, lib/x86_64-linux-gnu).
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(MANUTIL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _up "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" _up "${_up}")
  set(MANUTIL_PC_PREFIX "\${pcfiledir}/${_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(MANUTIL_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(MANUTIL_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/cmake/manutil.pc.in" "${PROJECT_BINARY_DIR}/manutil.pc" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/cmake/manidx.pc.in" "${PROJECT_BINARY_DIR}/manidx.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/manutil.pc" "${PROJECT_BINARY_DIR}/manidx.pc"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# --- CMake package -------------------------------------------------------------

install(EXPORT manutilTargets NAMESPACE manutil::
  DESTINATION "${MANUTIL_CMAKE_DIR}")
configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/manutilConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/manutilConfig.cmake"
  INSTALL_DESTINATION "${MANUTIL_CMAKE_DIR}")
# 0.x releases promise nothing across minor versions either, but the
# libraries keep their interface within a major version from 1.0 on; the
# same rule now keeps find_package(manutil 0.2) working for 0.2.x and 0.3.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/manutilConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/manutilConfig.cmake"
              "${PROJECT_BINARY_DIR}/manutilConfigVersion.cmake"
  DESTINATION "${MANUTIL_CMAKE_DIR}")

# --- Manual pages --------------------------------------------------------------

include("${PROJECT_SOURCE_DIR}/cmake/manpages.cmake")

# --- Debian package ------------------------------------------------------------

set(CPACK_PACKAGE_NAME "libmanutil-dev")
set(CPACK_PACKAGE_VENDOR "manutil")
set(CPACK_PACKAGE_CONTACT "manutil maintainers <manutil@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Library layer of a manual-page suite: index database and support routines")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libdevel")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# The archives are static: what a program links with them comes from these;
# manidx-example reads the pages through libarchive.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgdbm-dev, libseccomp-dev, libarchive13")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"The static libraries libmanidx (an index database of manual pages over
 GDBM) and libmanutil (a seccomp sandbox, a cleanup stack and shared
 routines), their headers, pkg-config and CMake package files, the tools
 stallet and manidx-example, and the manual pages.")
set(CPACK_GENERATOR "DEB")
include(CPack)
