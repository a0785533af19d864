# SPDX-License-Identifier: GPL-3.0-or-later
# The manual pages of man/: every man/NAME.N is installed as
# share/man/manN/NAME.N.  Each further name that a page lists in its NAME
# section (the functions of a section-3 page, say) gets a link page
# NAME2.N holding ".so manN/NAME.N", made here at configure time, so that
# an index of the installed tree answers a lookup of any of those names.
include("${CMAKE_CURRENT_LIST_DIR}/manlinks.cmake")

file(GLOB MANUTIL_MAN_PAGES CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/man/*.[1-9]")
# The example's page goes with the example.
if(NOT MANUTIL_BUILD_EXAMPLES)
  list(FILTER MANUTIL_MAN_PAGES EXCLUDE REGEX "/manidx-example\\.1$")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MANUTIL_MAN_PAGES})
set(MANUTIL_MAN_LINK_DIR "${PROJECT_BINARY_DIR}/man-links")
manutil_man_links("${MANUTIL_MAN_LINK_DIR}" MANUTIL_MAN_NAMES ${MANUTIL_MAN_PAGES})
file(GLOB_RECURSE _man_links RELATIVE "${MANUTIL_MAN_LINK_DIR}"
     "${MANUTIL_MAN_LINK_DIR}/*")

# The plain install keeps the pages as written.  The Debian package has
# them compressed as its policy asks, with gzip -9n so that the same pages
# give the same bytes (no file name, no time); a link page is compressed as
# well and keeps its ".so manN/NAME.N", which readers resolve to the
# compressed page.
find_program(MANUTIL_GZIP gzip REQUIRED)
set(_man_gz_dir "${PROJECT_BINARY_DIR}/man-gz")
set(_man_gz "")
foreach(page IN LISTS MANUTIL_MAN_PAGES _man_links)
  if(NOT IS_ABSOLUTE "${page}")
    set(page "${MANUTIL_MAN_LINK_DIR}/${page}")
  endif()
  get_filename_component(file "${page}" NAME)
  string(REGEX REPLACE "^.*\\.([1-9])$" "man\\1" dir "${file}")
  set(rel "${dir}/${file}")
  install(FILES "${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/${dir}"
    COMPONENT plain)
  set(out "${_man_gz_dir}/${rel}.gz")
  add_custom_command(OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_man_gz_dir}/${dir}"
    COMMAND "${MANUTIL_GZIP}" -9nc "${page}" > "${out}"
    DEPENDS "${page}" VERBATIM)
  install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/${dir}"
    COMPONENT deb EXCLUDE_FROM_ALL)
  list(APPEND _man_gz "${out}")
endforeach()
add_custom_target(manutil_man_gz ALL DEPENDS ${_man_gz})
