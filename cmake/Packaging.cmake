# `make package`: a Debian package of the POSIX build, a zip of the Windows one.
set(CPACK_PACKAGE_NAME baseloader)
set(CPACK_PACKAGE_VERSION ${BASELOADER_VERSION})
set(CPACK_PACKAGE_VENDOR "The baseloader developers")
# The packages carry the programs without their debugging information.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "load a data image into a device on a serial port")
set(CPACK_PACKAGE_DESCRIPTION
    "baseloader assembles r640_ext.mgr from header.mgr and footer.mgr and loads it\n"
    "into the device on a serial port in checksummed blocks. baseloader-sim plays\n"
    "the device on a pseudo-terminal, for rehearsing a load without hardware.\n"
    "baseloader-report reports the yield of the loads from their load records.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${BASELOADER_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The dependencies are read from the binaries (dpkg-shlibdeps).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
