# SPDX-License-Identifier: MIT
# norvex_windows_resource(TARGET DESCRIPTION): on Windows, embeds in the
# program the manifest of cmake/windows and a version resource that names
# it, with the project's version. Elsewhere it does nothing.
function(norvex_windows_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(NORVEX_RC_NAME ${target})
  set(NORVEX_RC_DESCRIPTION "${description}")
  set(NORVEX_RC_MANIFEST ${PROJECT_SOURCE_DIR}/cmake/windows/norvex.manifest)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${NORVEX_RC_MANIFEST})
endfunction()
