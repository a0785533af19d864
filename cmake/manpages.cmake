# The manual pages of man/: every man/NAME.N is installed as
# share/man/manN/NAME.N.  Each further name that a page lists in its NAME
# section (the functions of a section-3 page, say) gets a link page
# NAME2.N holding ".so manN/NAME.N", made here at configure time, so that
# an index of the installed tree answers a lookup of any of those names.
#
# Pages are written in mdoc (names on the .Nm lines of .Sh NAME) or man
# (the comma-separated names before \- in .SH NAME).

file(GLOB MANUTIL_MAN_PAGES CONFIGURE_DEPENDS
     "${PROJECT_SOURCE_DIR}/man/*.[1-9]")
set(MANUTIL_MAN_LINK_DIR "${PROJECT_BINARY_DIR}/man-links")

# manutil_page_names(FILE OUT): the names a page lists in its NAME section.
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
    if(line MATCHES "^\\.Nm[ \t]+([^ \t,]+)")
      list(APPEND names "${CMAKE_MATCH_1}")
    elseif(NOT line MATCHES "^\\.")
      string(APPEND man_text " ${line}")
    endif()
  endforeach()
  if(man_text MATCHES "^(.*)\\\\-")
    string(REPLACE "\\" "" list_text "${CMAKE_MATCH_1}")
    string(REPLACE "," ";" list_text "${list_text}")
    foreach(n IN LISTS list_text)
      string(STRIP "${n}" n)
      if(n)
        list(APPEND names "${n}")
      endif()
    endforeach()
  endif()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${MANUTIL_MAN_LINK_DIR}")
set(MANUTIL_MAN_NAMES "")
foreach(page IN LISTS MANUTIL_MAN_PAGES)
  get_filename_component(file "${page}" NAME)
  string(REGEX REPLACE "^(.*)\\.([1-9])$" "\\1" stem "${file}")
  string(REGEX REPLACE "^(.*)\\.([1-9])$" "\\2" sec "${file}")
  install(FILES "${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${sec}")
  manutil_page_names("${page}" names)
  if(NOT names)
    message(WARNING "${page}: no names found in its NAME section")
  endif()
  foreach(n IN LISTS names)
    list(APPEND MANUTIL_MAN_NAMES "${n}(${sec})")
    if(NOT n STREQUAL stem)
      file(WRITE "${MANUTIL_MAN_LINK_DIR}/man${sec}/${n}.${sec}"
           ".so man${sec}/${file}\n")
    endif()
  endforeach()
endforeach()
file(MAKE_DIRECTORY "${MANUTIL_MAN_LINK_DIR}")
install(DIRECTORY "${MANUTIL_MAN_LINK_DIR}/" DESTINATION "${CMAKE_INSTALL_MANDIR}")
