// The run sequence: the argument, the clock, the backup rotation of the CRC
// file and the packing pass.
#pragma once

#include <cstdint>

#include "outcome.h"

inline constexpr const char crc_file_name[] = "CRC.DAT";
inline constexpr const char backup_file_name[] = "CRC.BAK";
inline constexpr const char temp_file_name[] = "CRC.TMP";

// Reads a count of days the way the command line has always been read:
// leading white space, one optional sign, then decimal digits up to the
// first other character. No digits read as 0; a count beyond the 32-bit
// range saturates instead of wrapping to some other count.
std::int32_t parse_days(const char* arg);

// The time stamp at and before which records go: now - days x 86400,
// computed in 64 bits so that it cannot wrap.
std::int64_t compute_cutoff(std::int64_t now, std::int32_t days);

// Judges a time as the clock of a run: outside the range of 32-bit dates it
// is refused (clock_past_limit); otherwise the cutoff for `days` is
// computed, and refused when at or before 1970 (too_large).
outcome judge_time(std::int64_t now, std::int32_t days, std::int64_t* cutoff);

// Reads the clock and computes the cutoff for `days`, refusing what the
// 32-bit dates cannot be judged against: a clock that cannot be read or is
// outside their range, or a cutoff at or before 1970. Returns packed when
// the cutoff can be used.
outcome judge_cutoff(std::int32_t days, std::int64_t* now, std::int64_t* cutoff, int* error);

// Runs the whole job in the current directory with the first command-line
// argument (nullptr when there is none). Prints nothing.
run_result run_packer(const char* arg);
