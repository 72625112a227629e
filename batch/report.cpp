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

void count(totals* t, const outcome_line& l)
{
    if (l.again)
        return;  // one directory however often it is reached
    ++t->directories;
    switch (l.kind) {
    case result_kind::packed:
        ++t->packed;
        break;
    case result_kind::nothing_to_do:
        ++t->nothing;
        break;
    case result_kind::failed:
    case result_kind::refused:
        ++t->failed;
        break;
    case result_kind::needs_person:
        ++t->needs_person;
        break;
    case result_kind::busy:
        ++t->busy;
        break;
    }
    t->kept += l.kept;
    t->removed += l.removed;
}

}  // namespace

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

void print_line(const batch_options& o, const outcome_line& l, totals* sum)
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
    count(sum, l);
}

void print_summary(const batch_options& o, const totals& sum, int status, int interrupted_by)
{
    if (o.json) {
        std::printf("{\"summary\": {\"directories\": %" PRId64 ", \"packed\": %" PRId64
                    ", \"nothing_to_do\": %" PRId64 ", \"failed\": %" PRId64 ", \"needs_person\": %" PRId64
                    ", \"busy\": %" PRId64 ", \"kept\": %" PRId64 ", \"removed\": %" PRId64
                    ", \"interrupted\": %s, \"status\": %d%s}}\n",
                    sum.directories, sum.packed, sum.nothing, sum.failed, sum.needs_person, sum.busy, sum.kept,
                    sum.removed,
                    interrupted_by != 0 ? "true" : "false", interrupted_by != 0 ? os_status_of_signal(interrupted_by) : status,
                    o.dry_run ? ", \"dry_run\": true" : "");
    } else {
        // Directories that other runs were packing are named where there
        // were any.
        const std::string busy = sum.busy > 0 ? ", " + std::to_string(sum.busy) + " busy" : "";
        std::printf("%s summary: %s%" PRId64 " %s, %" PRId64 " %s, %" PRId64 " nothing to do, %" PRId64
                    " failed, %" PRId64 " needing a person%s; records kept %" PRId64 ", removed %" PRId64 "%s\n",
                    utc(now_seconds()).c_str(), o.dry_run ? dry_run_mark : "", sum.directories,
                    sum.directories == 1 ? "directory" : "directories",
                    sum.packed, o.dry_run ? "would pack" : "packed",
                    sum.nothing, sum.failed, sum.needs_person, busy.c_str(), sum.kept, sum.removed,
                    interrupted_by != 0 ? "; interrupted" : "");
    }
}
