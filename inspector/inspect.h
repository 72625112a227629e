// SPDX-License-Identifier: MIT
// The inspection pass: one streaming read of a CRC file that sums up what
// it holds and what a run would keep and remove, changing nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crcfile/crc_file.h"
#include "platform/os.h"

// The ages of past dates are counted in buckets of up to 1, 7, 30, 90, 365
// and 3650 days, and older.
inline constexpr int age_bucket_count = 7;
inline constexpr std::int64_t age_bucket_days[age_bucket_count - 1] = {1, 7, 30, 90, 365, 3650};

struct crc_summary {
    std::int64_t size = 0;              // bytes read
    unsigned char header[header_size] = {};  // the first bytes of the file
    std::size_t header_bytes = 0;            // how many it held, up to header_size
    std::int64_t records = 0;           // whole records
    std::int64_t fragment_bytes = 0;    // after the last whole record
    std::int64_t never_expire = 0;      // dated 0
    std::int64_t negative = 0;          // dated before 1970
    std::int64_t future = 0;            // dated after now
    bool positive = false;              // any record dated after 1970
    std::int32_t oldest = 0;            // of the positive dates, when any
    std::int32_t newest = 0;
    std::int64_t ages[age_bucket_count] = {};  // positive dates up to now
    std::int64_t kept = 0;              // by the keep rule at `cutoff`
    std::int64_t removed = 0;
};

// Reads `in` to its end and sums up its records against the time `now`
// and the `cutoff` of a run (both in seconds since 1970).
bool inspect_records(os_handle in, std::int64_t now, std::int32_t cutoff, crc_summary* summary,
                     int* error);

// Adds to the counts of a run what a noted CRC.BAK beside `file` holds for
// it: where `file` is a CRC.DAT with such a CRC.BAK, the next run brings
// its late records in first, dropping those its note's cutoff drops, then
// judges them at `cutoff` with the rest. `in` is `file`, open, and
// `file_info` describes it. Nothing where there is no CRC.BAK whose note
// fits, or it cannot be read.
void add_late_records(const char* file, os_handle in, const os_file_info& file_info, std::int64_t now,
                      std::int32_t cutoff, crc_summary* summary);

// Selects the plain counting loop even where the CPU offers the vector
// one, so that tests can hold both to the same results.
void use_portable_counting(bool portable);
