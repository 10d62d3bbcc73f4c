# Windows: version information in every .exe, and `--target msi`, the
# installer (packaging/baseloader.wxs, built with wixl from msitools).

# Every executable target under `dir`, however deep.
function(baseloader_executables dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    baseloader_executables(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(baseloader_windows_package)
  enable_language(RC)
  set(descriptions
      "baseloader=baseloader: load a data image into a device on a serial port"
      "baseloader-report=baseloader-report: the yield of the loads from their records")
  baseloader_executables(${PROJECT_SOURCE_DIR} executables)
  foreach(target ${executables})
    set(exe_name ${target})
    set(exe_description "${exe_name}: a check of the baseloader build")
    foreach(d ${descriptions})
      if(d MATCHES "^${exe_name}=(.*)$")
        set(exe_description "${CMAKE_MATCH_1}")
      endif()
    endforeach()
    get_target_property(output ${target} OUTPUT_NAME)
    if(output)
      set(exe_name ${output})
    endif()
    set(rc ${PROJECT_BINARY_DIR}/version-rc/${exe_name}.rc)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/version.rc.in ${rc} @ONLY)
    target_sources(${target} PRIVATE ${rc})
  endforeach()

  # The installer, from the files the zip holds and the console's help.
  find_program(WIXL wixl)
  if(NOT WIXL)
    return()
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/help.cmd.in ${PROJECT_BINARY_DIR}/help.cmd @ONLY
                 NEWLINE_STYLE CRLF)
  set(stage ${PROJECT_BINARY_DIR}/msi-stage)
  set(msi ${PROJECT_BINARY_DIR}/baseloader-${BASELOADER_VERSION}-win64.msi)
  # The files the installer holds, stripped (msi-stage); a release signs
  # them there before packaging/make-msi.sh makes the MSI (docs/windows.md).
  add_custom_target(
    msi-stage
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
    COMMAND ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${stage} --strip
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_BINARY_DIR}/help.cmd ${stage}/help.cmd
    VERBATIM)
  add_dependencies(msi-stage baseloader baseloader-report)
  # An MSI's version is numbers only: the project's, without the revision.
  add_custom_target(
    msi
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/make-msi.sh ${stage} ${PROJECT_VERSION} ${msi}
    COMMENT "The installer: ${msi}"
    VERBATIM)
  add_dependencies(msi msi-stage)
endfunction()
