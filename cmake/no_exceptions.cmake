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

# The programs keep only what they call.
add_library(norvex_program_runtime INTERFACE)
target_link_options(norvex_program_runtime INTERFACE -Wl,--gc-sections)
