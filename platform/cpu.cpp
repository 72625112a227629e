// SPDX-License-Identifier: MIT
#include "platform/cpu.h"

bool cpu_runs_avx2_kernels()
{
#ifdef NORVEX_HAVE_AVX2_KERNELS
    // Kernels are chosen from static initializers, possibly before the C
    // library's own CPU detection has run.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}
