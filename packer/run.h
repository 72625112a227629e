// SPDX-License-Identifier: MIT
// The run sequence: the argument, the clock, the lock of the directory, the
// settling of what an earlier run left, the packing pass into a new file,
// the replace of CRC.DAT and the late records.
#pragma once

#include <cstdint>

#include "outcome/outcome.h"

// Runs the whole job in the current directory with the first command-line
// argument (nullptr when there is none). Prints nothing.
run_result run_packer(const char* arg);

// What run_packer(arg) would end with here and now, judged by the checks
// the run makes before it changes anything, in its order, with nothing
// changed, no lock taken and no writer waited for. `packed` means the run
// would go on to pack; the counts are left to the caller, with the time
// and the cutoff judged, in *now and *cutoff.
run_result foresee_run(const char* arg, std::int64_t* now, std::int32_t* cutoff);
