// SPDX-License-Identifier: MIT
// What the Windows layer offers beyond the common header, for its own tests.
#pragma once

#include <cstdint>

// Converts a FILETIME count (100-nanosecond intervals since 1601-01-01
// UTC) into seconds since 1970-01-01 UTC.
std::int64_t seconds_since_1970(std::int64_t filetime_ticks);
