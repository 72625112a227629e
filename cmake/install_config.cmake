# SPDX-License-Identifier: MIT
# Run at install time (install(SCRIPT)): puts the shipped configuration in
# place only where none is there yet. An existing one, edited or not, is
# kept, and the shipped one goes beside it as batch.conf.new, so that a
# second install never takes a line the administrator wrote. The package
# installs into an empty staging tree and so always gets it; dpkg keeps an
# edited one as a conffile.
#
# Set by the configure step: NORVEX_SHIPPED_CONFIG (the file shipped) and
# NORVEX_CONFIG_DIR (where it goes).
set(dest "$ENV{DESTDIR}${NORVEX_CONFIG_DIR}/batch.conf")
if(NOT EXISTS "${dest}")
  file(INSTALL DESTINATION "${NORVEX_CONFIG_DIR}" TYPE FILE FILES "${NORVEX_SHIPPED_CONFIG}")
  return()
endif()
file(READ "${dest}" present)
file(READ "${NORVEX_SHIPPED_CONFIG}" shipped)
if(present STREQUAL shipped)
  message(STATUS "Up-to-date: ${dest}")
  # Recorded, so that the uninstall removes it (it was never edited).
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${NORVEX_CONFIG_DIR}/batch.conf")
  return()
endif()
file(INSTALL DESTINATION "${NORVEX_CONFIG_DIR}" TYPE FILE FILES "${NORVEX_SHIPPED_CONFIG}" RENAME batch.conf.new)
message(STATUS "Kept: ${dest}, which differs from the shipped one; that one is beside it as batch.conf.new")
