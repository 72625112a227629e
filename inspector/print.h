// SPDX-License-Identifier: MIT
// What norvex-info prints: the summary of a CRC file as text for a person
// or as one JSON object for a script.
#pragma once

#include <cstdint>
#include <cstdio>

#include "inspector/inspect.h"

// The preview of a run, printed with the summary when --days is given.
struct run_preview {
    bool given = false;
    std::int32_t days = 0;
    std::int64_t cutoff = 0;
};

// Writes a time in seconds since 1970 as UTC in ISO 8601, such as
// "2027-01-15T08:00:00Z", into buf (at least 64 bytes; 0 <= seconds < 2^35).
void format_utc(std::int64_t seconds, char* buf);

// Writes a file name as `ls -b` shows its control characters: as C escapes
// (\n, \t, \177 ...), never raw to a terminal; every other byte, the
// backslash of a Windows path among them, as it is.
void print_name(std::FILE* out, const char* name);

void print_text(std::FILE* out, const char* file, const crc_summary& s, const run_preview& run);
void print_json(std::FILE* out, const char* file, const crc_summary& s, const run_preview& run);
