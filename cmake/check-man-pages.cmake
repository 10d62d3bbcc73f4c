# cmake -DGROFF=... [-DMAN=...] -DPAGES="a.1;b.1" -P check-man-pages.cmake:
# fails on any groff warning or error in the pages, typeset for print and for
# a terminal of 80 columns (man-db's line length there is 78n), and on any
# warning of `man --warnings` at MANWIDTH=80 when man is installed.
if(NOT GROFF)
  message(FATAL_ERROR "groff is not installed (Debian: groff-base)")
endif()
function(expect_quiet page what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    message(FATAL_ERROR "${page}: ${what}:\n${out}${err}")
  endif()
endfunction()
foreach(page ${PAGES})
  expect_quiet(${page} "groff -ww -z -man" ${GROFF} -ww -z -man ${page})
  expect_quiet(${page} "groff -ww at 80 columns" ${GROFF} -ww -z -man -Tutf8 -rLL=78n -rLT=78n
               ${page})
  if(MAN)
    # man writes the page to standard output; only its warnings count.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 MAN_KEEP_FORMATTING=1
                            ${MAN} --warnings=all -E UTF-8 -l ${page}
                    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT result EQUAL 0 OR NOT "${err}" STREQUAL "")
      message(FATAL_ERROR "${page}: man --warnings at 80 columns:\n${err}")
    endif()
  endif()
  file(READ ${page} text)
  if(text MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "${page}: placeholder ${CMAKE_MATCH_0} left in the page")
  endif()
  message(STATUS "${page}: no warnings")
endforeach()
