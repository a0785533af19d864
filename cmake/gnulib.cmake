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

set(GNULIB_ROOT "${CMAKE_BINARY_DIR}/gnulib-${_gl_key}")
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
  cmake_host_system_information(RESULT _ncpu QUERY NUMBER_OF_LOGICAL_CORES)
  _gnulib_step(build
    COMMAND ${GNULIB_MAKE} -j${_ncpu}
    WORKING_DIRECTORY "${GNULIB_BUILD}")
  if(NOT EXISTS "${GNULIB_ARCHIVE}")
    message(FATAL_ERROR "gnulib build produced no ${GNULIB_ARCHIVE}")
  endif()
  file(TOUCH "${_gl_stamp}")
else()
  message(STATUS "gnulib: reusing ${GNULIB_ROOT}")
endif()

add_library(gnulib STATIC IMPORTED GLOBAL)
set_target_properties(gnulib PROPERTIES
  IMPORTED_LOCATION "${GNULIB_ARCHIVE}"
  INTERFACE_INCLUDE_DIRECTORIES "${GNULIB_BUILD};${GNULIB_BUILD}/gllib;${GNULIB_SRC}/gllib")

# The gnulib headers that the public headers include; installed beside them
# so that a consumer without a config.h of its own can use the containers.
set(GNULIB_PUBLIC_HEADERS
  gl_list.h gl_map.h gl_set.h gl_xlist.h gl_xmap.h gl_xset.h
  gl_array_list.h gl_rbtree_list.h gl_hash_map.h gl_hash_set.h
  xalloc.h idx.h hash-pjw-bare.h xvasprintf.h)
