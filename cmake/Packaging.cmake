# `make package`: Debian packages of the POSIX build (the programs, and the
# library's libbaseloader-dev beside them), a zip of the Windows one.
set(CPACK_PACKAGE_NAME baseloader)
set(CPACK_PACKAGE_VERSION ${BASELOADER_VERSION})
set(CPACK_PACKAGE_VENDOR "The baseloader developers")
# The packages carry the programs without their debugging information.
set(CPACK_STRIP_FILES ON)
set(summary "load a data image into a device on a serial port")
set(CPACK_PACKAGE_DESCRIPTION
    "baseloader assembles r640_ext.mgr from header.mgr and footer.mgr and loads it\n"
    "into the device on a serial port in checksummed blocks. baseloader-sim plays\n"
    "the device on a pseudo-terminal, for rehearsing a load without hardware.\n"
    "baseloader-report reports the yield of the loads from their load records.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

include(GNUInstallDirs)

# Debian wants a copyright file and a changelog in every package's own doc
# folder: the programs' ones, under the package's name.
function(baseloader_package_docs component package)
  set(doc ${PROJECT_BINARY_DIR}/package-doc/${package})
  file(MAKE_DIRECTORY ${doc})
  file(READ ${PROJECT_BINARY_DIR}/doc/changelog changelog)
  string(REGEX REPLACE "^baseloader " "${package} " changelog "${changelog}")
  file(WRITE ${doc}/changelog "${changelog}")
  execute_process(COMMAND gzip -9nf ${doc}/changelog RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip of ${doc}/changelog failed")
  endif()
  install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${doc}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${summary}")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  baseloader_package_docs(dev libbaseloader-dev)
  set(components baseloader dev)
  if(TARGET baseloader_python)
    baseloader_package_docs(python python3-baseloader)
    list(APPEND components python)
  endif()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL ${components})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BASELOADER_MAINTAINER}")
  set(CPACK_DEBIAN_BASELOADER_PACKAGE_NAME baseloader)
  set(CPACK_DEBIAN_BASELOADER_PACKAGE_SECTION utils)
  # Each package's first line is its synopsis (CPack would put one summary
  # before every package's text, were it set).
  set(CPACK_DEBIAN_BASELOADER_DESCRIPTION "${summary}\n${CPACK_PACKAGE_DESCRIPTION}")
  # The dependencies are read from the binaries (dpkg-shlibdeps).
  set(CPACK_DEBIAN_BASELOADER_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME libbaseloader-dev)
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
  # The static library's own dependency: libcrypto to link with.
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev, zlib1g-dev")
  string(JOIN "" CPACK_DEBIAN_DEV_DESCRIPTION
      "baseloader as a C++ library: one port's load and a loading station\n"
      "The library a station's own software links to load a device on a serial\n"
      "port as baseloader does, or to run a loading station of many slots with\n"
      "its commands and events: the headers, the static library libbaseloader.a,\n"
      "a CMake package (find_package(baseloader)) and a pkg-config file.")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-baseloader)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS ON)
  # The extension module is built for this one Python.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
      "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}), python3 (<< ${Python3_VERSION_MAJOR}.${next_minor})")
  string(JOIN "" CPACK_DEBIAN_PYTHON_DESCRIPTION
      "baseloader for Python: one port's load and a loading station\n"
      "import baseloader: load a device on a serial port as baseloader does, or run\n"
      "a loading station of many slots from a test sequencer, with its commands\n"
      "and its events as an iterator or an async iterator. The GIL is released\n"
      "while a load runs.")
endif()
include(CPack)
