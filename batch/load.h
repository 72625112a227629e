// SPDX-License-Identifier: MIT
// A batch loaded before any directory is touched: its configurations, each
// read once; the DIR arguments beside them; the number of jobs by
// precedence; the cutoff of every count of days; for --check, what a batch
// would refuse; and the lock of each configuration.
#pragma once

#include <string>
#include <vector>

#include "batch/config.h"
#include "batch/options.h"
#include "platform/os.h"

// Why a batch cannot go on: the status it ends with and its line, for
// standard error after the program's name.
struct batch_failure {
    int status = 0;
    std::string message;
};

// Makes o->configs distinct (one file named twice, however spelled, is
// read and locked once), reads them into *entries, then the DIR arguments
// that no entry names already, each as "argument N". o->jobs is the
// option's where given, else the configuration's, else the default. Every
// count of days is judged against the clock as norvex judges it. False with
// *failed set at the first problem.
bool load_batch(batch_options* o, std::vector<entry>* entries, batch_failure* failed);

// What --check judges beyond the loading: no entry goes through a link
// that another user may change, and every entry that is not optional is a
// directory here. True with *line the report of a good configuration, or
// false with *failed set.
bool check_batch(const batch_options& o, const std::vector<entry>& entries, std::string* line,
                 batch_failure* failed);

// Locks every configuration of the batch, held in *locks until the process
// ends: a second batch with one of them says so and does nothing. False
// with *failed set.
bool lock_batch(const std::vector<std::string>& configs, std::vector<os_handle>* locks, batch_failure* failed);
