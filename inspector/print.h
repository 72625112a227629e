// SPDX-License-Identifier: MIT
// What norvex-info prints: the summary of a CRC file as text for a person
// or as one JSON object for a script.
#pragma once

#include <cstdint>
#include <cstdio>

#include "inspector/inspect.h"
#include "text/show.h"

// The preview of a run, printed with the summary when --days is given.
struct run_preview {
    bool given = false;
    std::int32_t days = 0;
    std::int64_t cutoff = 0;
};

void print_text(std::FILE* out, const char* file, const crc_summary& s, const run_preview& run);
void print_json(std::FILE* out, const char* file, const crc_summary& s, const run_preview& run);
