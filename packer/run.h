// SPDX-License-Identifier: MIT
// The run sequence: the argument, the clock, the backup rotation of the CRC
// file and the packing pass.
#pragma once

#include <cstdint>

#include "crcfile/crc_file.h"
#include "packer/outcome.h"

// The names the run gives the old data and the new file beside CRC.DAT.
inline constexpr const char backup_file_name[] = "CRC.BAK";
inline constexpr const char temp_file_name[] = "CRC.TMP";

// Reads a count of days the way the command line has always been read:
// leading white space, one optional sign, then decimal digits up to the
// first other character. No digits read as 0; a count beyond the 32-bit
// range saturates instead of wrapping to some other count.
std::int32_t parse_days(const char* arg);

// Runs the whole job in the current directory with the first command-line
// argument (nullptr when there is none). Prints nothing.
run_result run_packer(const char* arg);
