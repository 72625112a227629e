// SPDX-License-Identifier: MIT
#include "batch/report.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform/os.h"
#include "platform/process.h"
#include "text/fail.h"
#include "text/show.h"

namespace {

// What opens the message of each line of a dry run.
constexpr char dry_run_mark[] = "(dry run) ";

}  // namespace

void tally(totals* t, const outcome_line& l)
{
    if (l.again)
        return;  // one directory however often it is reached
    ++t->by_result[static_cast<int>(l.kind)];
    if (l.past_time_limit)
        ++t->past_time_limit;
    t->kept += l.kept;
    t->removed += l.removed;
}

std::int64_t count_of(const totals& t, result_kind k)
{
    return t.by_result[static_cast<int>(k)];
}

std::int64_t directories(const totals& t)
{
    std::int64_t all = 0;
    for (const std::int64_t n : t.by_result)
        all += n;
    return all;
}

std::string utc(std::int64_t seconds)
{
    char buf[64];
    format_utc(seconds, buf);
    return buf;
}

std::int64_t now_seconds()
{
    std::int64_t now = 0;
    int error = 0;
    (void)os_now(&now, &error);
    return now;
}

void print_line(const batch_options& o, const outcome_line& l)
{
    if (o.json) {
        std::fputs("{\"time\": ", stdout);
        print_json_string(stdout, utc(l.time).c_str());
        std::fputs(", \"dir\": ", stdout);
        print_json_string(stdout, l.dir.c_str());
        // A name that is not UTF-8 shows U+FFFD for its other bytes: its
        // bytes follow, so that two such names stay apart.
        if (!is_utf8(l.dir.c_str()))
            std::printf(", \"dir_bytes\": \"%s\"", hex_text(l.dir).c_str());
        // A preview says "would pack", as its text line does, not "packed".
        std::printf(", \"days\": %" PRId32 ", \"status\": %d, \"result\": \"%s\", ", l.days, l.status,
                    o.dry_run && l.kind == result_kind::packed ? "would_pack" : result_name(l.kind));
        if (l.counted)
            std::printf("\"kept\": %" PRId64 ", \"removed\": %" PRId64, l.kept, l.removed);
        else
            std::fputs("\"kept\": null, \"removed\": null", stdout);
        std::fputs(", \"message\": ", stdout);
        print_json_string(stdout, l.message.c_str());
        // A preview says so, for whatever reads the lines.
        std::fputs(o.dry_run ? ", \"dry_run\": true}\n" : "}\n", stdout);
    } else {
        std::printf("%s ", utc(l.time).c_str());
        print_name(stdout, l.dir.c_str());
        std::printf(" %s%s\n", o.dry_run ? dry_run_mark : "",
                    l.message.empty() ? "nothing to do" : os_console_text(stdout, l.message.c_str()).c_str());
    }
    // Each line as soon as its directory is done: the journal stamps it
    // then, and a batch that is killed loses no finished line.
    (void)std::fflush(stdout);
    if (is_failure(l.kind)) {
        // In the journal, at the priority of an error.
        std::fprintf(stderr, "%snorvex-batch: ", message_priority());
        print_name(stderr, l.dir.c_str());
        std::fprintf(stderr, ": %s%s\n", o.dry_run ? dry_run_mark : "", os_console_text(stderr, l.message.c_str()).c_str());
    }
}

void print_summary(const batch_options& o, const totals& sum, int status, int interrupted_by)
{
    const std::int64_t all = directories(sum);
    const std::int64_t packed = count_of(sum, result_kind::packed);
    const std::int64_t nothing = count_of(sum, result_kind::nothing_to_do);
    // A refusal counts as failed: the directory was not packed.
    const std::int64_t failed = count_of(sum, result_kind::failed) + count_of(sum, result_kind::refused);
    const std::int64_t needs_person = count_of(sum, result_kind::needs_person);
    const std::int64_t busy_count = count_of(sum, result_kind::busy);
    if (o.json) {
        std::printf("{\"summary\": {\"directories\": %" PRId64 ", \"packed\": %" PRId64
                    ", \"nothing_to_do\": %" PRId64 ", \"failed\": %" PRId64 ", \"needs_person\": %" PRId64
                    ", \"busy\": %" PRId64 ", \"kept\": %" PRId64 ", \"removed\": %" PRId64
                    ", \"interrupted\": %s, \"status\": %d%s}}\n",
                    all, packed, nothing, failed, needs_person, busy_count, sum.kept, sum.removed,
                    interrupted_by != 0 ? "true" : "false", interrupted_by != 0 ? os_status_of_signal(interrupted_by) : status,
                    o.dry_run ? ", \"dry_run\": true" : "");
    } else {
        // Directories that other runs were packing are named where there
        // were any.
        const std::string busy = busy_count > 0 ? ", " + std::to_string(busy_count) + " busy" : "";
        std::printf("%s summary: %s%" PRId64 " %s, %" PRId64 " %s, %" PRId64 " nothing to do, %" PRId64
                    " failed, %" PRId64 " needing a person%s; records kept %" PRId64 ", removed %" PRId64 "%s\n",
                    utc(now_seconds()).c_str(), o.dry_run ? dry_run_mark : "", all,
                    all == 1 ? "directory" : "directories", packed, o.dry_run ? "would pack" : "packed",
                    nothing, failed, needs_person, busy.c_str(), sum.kept, sum.removed,
                    interrupted_by != 0 ? "; interrupted" : "");
    }
}
