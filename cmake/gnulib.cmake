# SPDX-License-Identifier: GPL-3.0-or-later
# Import the gnulib modules the libraries call, from the system's gnulib
# package, into the build tree; configure and build them there once.
#
# The result is the imported target `gnulib`: the static archive libgnu.a,
# the generated config.h and the replacement headers.  Nothing of gnulib is
# kept in the source tree.
#
# The import is keyed on the module list, the gnulib version, the host
# triplet, the compilers and their flags: a later configure with the same
# key reuses the finished build, a changed key redoes it in a fresh folder.

set(MANUTIL_GNULIB_MODULES
  array-list rbtree-list hash-map hash-set xlist xmap xset
  xalloc xalloc-die hash-pjw-bare fnmatch regex futimens xgetcwd progname
  nanosleep error xvasprintf xstrndup mkdtemp mkstemp
  CACHE STRING "gnulib modules imported into the build tree")

find_program(GNULIB_TOOL gnulib-tool
  PATHS /usr/share/gnulib /usr/bin
  DOC "gnulib-tool from the gnulib package")
if(NOT GNULIB_TOOL)
  message(FATAL_ERROR "gnulib-tool not found: install Debian's gnulib package "
                      "(cmake/install-deps.sh does)")
endif()
find_program(GNULIB_MAKE NAMES gmake make REQUIRED)

# gnulib's make runs at configure time, outside the caller's build tool, so
# it takes the job count the caller gave the build: this setting, else
# CMAKE_BUILD_PARALLEL_LEVEL from the environment, else one job.
set(MANUTIL_GNULIB_JOBS "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" CACHE STRING
    "Parallel jobs for gnulib's make (default: CMAKE_BUILD_PARALLEL_LEVEL, else 1)")
if(NOT MANUTIL_GNULIB_JOBS MATCHES "^[1-9][0-9]*$")
  set(MANUTIL_GNULIB_JOBS 1)
endif()

# The host triplet handed to gnulib's configure.  A cross toolchain file sets
# MANUTIL_HOST_TRIPLET; a native build lets configure guess.
set(MANUTIL_HOST_TRIPLET "" CACHE STRING
    "Host triplet for gnulib's configure (empty: native build)")
# What configure assumes of a host function that it cannot run when cross
# compiling: gnulib's default, conservative, takes it for broken and builds
# the replacement; risky takes it for working.  Only a toolchain whose C
# library is known to pass those checks should choose risky.
set(MANUTIL_GNULIB_CROSS_GUESSES "" CACHE STRING
    "gnulib's --enable-cross-guesses for a cross build (empty: its default)")
set(_gl_host "${MANUTIL_HOST_TRIPLET}")
if(MANUTIL_HOST_TRIPLET AND MANUTIL_GNULIB_CROSS_GUESSES)
  string(APPEND _gl_host "/${MANUTIL_GNULIB_CROSS_GUESSES}")
endif()

execute_process(COMMAND ${GNULIB_TOOL} --version
  OUTPUT_VARIABLE _gl_version OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)

string(TOUPPER "${CMAKE_BUILD_TYPE}" _gl_bt)
set(_gl_cflags "${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${_gl_bt}} -fPIC")
if(MANUTIL_GNULIB_EXTRA_CFLAGS)
  string(APPEND _gl_cflags " ${MANUTIL_GNULIB_EXTRA_CFLAGS}")
endif()
if(CMAKE_C_COMPILER_TARGET)
  string(APPEND _gl_cflags " --target=${CMAKE_C_COMPILER_TARGET}")
endif()

string(SHA1 _gl_key
  "${MANUTIL_GNULIB_MODULES}|${_gl_version}|${_gl_host}|${CMAKE_C_COMPILER}|${CMAKE_CXX_COMPILER}|${_gl_cflags}|${CMAKE_SYSROOT}")
string(SUBSTRING "${_gl_key}" 0 12 _gl_key)

# Builds that share a cache folder share the import of each key (the
# consumer tests configure the project again for other install layouts).
set(MANUTIL_GNULIB_CACHE_DIR "${PROJECT_BINARY_DIR}" CACHE PATH
    "Folder that holds the gnulib imports, one per key")
