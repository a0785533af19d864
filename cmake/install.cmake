# SPDX-License-Identifier: GPL-3.0-or-later
# What `cmake --install` puts where, the pkg-config and CMake package files,
# the manual pages and the Debian package.  Included from the top-level
# CMakeLists.txt once the library targets exist.

include(CMakePackageConfigHelpers)

# --- Libraries, headers, tools ----------------------------------------------

install(TARGETS stallet RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${MANUTIL_HEADERS} "${MANUTIL_INCLUDE_DIR}/manutil/version.h"
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/manutil)
install(FILES ${MANIDX_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/manidx)

# The gnulib headers that a program without a gnulib of its own uses to work
# with the containers the libraries hand out.  Each installed copy opens
# with the renaming of the names it declares itself (and no other: a
# program including gl_list.h to read a lookup's result keeps its own
# xmalloc or program_name) and the stand-in for gnulib's config.h, so that
# it calls the manutil_ names; all of them live under the manutil/gnulib/
# folder, never on the caller's include path itself.
set(_gl_installed "${MANUTIL_INCLUDE_DIR}/manutil/gnulib")
file(STRINGS "${GNULIB_ROOT}/redefine-syms.txt" _gl_map_lines)
set(_gl_renamed "")
foreach(line IN LISTS _gl_map_lines)
  string(REGEX REPLACE " .*" "" name "${line}")
  list(APPEND _gl_renamed "${name}")
endforeach()
string(ASCII 1 _gl_open)
string(ASCII 2 _gl_close)
set(_gl_headers "")
set(MANUTIL_GNULIB_DECLARED_NAMES "")
foreach(h IN LISTS GNULIB_PUBLIC_HEADERS)
  file(READ "${GNULIB_SRC}/gllib/${h}" _body)
  # The identifiers outside comments: a name only mentioned in prose is no
  # declaration.
  string(REPLACE "/*" "${_gl_open}" _code "${_body}")
  string(REPLACE "*/" "${_gl_close}" _code "${_code}")
  string(REGEX REPLACE "${_gl_open}[^${_gl_close}]*${_gl_close}" " " _code "${_code}")
  string(REGEX REPLACE "//[^\n]*" " " _code "${_code}")
  string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" _ids "${_code}")
  list(REMOVE_DUPLICATES _ids)
  set(_defs "")
  foreach(name IN LISTS _ids)
    if(name IN_LIST _gl_renamed)
      string(APPEND _defs "#define ${name} manutil_${name}\n")
      list(APPEND MANUTIL_GNULIB_DECLARED_NAMES "manutil_${name}")
    endif()
  endforeach()
  file(WRITE "${PROJECT_BINARY_DIR}/gnulib-headers.tmp"
"/* Installed by manutil: the names this header declares that its private
 * gnulib defines carry the manutil_ prefix, and manutil/glcompat.h stands in
 * for gnulib's config.h. */
${_defs}#include \"../glcompat.h\"
${_body}")
  configure_file("${PROJECT_BINARY_DIR}/gnulib-headers.tmp"
    "${_gl_installed}/${h}" COPYONLY)
  list(APPEND _gl_headers "${_gl_installed}/${h}")
endforeach()
file(REMOVE "${PROJECT_BINARY_DIR}/gnulib-headers.tmp"
  "${_gl_installed}/manutil-gnulib-names.h")
install(FILES ${_gl_headers}
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/manutil/gnulib)

# --- What depends on the library folder ---------------------------------------

# The plain install puts the archives, the .pc files and the CMake package
# under CMAKE_INSTALL_LIBDIR; the Debian package puts them in Debian's
# multiarch folder instead (see below).  Both sets of rules exist, each in
# its own component: `cmake --install` runs the first (COMPONENT plain),
# cpack the second alone (COMPONENT deb, EXCLUDE_FROM_ALL).
#
# manutil_install_libdir(LIBDIR COMPONENT [EXCLUDE_FROM_ALL])
function(manutil_install_libdir libdir component)
  set(CMAKE_INSTALL_LIBDIR "${libdir}")
  set(MANUTIL_CMAKE_DIR "${libdir}/cmake/manutil")
  set(gen "${PROJECT_BINARY_DIR}/install-${component}")
  set(opts COMPONENT ${component} ${ARGN})

  if(MANUTIL_SHARED AND component STREQUAL "deb")
    # The Debian packages of the shared build: each library in the runtime
    # package named by its SONAME, its link for the linker in the -dev
    # package (this component), with the archives.
    foreach(lib manutil manidx)
      install(TARGETS ${lib} EXPORT manutilTargets-${component}
        LIBRARY DESTINATION ${libdir} COMPONENT lib${lib}${PROJECT_VERSION_MAJOR}
                NAMELINK_COMPONENT ${component} ${ARGN})
    endforeach()
    install(TARGETS manutil_static manidx_static ARCHIVE DESTINATION ${libdir} ${opts})
    install(FILES "${GNULIB_RENAMED_ARCHIVE}" DESTINATION ${libdir} ${opts})
  else()
    install(TARGETS manutil manidx EXPORT manutilTargets-${component}
      ARCHIVE DESTINATION ${libdir} ${opts}
      LIBRARY DESTINATION ${libdir} ${opts})
    if(NOT MANUTIL_SHARED)
      install(FILES "${GNULIB_RENAMED_ARCHIVE}" DESTINATION ${libdir} ${opts})
    endif()
  endif()

  # pkg-config: the prefix is found from where the .pc file lies, so that an
  # installed tree can be moved; the way up is as long as the library folder
  # is deep (lib, lib64, lib/x86_64-linux-gnu).  The Debian package's files
  # say /usr, where they are, so that pkg-config sees its system folders in
  # them and leaves their -I and -L out.
  if(component STREQUAL "deb")
    set(MANUTIL_PC_PREFIX "${MANUTIL_DEB_PREFIX}")
  elseif(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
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
  # The shared libmanutil holds the private gnulib; the archives need it
  # beside them.
  # The -dev package of the shared build has the archives too: a static
  # link (pkg-config --static) takes the private gnulib beside them.
  set(MANUTIL_PC_LIBS_PRIVATE "")
  if(MANUTIL_SHARED)
    set(MANUTIL_PC_GNU "")
    if(component STREQUAL "deb")
      set(MANUTIL_PC_LIBS_PRIVATE "Libs.private: -lmanutil-gnu")
    endif()
  else()
    set(MANUTIL_PC_GNU " -lmanutil-gnu")
  endif()
  configure_file("${PROJECT_SOURCE_DIR}/cmake/manutil.pc.in" "${gen}/manutil.pc" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/manidx.pc.in" "${gen}/manidx.pc" @ONLY)
  install(FILES "${gen}/manutil.pc" "${gen}/manidx.pc"
    DESTINATION ${libdir}/pkgconfig ${opts})

  # The CMake package.
  install(EXPORT manutilTargets-${component} NAMESPACE manutil::
    FILE manutilTargets.cmake DESTINATION "${MANUTIL_CMAKE_DIR}" ${opts})
  configure_package_config_file(
    "${PROJECT_SOURCE_DIR}/cmake/manutilConfig.cmake.in"
    "${gen}/manutilConfig.cmake" INSTALL_DESTINATION "${MANUTIL_CMAKE_DIR}")
  # 0.x releases promise nothing across minor versions: a request for 0.2
  # takes 0.2.x only.  From 1.0 on the interface holds within a major
  # version.
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(_compat SameMinorVersion)
  else()
    set(_compat SameMajorVersion)
  endif()
  write_basic_package_version_file("${gen}/manutilConfigVersion.cmake"
    COMPATIBILITY ${_compat})
  install(FILES "${gen}/manutilConfig.cmake"
                "${gen}/manutilConfigVersion.cmake"
    DESTINATION "${MANUTIL_CMAKE_DIR}" ${opts})
endfunction()

manutil_install_libdir("${CMAKE_INSTALL_LIBDIR}" plain)

# --- Manual pages --------------------------------------------------------------

include("${PROJECT_SOURCE_DIR}/cmake/manpages.cmake")

# --- Debian package ------------------------------------------------------------

# The archive build makes one package, libmanutil-dev.  The shared build
# makes Debian's library packages: a runtime package per SONAME
# (libmanutil0, libmanidx0: the library and its SONAME link, nothing else,
# so that a later SONAME installs beside it) and libmanutil-dev with the
# headers, the links for the linker, the archives, the .pc and CMake files,
# the programs and the pages.
set(CPACK_PACKAGE_NAME "libmanutil-dev")
set(MANUTIL_DEB_RUNTIME_PACKAGES "")
if(MANUTIL_SHARED)
  set(MANUTIL_DEB_RUNTIME_PACKAGES
      libmanutil${PROJECT_VERSION_MAJOR} libmanidx${PROJECT_VERSION_MAJOR})
endif()

# Debian's multiarch folder (lib/x86_64-linux-gnu), for the package only.
# The compiler knows its target's, also in a cross build; dpkg-architecture
# names the build machine's, so it is asked only when building natively.
execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-multiarch
  OUTPUT_VARIABLE _multiarch OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  set(_multiarch "")
endif()
if(NOT _multiarch AND NOT CMAKE_CROSSCOMPILING)
  find_program(MANUTIL_DPKG_ARCHITECTURE dpkg-architecture)
  if(MANUTIL_DPKG_ARCHITECTURE)
    execute_process(COMMAND "${MANUTIL_DPKG_ARCHITECTURE}" -qDEB_HOST_MULTIARCH
      OUTPUT_VARIABLE _multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
if(_multiarch)
  set(MANUTIL_DEB_LIBDIR "lib/${_multiarch}")
else()
  set(MANUTIL_DEB_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
endif()
set(MANUTIL_DEB_PREFIX "/usr")
manutil_install_libdir("${MANUTIL_DEB_LIBDIR}" deb EXCLUDE_FROM_ALL)
# Stripping (CPACK_STRIP_FILES below) leaves archives alone; Debian ships
# them with their symbols but without debug information and compiler notes
# (what dh_strip does), and -D keeps the members' times out.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(a libmanidx.a libmanutil.a libmanutil-gnu.a)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug -R .comment -D
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${MANUTIL_DEB_LIBDIR}/\${a}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()" COMPONENT deb EXCLUDE_FROM_ALL)
endif()

# The programs as dh_strip leaves them: without the compiler's notes either.
if(CMAKE_STRIP)
  set(_deb_programs stallet)
  if(MANUTIL_BUILD_EXAMPLES)
    list(APPEND _deb_programs manidx-example)
  endif()
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(p ${_deb_programs})
        execute_process(COMMAND \"${CMAKE_STRIP}\" -R .comment -R .note
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${p}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endforeach()
    endif()" COMPONENT deb EXCLUDE_FROM_ALL)
  # The shared libraries likewise: CMake's strip leaves the compiler's
  # notes, which dh_strip takes out.
  foreach(pkg IN LISTS MANUTIL_DEB_RUNTIME_PACKAGES)
    string(REGEX REPLACE "[0-9]+$" "" lib "${pkg}")
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded -R .comment -R .note
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${MANUTIL_DEB_LIBDIR}/${lib}.so.${PROJECT_VERSION}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endif()" COMPONENT ${pkg} EXCLUDE_FROM_ALL)
  endforeach()
endif()
# In the package the shared libraries lie on the loader's own path: the
# example's RUNPATH, which finds them in a moved prefix, is dropped.
if(MANUTIL_SHARED AND MANUTIL_BUILD_EXAMPLES)
  install(CODE "
    file(RPATH_REMOVE FILE
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/manidx-example\")"
    COMPONENT deb EXCLUDE_FROM_ALL)
endif()

# Who the package names as its maintainer: Debian's DEBFULLNAME and
# DEBEMAIL when set, else the project's list.
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  set(_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  string(STRIP "${_maintainer}" _maintainer)
else()
  set(_maintainer "manutil developers <manutil-devel@example.org>")
endif()
set(MANUTIL_DEB_MAINTAINER "${_maintainer}" CACHE STRING
    "Maintainer field of the Debian package (Name <address>)")

set(_debdoc "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME}")
# The package's changelog, made from the project's version (the package is
# native: its version is the project's).  Its date is SOURCE_DATE_EPOCH's
# when set, so that a rebuild gives the same bytes.
string(TIMESTAMP _deb_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
# The shared build's packages come from one source, manutil.
if(MANUTIL_SHARED)
  set(_deb_source "${PROJECT_NAME}")
else()
  set(_deb_source "${CPACK_PACKAGE_NAME}")
endif()
file(WRITE "${PROJECT_BINARY_DIR}/deb/changelog"
"${_deb_source} (${PROJECT_VERSION}) unstable; urgency=medium

  * manutil ${PROJECT_VERSION}.

 -- ${MANUTIL_DEB_MAINTAINER}  ${_deb_date}
")
execute_process(COMMAND "${MANUTIL_GZIP}" -9nc "${PROJECT_BINARY_DIR}/deb/changelog"
  OUTPUT_FILE "${PROJECT_BINARY_DIR}/deb/changelog.gz" RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "gzip of the package's changelog failed")
endif()
install(FILES "${PROJECT_BINARY_DIR}/deb/changelog.gz"
  DESTINATION "${_debdoc}" COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian-copyright"
  DESTINATION "${_debdoc}" RENAME copyright COMPONENT deb EXCLUDE_FROM_ALL)
foreach(pkg IN LISTS MANUTIL_DEB_RUNTIME_PACKAGES)
  set(_doc "${CMAKE_INSTALL_DATAROOTDIR}/doc/${pkg}")
  install(FILES "${PROJECT_BINARY_DIR}/deb/changelog.gz"
    DESTINATION "${_doc}" COMPONENT ${pkg} EXCLUDE_FROM_ALL)
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/debian-copyright"
    DESTINATION "${_doc}" RENAME copyright COMPONENT ${pkg} EXCLUDE_FROM_ALL)
endforeach()
# stallet is static on purpose (its C library linked in, see the
# top-level CMakeLists.txt); the override says so to lintian, under the tag
# lintian gives the kind of link used.
if(MANUTIL_HAVE_STATIC_PIE)
  set(MANUTIL_STALLET_LINTIAN_TAG shared-library-lacks-prerequisites)
  set(MANUTIL_STALLET_LINTIAN_WHY "# As a static position-independent executable it looks like a shared
# library to lintian, which then asks for the libraries it needs: none.")
else()
  set(MANUTIL_STALLET_LINTIAN_TAG statically-linked-binary)
  set(MANUTIL_STALLET_LINTIAN_WHY "#")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/debian-lintian-overrides.in"
  "${PROJECT_BINARY_DIR}/deb/lintian-overrides" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/deb/lintian-overrides"
  DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides"
  RENAME "${CPACK_PACKAGE_NAME}" COMPONENT deb EXCLUDE_FROM_ALL)

# The package takes what is not tied to a component (headers, tools) and
# the deb component, never the plain one.
if(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME)
  set(_default_component "${CMAKE_INSTALL_DEFAULT_COMPONENT_NAME}")
else()
  set(_default_component Unspecified)
endif()
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};${_default_component};/"
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};deb;/")

set(CPACK_PACKAGE_VENDOR "manutil")
set(CPACK_PACKAGE_CONTACT "${MANUTIL_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Library layer of a manual-page suite: index database and support routines")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGING_INSTALL_PREFIX "${MANUTIL_DEB_PREFIX}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libdevel")
# Debian ships its programs stripped (their debug information would go to
# a separate -dbgsym package, which this one has not).
set(CPACK_STRIP_FILES ON)
# The C library, GDBM and zlib that the programs load are found by
# dpkg-shlibdeps; libarchive, which manidx-example opens only when it reads
# a page that needs it, is named here by its SONAME's package
# (libarchive.so.13: libarchive13).  The archives are static, and what a
# program links with them comes from the -dev packages named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(_example_deps "")
if(MANIDX_ARCHIVE_SONAME MATCHES "^lib(.+)\.so\.([0-9]+)$")
  set(_example_deps ", lib${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libgdbm-dev, libattr1-dev, libseccomp-dev${_example_deps}")
# cpack puts one space before each line and turns an empty one into " .";
# a line of its own starting with a space would show as preformatted.
if(NOT MANUTIL_SHARED)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"The static libraries libmanidx (an index database of manual pages over
GDBM) and libmanutil (a seccomp sandbox, a cleanup stack and shared
routines), with their headers, pkg-config and CMake package files.

Also the tools stallet and manidx-example, and the manual pages of the
libraries and the tools.")
else()
  # One package per component: the -dev package gathers the files of no
  # component (headers, programs) and the deb component.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
  set(CPACK_COMPONENTS_ALL ${_default_component} deb ${MANUTIL_DEB_RUNTIME_PACKAGES})
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  string(TOUPPER "${_default_component}" _uc)
  set(CPACK_COMPONENT_${_uc}_GROUP dev)
  set(CPACK_COMPONENT_DEB_GROUP dev)
  set(CPACK_DEBIAN_PACKAGE_SOURCE "${PROJECT_NAME}")
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME "libmanutil-dev")
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
  set(CPACK_DEBIAN_DEV_DESCRIPTION
"The libraries libmanidx (an index database of manual pages over GDBM)
and libmanutil (a seccomp sandbox, a cleanup stack and shared routines):
their headers, the links to the shared libraries, the static archives,
pkg-config and CMake package files.

Also the tools stallet and manidx-example, and the manual pages of the
libraries and the tools.")
  set(_runtime_deps "")
  foreach(pkg IN LISTS MANUTIL_DEB_RUNTIME_PACKAGES)
    list(APPEND _runtime_deps "${pkg} (= ${PROJECT_VERSION})")
  endforeach()
  list(JOIN _runtime_deps ", " _runtime_deps)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
      "${_runtime_deps}, libgdbm-dev, libattr1-dev, libseccomp-dev${_example_deps}")
  # The runtime packages: a shlibs file naming each for its SONAME, a
  # symbols file made when the library is linked (top-level CMakeLists.txt),
  # which dpkg-shlibdeps prefers, and the trigger that has the loader's
  # cache rebuilt once for all packages of a dpkg run (instead of an
  # ldconfig call in the maintainer scripts).
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  file(WRITE "${PROJECT_BINARY_DIR}/deb/triggers" "activate-noawait ldconfig\n")
  set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/deb-ldconfig-trigger.cmake")
  # dpkg-shlibdeps finds libmanutil.so.0, which libmanidx.so.0 needs, in the
  # build folder (it belongs to no installed package); the dependency on
  # its package is named here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}")
  foreach(pkg IN LISTS MANUTIL_DEB_RUNTIME_PACKAGES)
    string(TOUPPER "${pkg}" _uc)
    set(CPACK_DEBIAN_${_uc}_PACKAGE_NAME "${pkg}")
    set(CPACK_DEBIAN_${_uc}_PACKAGE_SECTION "libs")
    set(CPACK_DEBIAN_${_uc}_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/deb/triggers"
        "${PROJECT_BINARY_DIR}/deb/${pkg}/symbols")
    set(CPACK_DEBIAN_${_uc}_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  endforeach()
  set(CPACK_DEBIAN_LIBMANUTIL${PROJECT_VERSION_MAJOR}_DESCRIPTION
"The support library of a manual-page suite: a seccomp sandbox, a cleanup
stack that also runs on fatal signals, debug output, string containers,
pattern matching, file ordering by disk position, temporary directories
and terminal width.")
  set(CPACK_DEBIAN_LIBMANIDX${PROJECT_VERSION_MAJOR}_DESCRIPTION
"The index-database library of a manual-page suite: an index of manual
pages in a GDBM file, stored, looked up by name, section, wildcard or
regular expression, and deleted.")
  set(CPACK_DEBIAN_LIBMANIDX${PROJECT_VERSION_MAJOR}_PACKAGE_DEPENDS
      "libmanutil${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_LIBMANUTIL${PROJECT_VERSION_MAJOR}_PACKAGE_DEPENDS "")
endif()
set(CPACK_GENERATOR "DEB")
include(CPack)
