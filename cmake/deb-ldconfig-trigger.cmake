# SPDX-License-Identifier: GPL-3.0-or-later
# Run by cpack after it made the Debian packages of the shared build
# (CPACK_POST_BUILD_SCRIPTS, with CPACK_PACKAGE_FILES): cpack gives every
# package with a library in the loader's folders a postinst and a postrm
# that call ldconfig.  The runtime packages activate dpkg's ldconfig
# trigger instead (their triggers file), which rebuilds the loader's cache
# once per dpkg run, so those two scripts are taken out and the package is
# built again by dpkg-deb, with everything else as cpack made it.
find_program(_dpkg_deb dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND "${_dpkg_deb}" -R "${deb}" "${tree}"
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb -R ${deb} failed")
  endif()
  set(changed OFF)
  if(EXISTS "${tree}/DEBIAN/triggers")
    file(READ "${tree}/DEBIAN/triggers" triggers)
    if(triggers MATCHES "activate-noawait ldconfig")
      foreach(script postinst postrm)
        set(f "${tree}/DEBIAN/${script}")
        if(EXISTS "${f}")
          # Only cpack's own script, which does nothing but call ldconfig.
          file(STRINGS "${f}" lines)
          list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|[\t ]*ldconfig|fi|)$")
          if(lines)
            message(FATAL_ERROR "${deb}: ${script} does more than call ldconfig: ${lines}")
          endif()
          file(REMOVE "${f}")
          set(changed ON)
        endif()
      endforeach()
    endif()
  endif()
  if(changed)
    execute_process(COMMAND "${_dpkg_deb}" --root-owner-group -Zgzip --build "${tree}" "${deb}"
      RESULT_VARIABLE rc OUTPUT_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
    endif()
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
