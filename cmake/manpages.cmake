# SPDX-License-Identifier: GPL-3.0-or-later
# The manual pages of man/: every man/NAME.N is installed as
# share/man/manN/NAME.N.  Each further name that a page lists in its NAME
# section (the functions of a section-3 page, say) gets a link page
# NAME2.N holding ".so manN/NAME.N", made here at configure time, so that
# an index of the installed tree answers a lookup of any of those names.
include("${CMAKE_CURRENT_LIST_DIR}/manlinks.cmake")

file(GLOB MANUTIL_MAN_PAGES CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/man/*.[1-9]")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MANUTIL_MAN_PAGES})
set(MANUTIL_MAN_LINK_DIR "${PROJECT_BINARY_DIR}/man-links")
manutil_man_links("${MANUTIL_MAN_LINK_DIR}" MANUTIL_MAN_NAMES ${MANUTIL_MAN_PAGES})
foreach(page IN LISTS MANUTIL_MAN_PAGES)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" sec "${page}")
  install(FILES "${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${sec}")
endforeach()
install(DIRECTORY "${MANUTIL_MAN_LINK_DIR}/" DESTINATION "${CMAKE_INSTALL_MANDIR}")
