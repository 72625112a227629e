# SPDX-License-Identifier: MIT
# Warnings for every target of the project, attached through one interface
# target so that third-party code built alongside is left alone.
add_library(norvex_warnings INTERFACE)
target_compile_options(norvex_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  -Wcast-qual -Wold-style-cast -Wnull-dereference
  -Wformat=2 -Wimplicit-fallthrough -Wmissing-declarations)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(norvex_warnings INTERFACE -Wno-unknown-warning-option)
endif()
if(NORVEX_WARNINGS_AS_ERRORS)
  target_compile_options(norvex_warnings INTERFACE -Werror)
endif()