set(GNULIB_ROOT "${MANUTIL_GNULIB_CACHE_DIR}/gnulib-${_gl_key}")
set(GNULIB_SRC "${GNULIB_ROOT}/src")
set(GNULIB_BUILD "${GNULIB_ROOT}/build")
set(GNULIB_ARCHIVE "${GNULIB_BUILD}/gllib/libgnu.a")
set(_gl_stamp "${GNULIB_ROOT}/done.stamp")

function(_gnulib_step what)
  execute_process(${ARGN}
    RESULT_VARIABLE _rc
    OUTPUT_FILE "${GNULIB_ROOT}/${what}.log"
    ERROR_FILE "${GNULIB_ROOT}/${what}.log")
  if(NOT _rc EQUAL 0)
    file(READ "${GNULIB_ROOT}/${what}.log" _log)
    string(LENGTH "${_log}" _len)
    if(_len GREATER 6000)
      math(EXPR _from "${_len} - 6000")
      string(SUBSTRING "${_log}" ${_from} 6000 _log)
    endif()
    message(FATAL_ERROR "gnulib ${what} failed (${_rc}); log "
                        "${GNULIB_ROOT}/${what}.log:\n${_log}")
  endif()
endfunction()

if(NOT EXISTS "${_gl_stamp}")
  message(STATUS "gnulib: importing ${MANUTIL_GNULIB_MODULES} into ${GNULIB_ROOT}")
  file(REMOVE_RECURSE "${GNULIB_ROOT}")
  file(MAKE_DIRECTORY "${GNULIB_ROOT}" "${GNULIB_BUILD}")
  string(REPLACE ";" " " _gl_modules_str "${MANUTIL_GNULIB_MODULES}")
  separate_arguments(_gl_modules UNIX_COMMAND "${_gl_modules_str}")
  _gnulib_step(import
    COMMAND ${GNULIB_TOOL} --create-testdir --dir=${GNULIB_SRC}
            --without-tests --lib=libgnu ${_gl_modules})
  set(_gl_conf_args --disable-dependency-tracking --disable-silent-rules
      "CC=${CMAKE_C_COMPILER}" "CXX=${CMAKE_CXX_COMPILER}"
      "CFLAGS=${_gl_cflags}")
  if(CMAKE_AR)
    list(APPEND _gl_conf_args "AR=${CMAKE_AR}")
  endif()
  if(CMAKE_RANLIB)
    list(APPEND _gl_conf_args "RANLIB=${CMAKE_RANLIB}")
  endif()
  if(MANUTIL_HOST_TRIPLET)
    list(APPEND _gl_conf_args "--host=${MANUTIL_HOST_TRIPLET}")
    # Naming the build system too makes configure treat the build as a
    # cross build for certain and guess instead of running test programs,
    # also where binfmt_misc would run them through an emulator.
    execute_process(COMMAND sh "${GNULIB_SRC}/build-aux/config.guess"
      OUTPUT_VARIABLE _gl_build OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _gl_guess_rc ERROR_QUIET)
    if(_gl_guess_rc EQUAL 0 AND _gl_build)
      list(APPEND _gl_conf_args "--build=${_gl_build}")
    endif()
    if(MANUTIL_GNULIB_CROSS_GUESSES)
      list(APPEND _gl_conf_args
           "--enable-cross-guesses=${MANUTIL_GNULIB_CROSS_GUESSES}")
    endif()
  endif()
  _gnulib_step(configure
    COMMAND ${GNULIB_SRC}/configure ${_gl_conf_args}
    WORKING_DIRECTORY "${GNULIB_BUILD}")
  _gnulib_step(build
    COMMAND ${GNULIB_MAKE} -j${MANUTIL_GNULIB_JOBS}
    WORKING_DIRECTORY "${GNULIB_BUILD}")
  if(NOT EXISTS "${GNULIB_ARCHIVE}")
    message(FATAL_ERROR "gnulib build produced no ${GNULIB_ARCHIVE}")
  endif()
  file(TOUCH "${_gl_stamp}")
else()
  message(STATUS "gnulib: reusing ${GNULIB_ROOT}")
endif()

