# SPDX-License-Identifier: GPL-3.0-or-later
# The link pages made for the names of a page's NAME section, from fixture
# pages in mdoc and man:  cmake -DSOURCE_DIR=... -DWORK_DIR=... -P THIS
cmake_minimum_required(VERSION 3.25)
include("${SOURCE_DIR}/cmake/manlinks.cmake")
set(pages "${SOURCE_DIR}/tests/man/pages/widget.3"
          "${SOURCE_DIR}/tests/man/pages/gadget.7")
manutil_man_links("${WORK_DIR}" names ${pages})

set(want "widget_new(3);widget_free(3);widget_copy(3);widget(3);gadget(7);gadget_run(7);gizmo(7)")
if(NOT names STREQUAL want)
  message(FATAL_ERROR "names: got '${names}', want '${want}'")
endif()
foreach(link IN ITEMS "man3/widget_new.3=.so man3/widget.3"
                      "man3/widget_free.3=.so man3/widget.3"
                      "man3/widget_copy.3=.so man3/widget.3"
                      "man7/gadget_run.7=.so man7/gadget.7"
                      "man7/gizmo.7=.so man7/gadget.7")
  string(REPLACE "=" ";" parts "${link}")
  list(GET parts 0 file)
  list(GET parts 1 text)
  if(NOT EXISTS "${WORK_DIR}/${file}")
    message(FATAL_ERROR "no link page ${file}")
  endif()
  file(READ "${WORK_DIR}/${file}" got)
  if(NOT got STREQUAL "${text}\n")
    message(FATAL_ERROR "${file}: got '${got}', want '${text}'")
  endif()
endforeach()
# A page's own name gets no link page over itself.
foreach(own IN ITEMS man3/widget.3 man7/gadget.7)
  if(EXISTS "${WORK_DIR}/${own}")
    message(FATAL_ERROR "a link page replaces the page ${own}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
