// SPDX-License-Identifier: MIT
// The job loop of a batch: up to `jobs` runs at once, each directory's line
// printed in the plan's order as soon as it and every one before it are
// done, and a termination passed on to the runs under way.
#pragma once

#include <string>
#include <vector>

#include "batch/config.h"
#include "batch/options.h"

// Packs (or previews) every directory the entries reach, with the programs
// in `program_dir`, prints the lines and the summary, and returns the
// batch's status. Ends the process as the signal does when one ended the
// batch.
int run_jobs(const batch_options& o, std::vector<entry> entries, const std::string& program_dir);
