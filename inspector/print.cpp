// SPDX-License-Identifier: MIT
#include "inspector/print.h"

#include <cinttypes>
#include <cstddef>

#include "text/show.h"

namespace {

// The largest age bucket fills this many columns, and the other bars are scaled against it.
constexpr int bar_width = 40;

// With no date known it prints a dash and leaves buf unread, because buf is filled only when known
// is true.
void print_date_or_dash(std::FILE* out, bool known, std::int32_t date)
{
    char buf[64];
    if (known)
        format_utc(date, buf);
    std::fputs(known ? buf : "-", out);
}

// The label order must match the order of s.ages and age_bucket_days, with the bucket that has no
// upper limit last. b is not checked, so it must lie from 0 to age_bucket_count - 1.
const char* bucket_label(int b)
{
    static const char* const labels[age_bucket_count] = {
        "up to 1 day", "up to 7 days", "up to 30 days", "up to 90 days",
        "up to 365 days", "up to 3650 days", "older"};
    return labels[b];
}

// An unknown date becomes a bare null, so a script can tell it from the quoted string that a known
// date gives.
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

void print_text(std::FILE* out, const char* file, const crc_summary& s, const run_preview& run)
{
    std::fputs("File:            ", out);
    print_name(out, file);
    std::fputc('\n', out);
    std::fprintf(out, "Size:            %" PRId64 " bytes\n", s.size);
    std::fputs("Header:          ", out);
    // A file shorter than the header has fewer bytes to show. Each absent byte is padded with
    // three blanks, the width of "%02x ", so that the column of characters starts at the same
    // place.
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
    // The oldest and newest dates mean something only when at least one record has a positive
    // date.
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
        // With buckets of 1 and 1000 records, 1 * 40 / 1000 is 0 in whole numbers, and this raises
        // it to 1.
        if (marks == 0 && s.ages[b] > 0)
            marks = 1;
        std::fprintf(out, "  %-16s", bucket_label(b));
        // Every bar is filled up with blanks to the full width, so the counts after it line up.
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
    // The call supplies the quotes around the name; the text before and after it has none.
    print_json_string(out, file);
    std::fprintf(out, ", \"size\": %" PRId64 ", \"header\": \"", s.size);
    // Unlike the text form, a short header is not padded: the hex string has two digits for each
    // byte present.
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
        // The last bucket has no upper limit, so it gets null and its entry in age_bucket_days is
        // not read.
        if (b < age_bucket_count - 1)
            std::fprintf(out, "{\"up_to_days\": %" PRId64 ", ", age_bucket_days[b]);
        else
            std::fputs("{\"up_to_days\": null, ", out);
        std::fprintf(out, "\"records\": %" PRId64 "}", s.ages[b]);
    }
    std::fputc(']', out);
    // Without --days these four keys are left out rather than set to null, so a script must test
    // for their presence.
    if (run.given)
        std::fprintf(out,
                     ", \"days\": %" PRId32 ", \"cutoff\": %" PRId64 ", \"kept\": %" PRId64
                     ", \"removed\": %" PRId64,
                     run.days, run.cutoff, s.kept, s.removed);
    std::fputs("}\n", out);
}
