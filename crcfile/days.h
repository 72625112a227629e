// SPDX-License-Identifier: MIT
// Whole numbers on the command line and in configurations: counts of days
// and of jobs, read by one scanner in two ways.
#pragma once

#include <cstdint>

// Reads a count of days the way norvex has always read its argument:
// leading white space, one optional sign, then decimal digits up to the
// first other character. No digits read as 0; a count beyond the 32-bit
// range saturates instead of wrapping to some other count.
std::int32_t parse_days(const char* arg);

// Reads a count as the programs with a conventional command line take it:
// decimal digits only, from 1 to `most`, and nothing else, so that a typo
// such as "3O" is refused rather than read as 3.
bool parse_count(const char* text, std::int32_t most, std::int32_t* count);

// parse_count for a count of days, from 1 to 2147483647.
bool parse_day_count(const char* text, std::int32_t* days);
