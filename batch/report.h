// SPDX-License-Identifier: MIT
// What a batch prints: a line per directory, in text or JSON, failures on
// standard error too, and the summary with the totals.
#pragma once

#include <cstdint>
#include <string>

#include "batch/judge.h"
#include "batch/options.h"

// The one tally of a batch: its directories by result, each once however
// often the entries reach it, and the records its runs kept and removed.
// The summary and the metrics both show it.
struct totals {
    std::int64_t by_result[result_kinds] = {};
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    std::int64_t past_time_limit = 0;  // of the failed: not started, the time limit had passed
};

// Adds a directory's line to the tally.
void tally(totals* t, const outcome_line& l);

// The directories of a tally with result k, and all of them.
std::int64_t count_of(const totals& t, result_kind k);
std::int64_t directories(const totals& t);

// Prints the line of one directory.
void print_line(const batch_options& o, const outcome_line& l);

// Prints the summary of the batch; `interrupted_by` is the signal that
// ended it, or 0.
void print_summary(const batch_options& o, const totals& sum, int status, int interrupted_by);

// The current time in seconds, 0 where the clock cannot be read.
std::int64_t now_seconds();

// A time in seconds as UTC, as every line shows it.
std::string utc(std::int64_t seconds);
