// SPDX-License-Identifier: MIT
// Layout of the CRC file: a 16-byte header that is carried unchanged, then
// 8-byte records of a CRC value and a little-endian time stamp. Whatever
// follows the last whole record (1 to 7 bytes) belongs to no record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The name of the CRC file in the directory it belongs to, and the names a
// run gives, beside it, the old data (a second name of the old file) and
// the new file while it is written.
inline constexpr const char crc_file_name[] = "CRC.DAT";
inline constexpr const char backup_file_name[] = "CRC.BAK";
inline constexpr const char temp_file_name[] = "CRC.TMP";

// Set by norvex-batch for each run to "DEVICE:INODE" (volume serial and
// file index on Windows) of the directory it means the run to start in: a
// run that finds itself anywhere else changes nothing.
inline constexpr const char directory_id_variable[] = "NORVEX_DIRECTORY_ID";

// The value of that variable for a directory.
inline std::string directory_id_text(std::uint64_t device, std::uint64_t inode)
{
    return std::to_string(device) + ":" + std::to_string(inode);
}

struct crc_header {
    unsigned char bytes[16];
};

struct crc_record {
    unsigned char crc[4];   // never interpreted
    unsigned char date[4];  // seconds since 1970-01-01 UTC, signed, LSB first
};

static_assert(sizeof(crc_header) == 16, "the header is 16 bytes on disk");
static_assert(sizeof(crc_record) == 8, "a record is 8 bytes on disk");

inline constexpr std::size_t header_size = sizeof(crc_header);
inline constexpr std::size_t record_size = sizeof(crc_record);
inline constexpr std::size_t date_offset = offsetof(crc_record, date);

// One block of whole records (256 KiB), the unit of every read and write:
// large enough that the per-call cost of read and write vanishes, small
// enough to stay in the L2 cache; 128 KiB and 512 KiB both measured slower.
inline constexpr std::size_t block_records = 32768;
inline constexpr std::size_t block_size = block_records * record_size;

// Decodes the date of the record that starts at rec. Assembled byte by byte
// so that the result is the same on any host; compilers turn it into one load.
inline std::int32_t record_date(const unsigned char* rec)
{
    const unsigned char* d = rec + date_offset;
    const std::uint32_t u = static_cast<std::uint32_t>(d[0]) |
                            static_cast<std::uint32_t>(d[1]) << 8U |
                            static_cast<std::uint32_t>(d[2]) << 16U |
                            static_cast<std::uint32_t>(d[3]) << 24U;
    return static_cast<std::int32_t>(u);
}

// A record stays if it is dated after the cutoff, or if its date is 0,
// which marks a record that never expires. Negative dates always go.
inline bool keep_record(std::int32_t date, std::int32_t cutoff)
{
    return date > cutoff || date == 0;
}
