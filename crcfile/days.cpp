// SPDX-License-Identifier: MIT
#include "crcfile/days.h"

#include <limits>

namespace {

// Past this a value only saturates: one more than the largest count, so
// that the most negative one can be written.
constexpr std::int64_t saturation = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;

// The decimal digits at *p, their value held at `saturation`; *p is left
// at the first other character.
std::int64_t scan_digits(const char** p)
{
    std::int64_t value = 0;
    for (; **p >= '0' && **p <= '9'; ++*p) {
        value = value * 10 + (**p - '0');
        if (value > saturation)
            value = saturation;
    }
    return value;
}

}  // namespace

std::int32_t parse_days(const char* arg)
{
    const char* p = arg;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    const std::int64_t value = scan_digits(&p);
    if (negative)
        return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(value > saturation - 1 ? saturation - 1 : value);
}

bool parse_count(const char* text, std::int32_t most, std::int32_t* count)
{
    const char* p = text;
    const std::int64_t value = scan_digits(&p);
    if (p == text || *p != '\0' || value < 1 || value > most)
        return false;
    *count = static_cast<std::int32_t>(value);
    return true;
}

bool parse_day_count(const char* text, std::int32_t* days)
{
    return parse_count(text, std::numeric_limits<std::int32_t>::max(), days);
}
