# SPDX-License-Identifier: MIT
# The programs report every failure through their results; they throw
# nothing. Attached to the programs' code only; the tests and benchmarks
# keep exceptions.
add_library(norvex_no_exceptions INTERFACE)
target_compile_options(norvex_no_exceptions INTERFACE -fno-exceptions)

# Each function in a section of its own, so that a program keeps only the
# functions it calls: norvex-info, which only reads, carries none of the
# layer's calls that write.
target_compile_options(norvex_no_exceptions INTERFACE -ffunction-sections -fdata-sections)

# With NORVEX_STATIC_CXX_RUNTIME, the programs carry the few parts of the
# C++ runtime they use, so that starting one loads no libstdc++: a run over
# a small file starts about as fast as a C program. Linked to the four
# programs alone, never to a library that a test program with shared
# GoogleTest links.
add_library(norvex_program_runtime INTERFACE)
target_link_options(norvex_program_runtime INTERFACE -Wl,--gc-sections)
if(NORVEX_STATIC_CXX_RUNTIME AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT WIN32)
  target_link_options(norvex_program_runtime INTERFACE -static-libstdc++ -static-libgcc)
endif()
