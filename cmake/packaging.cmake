# SPDX-License-Identifier: MIT
# A Debian package through CPack (cpack -G DEB in a build tree), or for the
# Windows builds a ZIP of the programs and their documents.

set(CPACK_PACKAGE_NAME norvex)
set(CPACK_PACKAGE_VENDOR "NORVEX")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${NORVEX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "CRC file packer: removes expired records from CRC.DAT")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${NORVEX_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The configuration, the cron script, and the scripts that enable the timer.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${NORVEX_DEBIAN_CONTROL_EXTRA}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION
"norvex and norvex2 pack the CRC file CRC.DAT in the current directory:\n\
every record whose time stamp is a given number of days old or older is\n\
removed, the header and the other records are kept in their order, and the\n\
counts are printed. Made for unattended nightly runs: the file is never left\n\
partial, and every failure is reported with its own exit status.\n\
norvex-info shows what a CRC file holds and what a run would remove,\n\
without changing it. norvex-batch packs many directories from a\n\
configuration, nightly by a systemd timer or cron.")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(NORVEX_ZIP_NAME norvex-${PROJECT_VERSION}-win64)
  else()
    set(NORVEX_ZIP_NAME norvex-${PROJECT_VERSION}-win32)
  endif()
  set(CPACK_PACKAGE_FILE_NAME ${NORVEX_ZIP_NAME})
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
else()
  set(CPACK_GENERATOR DEB)
endif()
# Reproducible packages: every file of a package carries the time of the
# last commit (or SOURCE_DATE_EPOCH where the builder sets it), not the
# time of the build, so that two builds of one commit are byte-identical.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(NORVEX_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git log -1 --format=%ct
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE NORVEX_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE commit_time_status ERROR_QUIET)
  if(NOT commit_time_status EQUAL 0 OR NOT NORVEX_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    # Not a checkout: the time of the sources' newest document will do.
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/CHANGELOG.md NORVEX_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack_project.cmake.in ${CMAKE_BINARY_DIR}/cpack_project.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cpack_project.cmake)
include(CPack)
