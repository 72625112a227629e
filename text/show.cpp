// SPDX-License-Identifier: MIT
#include "text/show.h"

#include <cinttypes>
#include <cstddef>
#include <string>

#include "platform/os.h"

namespace {

// The date of a day counted from 1970-01-01, in the proleptic Gregorian
// calendar, by whole 400-year eras of 146097 days.
void civil_from_days(std::int64_t days, std::int64_t* year, int* month, int* day)
{
    days += 719468;  // from 0000-03-01, so that a leap day ends its year
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t day_of_era = days - era * 146097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;  // 0 is March
    *day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
    *month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
    *year = year_of_era + era * 400 + (*month <= 2 ? 1 : 0);
}

// The length of the UTF-8 sequence that opens `p` (a byte of 0x80 or
// more), or 0 where it is not one: a stray byte, an overlong form or a
// surrogate.
int utf8_sequence_length(const unsigned char* p)
{
    const unsigned char c = *p;
    // The length a lead byte announces, and the bounds of the first
    // continuation byte that rule out overlong forms and surrogates.
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    }
    bool valid = length > 0 && p[1] >= low && p[1] <= high;
    for (int i = 2; valid && i < length; ++i)
        valid = p[i] >= 0x80 && p[i] <= 0xBF;
    return valid ? length : 0;
}

}  // namespace

bool is_utf8(const char* text)
{
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        const int length = *p < 0x80 ? 1 : utf8_sequence_length(p);
        if (length == 0)
            return false;
        p += length;
    }
    return true;
}

void format_utc(std::int64_t seconds, char* buf)
{
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    civil_from_days(seconds / 86400, &year, &month, &day);
    const auto in_day = static_cast<int>(seconds % 86400);
    std::snprintf(buf, 64, "%04" PRId64 "-%02d-%02dT%02d:%02d:%02dZ", year, month, day, in_day / 3600,
                  in_day / 60 % 60, in_day % 60);
}

std::string json_string(const char* text)
{
    std::string out = "\"";
    char escaped[8];
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p != 0;) {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++p;
        } else if (c < 0x20) {
            (void)std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
            ++p;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++p;
        } else if (const int length = utf8_sequence_length(p); length > 0) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
            p += length;
        } else {
            out += "\\ufffd";
            ++p;
        }
    }
    return out + '"';
}

void print_json_string(std::FILE* out, const char* text)
{
    std::fputs(json_string(text).c_str(), out);
}

std::string hex_text(const std::string& bytes)
{
    std::string out;
    char two[3];
    for (const char c : bytes) {
        (void)std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += two;
    }
    return out;
}

std::string escaped_name(const char* name)
{
    std::string out;
    char octal[16];
    for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0;) {
        const unsigned char c = *p;
        const char* named = nullptr;
        switch (c) {
        case '\a': named = "\\a"; break;
        case '\b': named = "\\b"; break;
        case '\t': named = "\\t"; break;
        case '\n': named = "\\n"; break;
        case '\v': named = "\\v"; break;
        case '\f': named = "\\f"; break;
        case '\r': named = "\\r"; break;
        default: break;
        }
        // Where a name is bytes, the escape itself and what is not UTF-8
        // are escaped too, and so are the C1 controls (U+0080 to U+009F), so
        // that no two names show alike.
        const int length = c < 0x80 || !os_names_are_bytes ? 1 : utf8_sequence_length(p);
        const bool c1 = length == 2 && c == 0xC2 && p[1] <= 0x9F;
        if (named != nullptr) {
            out += named;
        } else if (c < 0x20 || c == 0x7F || length == 0) {
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned>(c));
            out += octal;
        } else if (c1) {
            std::snprintf(octal, sizeof octal, "\\%03o\\%03o", static_cast<unsigned>(c), static_cast<unsigned>(p[1]));
            out += octal;
        } else if (c == '\\' && os_names_are_bytes) {
            out += "\\\\";
        } else {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
        }
        p += length == 0 ? 1 : length;
    }
    return out;
}

void print_name(std::FILE* out, const char* name)
{
    std::fputs(escaped_name(os_console_text(out, name).c_str()).c_str(), out);
}

