# cmake -DGROFF=... -DPAGES="a.1;b.1" -P check-man-pages.cmake: fails on any
# groff warning or error in the pages.
if(NOT GROFF)
  message(FATAL_ERROR "groff is not installed (Debian: groff-base)")
endif()
foreach(page ${PAGES})
  execute_process(COMMAND ${GROFF} -ww -z -man ${page}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "${page}: groff -ww -z -man:\n${out}${err}")
  endif()
  file(READ ${page} text)
  if(text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "${page}: placeholder ${CMAKE_MATCH_0} left in the page")
  endif()
  message(STATUS "${page}: no warnings")
endforeach()
