// SPDX-License-Identifier: MIT
// What became of one directory: judged from what its run of norvex printed
// and how it ended; in a dry run, from what norvex-info foresees that run
// would print, which reads the same.
#pragma once

#include <cstdint>
#include <string>

#include "outcome/outcome.h"
#include "platform/process.h"

// busy: another run (of another batch, or by hand) was packing the
// directory, twice; no failure, and the next batch packs it.
enum class result_kind { packed, nothing_to_do, failed, refused, needs_person, busy };
inline constexpr int result_kinds = 6;

// The name of a result in the JSON output.
const char* result_name(result_kind k);

// The result of a directory whose run ended with `what`, by the class the
// outcome table gives it.
result_kind result_of(outcome what);

// Whether the batch fails for a directory with this result.
bool is_failure(result_kind k);

// The line a directory gets in the output.
struct outcome_line {
    std::string dir;
    std::int32_t days = 0;
    std::int64_t time = 0;
    int status = 0;
    result_kind kind = result_kind::nothing_to_do;
    bool counted = false;
    bool again = false;  // a directory packed already under another name: a line, and no count
    bool past_time_limit = false;  // not started: the batch's time limit had passed
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    std::string message;
};

// The lines of a program's output joined into one, blanks trimmed.
std::string one_line(const std::string& text);

// What norvex's output and its end say about one directory.
void judge_norvex(const std::string& output, const os_exit& how, outcome_line* line);
