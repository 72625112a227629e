// SPDX-License-Identifier: MIT
// The one check of the CPU that every vector kernel is chosen by.
#pragma once

// x86 compilers can build the AVX2 kernels whatever the build's own
// target; whether they may run is decided at run time.
#if defined(__x86_64__) || defined(__i386__)
#define NORVEX_HAVE_AVX2_KERNELS 1
#endif

// Whether this CPU runs the AVX2 kernels: AVX2 and POPCNT, which every CPU
// with AVX2 has. Safe to call from a static initializer.
bool cpu_runs_avx2_kernels();
