// SPDX-License-Identifier: MIT
// Entry point of norvex-batch: packs the CRC files of many directories,
// each by a run of norvex in that directory, and says in one line per
// directory and one summary line what became of them. A failure anywhere
// ends the batch with status 3 and a line on standard error, so that cron
// mails it and systemd marks the service failed.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "batch/config.h"
#include "batch/jobs.h"
#include "batch/load.h"
#include "batch/options.h"
#include "norvex_version.h"
#include "platform/os.h"
#include "platform/process.h"
#include "text/fail.h"

namespace {

// A status of main's own, unless a termination came meanwhile: then the
// batch ends as that termination ends it, not as if it had finished.
int finished(int status)
{
    if (os_noted_signal() != 0)
        os_end_by_signal(os_noted_signal());
    return status;
}

}  // namespace

int main(int argc, char** argv)
{
    // Terminations are noted before anything else: on Windows a logoff,
    // which the batch outlives, would otherwise end it by the default
    // handler while it reads its configuration, with status 0.
    os_note_termination();
    argv = os_arguments(&argc, argv);
    set_program_name("norvex-batch");
    if (os_stderr_is_journal())
        set_message_priority("<3>");
    batch_options o;
    std::string problem;
    std::string argument;
    switch (parse_options(argc, argv, &o, &problem, &argument)) {
    case parse_verdict::help:
        std::fputs(usage_text().c_str(), stdout);
        return finished(std::fflush(stdout) == 0 ? batch_ok : batch_failed);
    case parse_verdict::version:
        std::printf("norvex-batch %s\n", norvex_version);
        return finished(std::fflush(stdout) == 0 ? batch_ok : batch_failed);
    case parse_verdict::wrong:
        usage_error(batch_usage, problem.c_str(), argument.empty() ? nullptr : argument.c_str());
    case parse_verdict::run:
        break;
    }

    std::vector<entry> entries;
    batch_failure failed;
    if (!load_batch(&o, &entries, &failed))
        fail(failed.status, "%s\n", failed.message.c_str());
    if (o.check) {
        std::string line;
        if (!check_batch(o, entries, &line, &failed))
            fail(failed.status, "%s\n", failed.message.c_str());
        std::printf("%s\n", line.c_str());
        return finished(std::fflush(stdout) == 0 ? batch_ok : batch_failed);
    }
    std::vector<os_handle> locks;
    if (!lock_batch(o.configs, &locks, &failed))
        fail(failed.status, "%s\n", failed.message.c_str());

    // Where the programs are started from their files, they are beside
    // this one.
    std::string program_dir;
    int error = 0;
    if (os_starts_program_files && !os_program_directory(&program_dir, &error))
        fail(batch_failed, "cannot find its own directory: %s\n", os_error_text(error));
    return run_jobs(o, std::move(entries), program_dir);
}
