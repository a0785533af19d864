# SPDX-License-Identifier: GPL-3.0-or-later
# Import the gnulib modules the libraries call, from the system's gnulib
# package, and configure and build them, once for all the build folders of
# a tree.
#
# The result is the imported target `gnulib`: the static archive libgnu.a,
# the generated config.h and the replacement headers.  Nothing of gnulib is
# committed to the source tree.
#
# Both steps are kept in a cache folder (MANUTIL_GNULIB_CACHE_DIR, by default
# the user's, see below), where every build folder finds them.  The import,
# most of the time taken, is keyed on the module list and the gnulib
# version only; the build on those, the host triplet, the compilers and
# their versions and gnulib's flags, which do not depend on the build type,
# so that the native, sanitizer and consumer builds share it.  A changed key redoes its step in a fresh folder.  Each step is done
# under a lock, so that build folders configured at the same time wait for
# one another instead of doing it twice.

set(MANUTIL_GNULIB_MODULES
  array-list rbtree-list hash-map hash-set xlist xmap xset
  xalloc xalloc-die hash-pjw-bare fnmatch regex futimens xgetcwd progname
  nanosleep error xvasprintf xstrndup mkstemp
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
# CMAKE_BUILD_PARALLEL_LEVEL from the environment, else one per core.
set(MANUTIL_GNULIB_JOBS "$ENV{CMAKE_BUILD_PARALLEL_LEVEL}" CACHE STRING
    "Parallel jobs for gnulib's make (default: CMAKE_BUILD_PARALLEL_LEVEL, else the cores)")
set(_gl_jobs "${MANUTIL_GNULIB_JOBS}")
if(NOT _gl_jobs MATCHES "^[1-9][0-9]*$")
  cmake_host_system_information(RESULT _gl_jobs QUERY NUMBER_OF_LOGICAL_CORES)
  if(NOT _gl_jobs MATCHES "^[1-9][0-9]*$")
    set(_gl_jobs 1)
  endif()
endif()
# gnulib-tool is a shell script that takes its fast paths (appending,
# associative arrays) only under bash; Debian's /bin/sh is dash.
find_program(MANUTIL_BASH bash)
if(MANUTIL_BASH)
  set(_gl_tool "${MANUTIL_BASH}" "${GNULIB_TOOL}")
else()
  set(_gl_tool "${GNULIB_TOOL}")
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

# gnulib is built optimised, with the hardening flags, whatever the build
# type: a Debug build steps through the project's code, not gnulib's.
list(JOIN MANUTIL_HARDENING_FLAGS " " _gl_hardening)
set(_gl_cflags "${CMAKE_C_FLAGS} -O2 -g -fPIC ${_gl_hardening}")
if(MANUTIL_GNULIB_EXTRA_CFLAGS)
  string(APPEND _gl_cflags " ${MANUTIL_GNULIB_EXTRA_CFLAGS}")
endif()
if(CMAKE_C_COMPILER_TARGET)
  string(APPEND _gl_cflags " --target=${CMAKE_C_COMPILER_TARGET}")
endif()

string(SHA1 _gl_import_key "${MANUTIL_GNULIB_MODULES}|${_gl_version}")
string(SUBSTRING "${_gl_import_key}" 0 12 _gl_import_key)
string(SHA1 _gl_key
  "${_gl_import_key}|${_gl_host}|${CMAKE_C_COMPILER}|${CMAKE_C_COMPILER_VERSION}|${CMAKE_CXX_COMPILER}|${CMAKE_CXX_COMPILER_VERSION}|${_gl_cflags}|${CMAKE_SYSROOT}|${CMAKE_AR}|${CMAKE_RANLIB}")
string(SUBSTRING "${_gl_key}" 0 12 _gl_key)

# The user's cache folder (XDG_CACHE_HOME, else ~/.cache), where every tree
# and clone of the user finds the imports and builds; else the source
# tree's .cache/gnulib, which git ignores; else (a distribution's build of
# a read-only tree without a home) the build folder.
set(_gl_cache_default "")
if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  list(APPEND _gl_cache_default "$ENV{XDG_CACHE_HOME}/manutil/gnulib")
elseif(DEFINED ENV{HOME} AND IS_DIRECTORY "$ENV{HOME}")
  list(APPEND _gl_cache_default "$ENV{HOME}/.cache/manutil/gnulib")
endif()
list(APPEND _gl_cache_default "${PROJECT_SOURCE_DIR}/.cache/gnulib")
foreach(dir IN LISTS _gl_cache_default)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E make_directory "${dir}"
    RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  if(_rc EQUAL 0)
    set(_gl_cache_default "${dir}")
    break()
  endif()
endforeach()
if(NOT _rc EQUAL 0)
  set(_gl_cache_default "${PROJECT_BINARY_DIR}")
endif()
set(MANUTIL_GNULIB_CACHE_DIR "${_gl_cache_default}" CACHE PATH
    "Folder that holds the gnulib imports and builds, one per key")
set(GNULIB_IMPORT "${MANUTIL_GNULIB_CACHE_DIR}/import-${_gl_import_key}")
set(GNULIB_ROOT "${MANUTIL_GNULIB_CACHE_DIR}/gnulib-${_gl_key}")
set(GNULIB_SRC "${GNULIB_IMPORT}/src")
set(GNULIB_BUILD "${GNULIB_ROOT}/build")
set(GNULIB_ARCHIVE "${GNULIB_BUILD}/gllib/libgnu.a")
set(_gl_stamp "${GNULIB_ROOT}/done.stamp")
file(MAKE_DIRECTORY "${MANUTIL_GNULIB_CACHE_DIR}")

# _gnulib_step(WHAT DIR execute_process-arguments...): the log in DIR.
function(_gnulib_step what dir)
  execute_process(${ARGN}
    RESULT_VARIABLE _rc
    OUTPUT_FILE "${dir}/${what}.log"
    ERROR_FILE "${dir}/${what}.log")
  if(NOT _rc EQUAL 0)
    file(READ "${dir}/${what}.log" _log)
    string(LENGTH "${_log}" _len)
    if(_len GREATER 6000)
      math(EXPR _from "${_len} - 6000")
      string(SUBSTRING "${_log}" ${_from} 6000 _log)
    endif()
    message(FATAL_ERROR "gnulib ${what} failed (${_rc}); log "
                        "${dir}/${what}.log:\n${_log}")
  endif()
endfunction()

# _gnulib_lock(DIR): hold DIR.lock until _gnulib_unlock(DIR), waiting up to
# an hour for another configure that holds it.
function(_gnulib_lock dir)
  file(LOCK "${dir}.lock" GUARD PROCESS TIMEOUT 3600 RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gnulib: cannot lock ${dir}.lock: ${_rc}")
  endif()
endfunction()
function(_gnulib_unlock dir)
  file(LOCK "${dir}.lock" RELEASE)
endfunction()

_gnulib_lock("${GNULIB_IMPORT}")
if(NOT EXISTS "${GNULIB_IMPORT}/done.stamp" OR NOT EXISTS "${GNULIB_SRC}/configure")
  message(STATUS "gnulib: importing ${MANUTIL_GNULIB_MODULES} into ${GNULIB_IMPORT}")
  file(REMOVE_RECURSE "${GNULIB_IMPORT}")
  file(MAKE_DIRECTORY "${GNULIB_IMPORT}")
  string(REPLACE ";" " " _gl_modules_str "${MANUTIL_GNULIB_MODULES}")
  separate_arguments(_gl_modules UNIX_COMMAND "${_gl_modules_str}")
  # gnulib-tool runs some ten thousand sed, sort and join processes; in the
  # C locale each starts and matches bytes without the multibyte tables
  # (about 7 % of its time here).
  _gnulib_step(import "${GNULIB_IMPORT}"
    COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C
            ${_gl_tool} --create-testdir --dir=${GNULIB_SRC}
            --without-tests --lib=libgnu ${_gl_modules})
  file(TOUCH "${GNULIB_IMPORT}/done.stamp")
else()
  message(STATUS "gnulib: reusing the import ${GNULIB_IMPORT}")
endif()
_gnulib_unlock("${GNULIB_IMPORT}")

_gnulib_lock("${GNULIB_ROOT}")
if(NOT EXISTS "${_gl_stamp}" OR NOT EXISTS "${GNULIB_ARCHIVE}")
  message(STATUS "gnulib: building into ${GNULIB_ROOT} with ${_gl_jobs} jobs")
  file(REMOVE_RECURSE "${GNULIB_ROOT}")
  file(MAKE_DIRECTORY "${GNULIB_ROOT}" "${GNULIB_BUILD}")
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
  _gnulib_step(configure "${GNULIB_ROOT}"
    COMMAND ${GNULIB_SRC}/configure ${_gl_conf_args}
    WORKING_DIRECTORY "${GNULIB_BUILD}")
  _gnulib_step(build "${GNULIB_ROOT}"
    COMMAND ${GNULIB_MAKE} -j${_gl_jobs}
    WORKING_DIRECTORY "${GNULIB_BUILD}")
  if(NOT EXISTS "${GNULIB_ARCHIVE}")
    message(FATAL_ERROR "gnulib build produced no ${GNULIB_ARCHIVE}")
  endif()
  file(TOUCH "${_gl_stamp}")
else()
  message(STATUS "gnulib: reusing the build ${GNULIB_ROOT}")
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
if(NOT EXISTS "${_gl_rename_stamp}" OR NOT EXISTS "${GNULIB_RENAMED_ARCHIVE}")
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
  _gnulib_step(rename "${GNULIB_ROOT}"
    COMMAND "${CMAKE_OBJCOPY}" "--redefine-syms=${GNULIB_ROOT}/redefine-syms.txt"
            "${GNULIB_ARCHIVE}" "${GNULIB_RENAMED_ARCHIVE}")
  if(CMAKE_RANLIB)
    _gnulib_step(ranlib "${GNULIB_ROOT}" COMMAND "${CMAKE_RANLIB}" "${GNULIB_RENAMED_ARCHIVE}")
  endif()
  message(STATUS "gnulib: ${_gl_count} global names renamed to manutil_*")
  file(TOUCH "${_gl_rename_stamp}")
endif()
_gnulib_unlock("${GNULIB_ROOT}")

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
