// SPDX-License-Identifier: MIT
// The program norvex-info: looks inside a CRC file and shows what a run of
// norvex would remove, without changing a byte. Unlike norvex it has a
// conventional command line: options, messages on standard error, and
// exit statuses of its own.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crcfile/crc_file.h"
#include "crcfile/cutoff.h"
#include "crcfile/days.h"
#include "inspector/inspect.h"
#include "inspector/print.h"
#include "inspector/program.h"
#include "judge/judge.h"
#include "norvex_version.h"
#include "outcome/outcome.h"
#include "platform/os.h"
#include "text/fail.h"

namespace {

enum info_status : int {
    info_ok = 0,
    info_usage = 1,
    info_cannot_judge = 2,
    info_cannot_read = 3,
};

constexpr const char usage[] =
    "Usage: norvex-info [--days N] [--json] [FILE]\n"
    "  or:  norvex-info --foresee DAYS\n"
    "Shows what the CRC file FILE (default: CRC.DAT) holds and, with --days,\n"
    "how many records `norvex N` would keep and remove now. Changes nothing.\n"
    "\n"
    "      --days N   preview a run of norvex N (N a whole number, 1 to 2147483647)\n"
    "      --json     print one JSON object instead of text\n"
    "      --foresee DAYS\n"
    "                 print what `norvex DAYS` would print in this directory now,\n"
    "                 after the checks it makes, and end with its exit status;\n"
    "                 takes no lock and waits for no writer\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Exit status: 0 shown; 1 a wrong command line; 2 the clock or the count of\n"
    "days refused; 3 FILE cannot be read or is not a regular file. With\n"
    "--foresee, the status norvex would end with.\n";

struct options {
    const char* file = crc_file_name;
    bool json = false;
    run_preview run;
    const char* foresee = nullptr;  // the argument of a run to foresee
};

[[noreturn]] void wrong_usage(const char* what, const char* arg)
{
    usage_error(info_usage, what, arg);
}

// Returns -1 when the options are good, else the status to end with.
int parse_options(int argc, char** argv, options* o)
{
    bool have_file = false;
    bool only_files = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!only_files && std::strcmp(arg, "--") == 0) {
            only_files = true;
        } else if (!only_files && (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0 ||
                                   (os_help_switch != nullptr && std::strcmp(arg, os_help_switch) == 0))) {
            std::fputs(usage, stdout);
            return std::fflush(stdout) == 0 ? info_ok : info_cannot_read;
        } else if (!only_files && std::strcmp(arg, "--version") == 0) {
            std::printf("norvex-info %s\n", norvex_version);
            return std::fflush(stdout) == 0 ? info_ok : info_cannot_read;
        } else if (!only_files && std::strcmp(arg, "--json") == 0) {
            o->json = true;
        } else if (!only_files && (std::strcmp(arg, "--days") == 0 || std::strncmp(arg, "--days=", 7) == 0)) {
            const char* value = arg[6] == '=' ? arg + 7 : (i + 1 < argc ? argv[++i] : nullptr);
            if (value == nullptr)
                wrong_usage("--days needs a number of days", nullptr);
            if (!parse_day_count(value, &o->run.days))
                wrong_usage("--days takes a whole number from 1 to 2147483647", value);
            o->run.given = true;
        } else if (!only_files && std::strcmp(arg, "--foresee") == 0) {
            if (i + 1 >= argc)
                wrong_usage("--foresee needs the argument of a run", nullptr);
            o->foresee = argv[++i];  // taken as norvex takes it, whatever it is
        } else if (!only_files && arg[0] == '-' && arg[1] != '\0') {
            wrong_usage("unknown option", arg);
        } else if (have_file) {
            wrong_usage("only one file can be looked at", arg);
        } else {
            o->file = arg;
            have_file = true;
        }
    }
    if (o->foresee != nullptr && (have_file || o->json || o->run.given))
        wrong_usage("--foresee takes no other option and no file", nullptr);
    return -1;
}

