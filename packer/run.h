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
