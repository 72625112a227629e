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
#include "batch/report.h"

struct batch_record {
    std::int64_t began = 0;
    totals sum;
    bool keep_lines = false;  // for the state file
    std::vector<outcome_line> lines;
};

// Adds a directory's line to the record: to its tally, and for the state
// file.
void record_line(batch_record* r, const outcome_line& l);

// Writes the metrics of a batch that ended with `status` (or was
// interrupted) to `path`; false with *problem set.
bool write_metrics(const std::string& path, const batch_record& r, int status, bool interrupted, std::string* problem);

// One directory's row of the state file.
struct state_row {
    std::string dir;           // its bytes
    std::string time;          // as every line shows it
    std::string result;        // as the JSON lines name it
    int status = 0;
    bool counted = false;      // kept and removed are known
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    std::string message_json;  // the message as a JSON string, quotes included
    std::string failing_since; // when it began to fail, as lines show times; empty while it does not
};

// The row as the state file holds it, without the comma between rows.
std::string state_row_text(const state_row& row);

// The inverse of state_row_text: true with *row where `text` is exactly
// what state_row_text makes of it, false for anything else.
bool read_state_row(const std::string& text, state_row* row);

// The directories of the batch that were busy, and that the state at
// `path` says were busy the night before too: a lock that stays held is no
// other run at work, and fails the batch.
std::vector<std::string> busy_again(const std::string& path, const batch_record& r);

// Writes the state of each directory of the batch to `path`, carrying
// over from the state there since when a directory fails, and, after an
// interruption, the directories this batch did not reach; false with
// *problem set.
bool write_state(const std::string& path, const batch_record& r, int status, bool interrupted, std::string* problem);
