# The program's version: the project's, with the git revision added when the
# sources are a checkout (1.0.0+g1234abc); a tarball gives the plain version.
set(BASELOADER_VERSION ${PROJECT_VERSION})
# Only this tree's own .git: a tarball unpacked inside another checkout must
# not take that one's revision.
if(EXISTS ${PROJECT_SOURCE_DIR}/.git)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE revision RESULT_VARIABLE result
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(result EQUAL 0 AND revision)
      set(BASELOADER_VERSION ${PROJECT_VERSION}+g${revision})
      # Configure again when HEAD moves (a commit, a checkout), so the
      # revision in the program and the packages stays the checkout's.
      foreach(path HEAD logs/HEAD)
        execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${path}
                        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(file)
          get_filename_component(file ${file} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
          if(EXISTS ${file})
            set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
          endif()
        endif()
      endforeach()
    endif()
  endif()
endif()
