// SPDX-License-Identifier: MIT
// What a batch leaves behind for monitoring, each file written whole or
// not at all: metrics in the text format that node exporters' textfile
// collectors read, and a state file with the last result of each
// directory and since when it fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/judge.h"

struct batch_record {
    std::int64_t began = 0;
    std::int64_t by_result[6] = {};  // directories, by result_kind
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    bool keep_lines = false;  // for the state file
    std::vector<outcome_line> lines;
};

// Adds a directory's line to the record.
void record_line(batch_record* r, const outcome_line& l);

// Writes the metrics of a batch that ended with `status` (or was
// interrupted) to `path`; false with *problem set.
bool write_metrics(const std::string& path, const batch_record& r, int status, bool interrupted, std::string* problem);

// Writes the state of each directory of the batch to `path`, carrying
// over from the state there since when a directory fails, and, after an
// interruption, the directories this batch did not reach; false with
// *problem set.
bool write_state(const std::string& path, const batch_record& r, int status, bool interrupted, std::string* problem);
