// SPDX-License-Identifier: MIT
#include "inspector/print.h"

#include <cinttypes>
#include <cstddef>

namespace {

constexpr int bar_width = 40;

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

void print_date_or_dash(std::FILE* out, bool known, std::int32_t date)
{
    char buf[64];
    if (known)
        format_utc(date, buf);
    std::fputs(known ? buf : "-", out);
}

const char* bucket_label(int b)
{
    static const char* const labels[age_bucket_count] = {
        "up to 1 day", "up to 7 days", "up to 30 days", "up to 90 days",
        "up to 365 days", "up to 3650 days", "older"};
    return labels[b];
}

// A JSON string: the bytes of valid UTF-8 as they are, quotes, backslashes
// and control characters escaped, and any byte that is not UTF-8 as
// U+FFFD, so that the output stays valid JSON whatever a file name holds.
void print_json_string(std::FILE* out, const char* text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    std::fputc('"', out);
    while (*p != 0) {
        const unsigned char c = *p;
        if (c == '"' || c == '\\') {
            std::fprintf(out, "\\%c", c);
            ++p;
        } else if (c < 0x20) {
            std::fprintf(out, "\\u%04x", c);
            ++p;
        } else if (c < 0x80) {
            std::fputc(c, out);
            ++p;
        } else {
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
            if (valid) {
                std::fwrite(p, 1, static_cast<std::size_t>(length), out);
                p += length;
            } else {
                std::fputs("\\ufffd", out);
                ++p;
            }
        }
    }
    std::fputc('"', out);
}

void print_json_date(std::FILE* out, bool known, std::int32_t date)
{
    char buf[64];
    if (!known) {
        std::fputs("null", out);
        return;
    }
    format_utc(date, buf);
    std::fprintf(out, "\"%s\"", buf);
}

}  // namespace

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

void print_name(std::FILE* out, const char* name)
{
    for (const auto* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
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
        if (named != nullptr)
            std::fputs(named, out);
        else if (c < 0x20 || c == 0x7F)
            std::fprintf(out, "\\%03o", static_cast<unsigned>(c));
        else
            std::fputc(c, out);
    }
}

void print_text(std::FILE* out, const char* file, const crc_summary& s, const run_preview& run)
{
    std::fputs("File:            ", out);
    print_name(out, file);
    std::fputc('\n', out);
    std::fprintf(out, "Size:            %" PRId64 " bytes\n", s.size);
    std::fputs("Header:          ", out);
    for (std::size_t i = 0; i < header_size; ++i) {
        if (i < s.header_bytes)
            std::fprintf(out, "%02x ", s.header[i]);
        else
            std::fputs("   ", out);
    }
    std::fputs(" |", out);
    for (std::size_t i = 0; i < s.header_bytes; ++i)
        std::fputc(s.header[i] >= 0x20 && s.header[i] < 0x7F ? s.header[i] : '.', out);
    std::fputs("|\n", out);
    std::fprintf(out, "Records:         %" PRId64 "\n", s.records);
    std::fprintf(out, "Fragment:        %" PRId64 " bytes\n", s.fragment_bytes);
    std::fprintf(out, "Never expire:    %" PRId64 " (dated 0)\n", s.never_expire);
    std::fprintf(out, "Negative dates:  %" PRId64 "\n", s.negative);
    std::fprintf(out, "Future dates:    %" PRId64 "\n", s.future);
    std::fputs("Oldest date:     ", out);
    print_date_or_dash(out, s.positive > 0, s.oldest);
    std::fputs("\nNewest date:     ", out);
    print_date_or_dash(out, s.positive > 0, s.newest);
    std::fputs("\n\nAges of the past dates:\n", out);
    std::int64_t largest = 0;
    for (const std::int64_t n : s.ages)
        largest = n > largest ? n : largest;
    for (int b = 0; b < age_bucket_count; ++b) {
        // Scaled to the largest bucket; a bucket that holds any record
        // shows at least one mark.
        std::int64_t marks = largest > 0 ? s.ages[b] * bar_width / largest : 0;
        if (marks == 0 && s.ages[b] > 0)
            marks = 1;
        std::fprintf(out, "  %-16s", bucket_label(b));
        for (int i = 0; i < bar_width; ++i)
            std::fputc(i < marks ? '#' : ' ', out);
        std::fprintf(out, " %" PRId64 "\n", s.ages[b]);
    }
    if (run.given) {
        char date[64];
        format_utc(run.cutoff, date);
        std::fprintf(out, "\nWith --days %" PRId32 ":\n", run.days);
        std::fprintf(out, "Cutoff:          %" PRId64 " (%s)\n", run.cutoff, date);
        std::fprintf(out, "norvex %" PRId32 " now: Records Kept: %" PRId64 "   Removed: %" PRId64 "\n",
                     run.days, s.kept, s.removed);
    }
}

void print_json(std::FILE* out, const char* file, const crc_summary& s, const run_preview& run)
{
    std::fputs("{\"file\": ", out);
    print_json_string(out, file);
    std::fprintf(out, ", \"size\": %" PRId64 ", \"header\": \"", s.size);
    for (std::size_t i = 0; i < s.header_bytes; ++i)
        std::fprintf(out, "%02x", s.header[i]);
    std::fprintf(out,
                 "\", \"records\": %" PRId64 ", \"fragment_bytes\": %" PRId64 ", \"never_expire\": %" PRId64
                 ", \"negative\": %" PRId64 ", \"future\": %" PRId64 ", \"oldest\": ",
                 s.records, s.fragment_bytes, s.never_expire, s.negative, s.future);
    print_json_date(out, s.positive > 0, s.oldest);
    std::fputs(", \"newest\": ", out);
    print_json_date(out, s.positive > 0, s.newest);
    std::fputs(", \"ages\": [", out);
    for (int b = 0; b < age_bucket_count; ++b) {
        if (b > 0)
            std::fputs(", ", out);
        if (b < age_bucket_count - 1)
            std::fprintf(out, "{\"up_to_days\": %" PRId64 ", ", age_bucket_days[b]);
        else
            std::fputs("{\"up_to_days\": null, ", out);
        std::fprintf(out, "\"records\": %" PRId64 "}", s.ages[b]);
    }
    std::fputc(']', out);
    if (run.given)
        std::fprintf(out,
                     ", \"days\": %" PRId32 ", \"cutoff\": %" PRId64 ", \"kept\": %" PRId64
                     ", \"removed\": %" PRId64,
                     run.days, run.cutoff, s.kept, s.removed);
    std::fputs("}\n", out);
}
