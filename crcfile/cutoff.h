// SPDX-License-Identifier: MIT
// The cutoff of a run: the time stamp at and before which records go, and
// the checks of the clock that it is computed from. norvex and norvex-info
// judge the clock alike, so that a preview never promises what a run refuses.
#pragma once

#include <cstdint>

enum class cutoff_verdict {
    usable,
    too_large,         // the cutoff falls at or before 1970
    clock_unreadable,  // the clock cannot be read
    clock_past_limit,  // the clock reads outside the range of 32-bit dates
};

// What each refusal says, in the words of norvex's own messages.
inline constexpr const char too_large_text[] = "Error in parameter - days to keep too large or 0";
inline constexpr const char clock_unreadable_text[] = "Error in system clock - the current time cannot be read";
inline constexpr const char clock_past_limit_text[] =
    "Error in system clock - the current time is outside the range of record dates"
    " (1970-01-01 to 2038-01-19 03:14:07 UTC)";

// The text of a refusal; nullptr for usable.
const char* cutoff_verdict_text(cutoff_verdict verdict);

// now - days x 86400, computed in 64 bits so that it cannot wrap.
std::int64_t compute_cutoff(std::int64_t now, std::int32_t days);

// Judges a time as the clock of a run: outside the range of 32-bit dates it
// is refused (clock_past_limit); otherwise the cutoff for `days` is
// computed, and refused when at or before 1970 (too_large).
cutoff_verdict judge_time(std::int64_t now, std::int32_t days, std::int64_t* cutoff);

// Reads the clock and judges it with judge_time. *error holds the system's
// code when the clock cannot be read, else 0.
cutoff_verdict judge_cutoff(std::int32_t days, std::int64_t* now, std::int64_t* cutoff, int* error);
