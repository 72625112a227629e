# SPDX-License-Identifier: MIT
# The programs report every failure through their results; they throw
# nothing, and without exceptions they need no C++ runtime at run time.
# Attached to the programs' code only; the tests and benchmarks keep them.
add_library(norvex_no_exceptions INTERFACE)
target_compile_options(norvex_no_exceptions INTERFACE -fno-exceptions)