# A program of the suite imports gnulib itself and links its own libgnu.a
# beside these libraries.  So that both copies link into one program, every
# global name that the private copy defines gets the manutil_ prefix: the
# archive is rewritten with objcopy, and every file compiled against it
# (the libraries, tools, tests) sees the same renaming through a generated
# header of #defines that it includes first.  Each installed gnulib header
# opens with the #defines of the names it declares itself (install.cmake),
# so a program that uses the containers through them calls the renamed
# functions as well, and keeps every other name to itself.
#
# xalloc_die and exit_failure keep their names: they are the hooks through
# which a program decides how running out of memory ends, and each sits alone
# in its archive member, so a program's own definition (or its own gnulib's)
# is the one linked and the private member is then never pulled in.
set(MANUTIL_GNULIB_SHARED_NAMES xalloc_die exit_failure)
set(GNULIB_RENAMED_ARCHIVE "${GNULIB_ROOT}/libmanutil-gnu.a")
set(GNULIB_NAMES_HEADER "${GNULIB_ROOT}/names/manutil-gnulib-names.h")
set(_gl_rename_stamp "${GNULIB_ROOT}/renamed.stamp")
if(NOT EXISTS "${_gl_rename_stamp}")
  if(NOT CMAKE_NM OR NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "nm and objcopy are needed to rename gnulib's symbols "
                        "(binutils)")
  endif()
  execute_process(COMMAND "${CMAKE_NM}" -g --defined-only "${GNULIB_ARCHIVE}"
    OUTPUT_VARIABLE _gl_nm RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${CMAKE_NM} failed on ${GNULIB_ARCHIVE}")
  endif()
  string(REGEX MATCHALL "\n[0-9a-fA-F]* +[A-Za-z] +[A-Za-z_][A-Za-z0-9_]*"
         _gl_lines "\n${_gl_nm}")
  set(_gl_names "")
  foreach(line IN LISTS _gl_lines)
    string(REGEX REPLACE ".* ([A-Za-z_][A-Za-z0-9_]*)$" "\\1" name "${line}")
    list(APPEND _gl_names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES _gl_names)
  list(REMOVE_ITEM _gl_names ${MANUTIL_GNULIB_SHARED_NAMES})
  list(FILTER _gl_names EXCLUDE REGEX "^__")
  list(SORT _gl_names)
  list(LENGTH _gl_names _gl_count)
  if(_gl_count EQUAL 0)
    message(FATAL_ERROR "no global symbols found in ${GNULIB_ARCHIVE}")
  endif()
  set(_gl_map "")
  set(_gl_defs "")
  foreach(name IN LISTS _gl_names)
    string(APPEND _gl_map "${name} manutil_${name}\n")
    string(APPEND _gl_defs "#define ${name} manutil_${name}\n")
  endforeach()
  file(WRITE "${GNULIB_ROOT}/redefine-syms.txt" "${_gl_map}")
  file(WRITE "${GNULIB_NAMES_HEADER}"
"/* Generated at configure time from the symbols of manutil's private gnulib
 * archive: each of its global names carries the manutil_ prefix, so that a
 * program linking its own gnulib as well gets one definition of each. */
#ifndef MANUTIL_GNULIB_NAMES_H
#define MANUTIL_GNULIB_NAMES_H
${_gl_defs}#endif
")
  _gnulib_step(rename
    COMMAND "${CMAKE_OBJCOPY}" "--redefine-syms=${GNULIB_ROOT}/redefine-syms.txt"
            "${GNULIB_ARCHIVE}" "${GNULIB_RENAMED_ARCHIVE}")
  if(CMAKE_RANLIB)
    _gnulib_step(ranlib COMMAND "${CMAKE_RANLIB}" "${GNULIB_RENAMED_ARCHIVE}")
  endif()
  message(STATUS "gnulib: ${_gl_count} global names renamed to manutil_*")
  file(TOUCH "${_gl_rename_stamp}")
endif()

add_library(gnulib STATIC IMPORTED GLOBAL)
set_target_properties(gnulib PROPERTIES
  IMPORTED_LOCATION "${GNULIB_RENAMED_ARCHIVE}"
  INTERFACE_INCLUDE_DIRECTORIES "${GNULIB_BUILD};${GNULIB_BUILD}/gllib;${GNULIB_SRC}/gllib"
  INTERFACE_COMPILE_OPTIONS "SHELL:-include \"${GNULIB_NAMES_HEADER}\"")

# The gnulib headers that the public headers include; installed beside them
# so that a consumer without a config.h of its own can use the containers.
set(GNULIB_PUBLIC_HEADERS
  gl_list.h gl_map.h gl_set.h gl_xlist.h gl_xmap.h gl_xset.h
  gl_array_list.h gl_rbtree_list.h gl_hash_map.h gl_hash_set.h
  xalloc.h idx.h hash-pjw-bare.h xvasprintf.h)
