# SPDX-License-Identifier: GPL-3.0-or-later
# manutil_page_names(FILE OUT): the names that a manual page lists in its
# NAME section: the .Nm lines of an mdoc page, the comma-separated names
# before \- of a man page (font escapes dropped).
#
# A reader of its own, and not the example's (examples/namesection.cc):
# the links are made when CMake configures, before anything is built, and
# must be made where the example is not built at all (the libraries-only
# build, whose machine lacks libarchive) or cannot run on the building
# machine (the arm64 cross build).  It only has to read this tree's own
# pages, which keep to the two forms above (tests/man/links_test.cmake
# holds it to fixture pages of each form), and a page in which it finds no
# name is warned of below.
function(manutil_page_names file out)
  file(STRINGS "${file}" lines)
  set(names "")
  set(in_name FALSE)
  set(man_text "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^\\.S[Hh][ \t]+\"?NAME\"?[ \t]*$")
      set(in_name TRUE)
      continue()
    endif()
    if(NOT in_name)
      continue()
    endif()
    if(line MATCHES "^\\.(S[Hh]|Nd)([ \t]|$)")
      break()
    endif()
    if(line MATCHES "^\\.Nm[ \t]+(.*)$")
      # ".Nm a ," or ".Nm a , b ,": every word but the commas.
      string(REGEX REPLACE "[ \t,]+" ";" words "${CMAKE_MATCH_1}")
      foreach(w IN LISTS words)
        if(NOT w STREQUAL "")
          list(APPEND names "${w}")
        endif()
      endforeach()
    elseif(NOT line MATCHES "^\\.")
      string(APPEND man_text " ${line}")
    endif()
  endforeach()
  if(man_text MATCHES "^(.*)\\\\-")
    string(REGEX REPLACE "\\\\f(\\[[^]]*\\]|\\(..|.)" "" list_text "${CMAKE_MATCH_1}")
    string(REPLACE "\\" "" list_text "${list_text}")
    string(REPLACE "," ";" list_text "${list_text}")
    foreach(n IN LISTS list_text)
      string(STRIP "${n}" n)
      if(NOT n STREQUAL "")
        list(APPEND names "${n}")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# manutil_man_links(LINK_DIR OUT PAGE...): for each further name of each
# page (a name other than the page's own file name), write
# LINK_DIR/manN/NAME.N holding ".so manN/PAGE.N".  OUT gets every name of
# every page as NAME(N).
function(manutil_man_links link_dir out)
  file(REMOVE_RECURSE "${link_dir}")
  file(MAKE_DIRECTORY "${link_dir}")
  set(all "")
  foreach(page IN LISTS ARGN)
    get_filename_component(file "${page}" NAME)
    string(REGEX REPLACE "^(.*)\\.([1-9])$" "\\1" stem "${file}")
    string(REGEX REPLACE "^(.*)\\.([1-9])$" "\\2" sec "${file}")
    manutil_page_names("${page}" names)
    if(NOT names)
      message(WARNING "${page}: no names found in its NAME section")
    endif()
    foreach(n IN LISTS names)
      list(APPEND all "${n}(${sec})")
      if(NOT n STREQUAL stem)
        file(WRITE "${link_dir}/man${sec}/${n}.${sec}" ".so man${sec}/${file}\n")
      endif()
    endforeach()
  endforeach()
  set(${out} "${all}" PARENT_SCOPE)
endfunction()