// What a run of norvex with `arg` would print here now, and its status.
int foresee(const char* arg)
{
    std::int64_t now = 0;
    std::int32_t cutoff = 0;
    run_result r = foresee_run(arg, &now, &cutoff);
    if (r.what == outcome::packed) {
        // Counted as the run counts: what CRC.DAT holds, and what a noted
        // CRC.BAK brings in first.
        int error = 0;
        os_handle in = no_handle;
        os_file_info info;
        crc_summary summary;
        if (!os_open_to_inspect(crc_file_name, &in, &info, &error) || in == no_handle) {
            r.what = outcome::cannot_open_input;
            r.error = error;
        } else {
            const bool read = inspect_records(in, now, cutoff, &summary, &error);
            if (read) {
                add_late_records(crc_file_name, in, info, now, cutoff, &summary);
                r.kept = summary.kept;
                r.removed = summary.removed;
                // The new file needs room for the header and the kept
                // records; a file system with less fails the run's write.
                std::int64_t bytes = 0;
                std::int64_t files = 0;
                int no_space = 0;
                const auto needed = static_cast<std::int64_t>(header_size) +
                                    static_cast<std::int64_t>(record_size) * summary.kept;
                // A leftover CRC.TMP, and a CRC.BAK that the run settles,
                // give their room back before the new file is written.
                std::int64_t freed = 0;
                std::int64_t freed_files = 0;
                room_of_leftovers(&freed, &freed_files);
                if (os_room_here(&bytes, &files, &no_space, &error) && bytes + freed < needed) {
                    r.what = outcome::write_failed;
                    r.error = no_space;
                }
            } else {
                r.what = outcome::read_failed;
                r.error = error;
            }
            int ignored = 0;
            (void)os_close(in, &ignored);  // only read: nothing to lose
        }
    }
    print_banner(stdout, norvex_title);
    const int status = report(stdout, r);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        return status_file_error;
    return status;
}

const char* kind_name(os_kind kind)
{
    switch (kind) {
    case os_kind::directory:
        return "a directory";
    case os_kind::fifo:
        return "a FIFO";
    case os_kind::device:
        return "a device";
    case os_kind::socket:
        return "a socket";
    case os_kind::symbolic_link:
    case os_kind::absent:
    case os_kind::regular:
    case os_kind::other:
        break;
    }
    return "not a regular file";
}

}  // namespace

int info_main(int argc, char** argv)
{
    // A scheduled dry run of the batch starts norvex-info in every
    // directory: a logoff must not end it as if it had nothing to say.
    os_outlive_logoff();
    argv = os_arguments(&argc, argv);
    set_program_name("norvex-info");
    options o;
    const int parsed = parse_options(argc, argv, &o);
    if (parsed >= 0)
        return parsed;
    if (o.foresee != nullptr)
        return foresee(o.foresee);

    // The clock and the cutoff are judged as norvex judges them; without
    // --days only the clock is needed, to tell past dates from future ones.
    int error = 0;
    std::int64_t now = 0;
    std::int32_t cutoff = 1;
    if (o.run.given) {
        const cutoff_verdict judged = judge_cutoff(o.run.days, &now, &o.run.cutoff, &error);
        if (judged != cutoff_verdict::usable)
            fail(info_cannot_judge, "%s%s%s\n", cutoff_verdict_text(judged), error != 0 ? " - " : "",
                 error != 0 ? os_error_text(error) : "");
        cutoff = static_cast<std::int32_t>(o.run.cutoff);
    } else if (os_now(&now, &error) == os_clock_result::unreadable) {
        fail(info_cannot_judge, "%s - %s\n", clock_unreadable_text, os_error_text(error));
    }

    os_handle in = no_handle;
    os_file_info info;
    if (!os_open_to_inspect(o.file, &in, &info, &error))
        fail_on(info_cannot_read, o.file, "%s\n", os_error_text(error));
    if (in == no_handle)
        fail_on(info_cannot_read, o.file, "%s, not a regular file\n", kind_name(info.kind));
    crc_summary summary;
    const bool read = inspect_records(in, now, cutoff, &summary, &error);
    if (read && o.run.given)
        add_late_records(o.file, in, info, now, cutoff, &summary);
    int ignored = 0;
    (void)os_close(in, &ignored);  // only read: nothing to lose
    if (!read)
        fail_on(info_cannot_read, o.file, "cannot read: %s\n", os_error_text(error));
    if (o.json)
        print_json(stdout, o.file, summary, o.run);
    else
        print_text(stdout, o.file, summary, o.run);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        fail(info_cannot_read, "cannot write the report\n");
    return info_ok;
}
