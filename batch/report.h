// SPDX-License-Identifier: MIT
// What a batch prints: a line per directory, in text or JSON, failures on
// standard error too, and the summary with the totals.
#pragma once

#include <cstdint>
#include <string>

#include "batch/judge.h"
#include "batch/options.h"

struct totals {
    std::int64_t directories = 0;
    std::int64_t packed = 0;
    std::int64_t nothing = 0;
    std::int64_t failed = 0;
    std::int64_t needs_person = 0;
    std::int64_t busy = 0;
    std::int64_t kept = 0;
    std::int64_t removed = 0;
};

// Prints the line of one directory, and adds it to the totals.
void print_line(const batch_options& o, const outcome_line& l, totals* sum);

// Prints the summary of the batch; `interrupted_by` is the signal that
// ended it, or 0.
void print_summary(const batch_options& o, const totals& sum, int status, int interrupted_by);

// The current time in seconds, 0 where the clock cannot be read.
std::int64_t now_seconds();

// A time in seconds as UTC, as every line shows it.
std::string utc(std::int64_t seconds);
