// SPDX-License-Identifier: MIT
// Entry point of norvex-batch: packs the CRC files of many directories,
// each by a run of norvex in that directory, and says in one line per
// directory and one summary line what became of them. A failure anywhere
// ends the batch with status 3 and a line on standard error, so that cron
// mails it and systemd marks the service failed.
#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "batch/config.h"
#include "batch/jobs.h"
#include "batch/options.h"
#include "crcfile/cutoff.h"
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

    // One configuration named twice, however spelled, is read and locked
    // once.
    {
        std::vector<std::string> distinct;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
        for (const std::string& config : o.configs) {
            os_file_info info;
            int error = 0;
            const bool known = os_identify(config.c_str(), &info, &error) && info.kind != os_kind::absent;
            const std::pair<std::uint64_t, std::uint64_t> id{info.device, info.inode};
            if (known && std::find(seen.begin(), seen.end(), id) != seen.end())
                continue;
            if (known)
                seen.push_back(id);
            distinct.push_back(config);
        }
        o.configs = distinct;
    }
    std::vector<entry> entries;
    batch_settings settings;
    if (o.default_configs) {
        // The service's, batch.conf and batch.d: the service reads both, and
        // fails where either is missing.
        for (const std::string& config : o.configs) {
            os_file_info info;
            int error = 0;
            if (os_probe(config.c_str(), &info, &error) && info.kind == os_kind::absent)
                fail(batch_usage, "%s: no such file or directory, which the service reads\n", config.c_str());
        }
    }
    if (!o.configs.empty() && !read_configs(o.configs, &entries, &settings, &problem))
        fail(batch_usage, "%s\n", problem.c_str());
    if (!o.jobs_given && settings.jobs != 0)
        o.jobs = settings.jobs;
    for (std::size_t i = 0; i < o.dirs.size(); ++i)
        if (std::none_of(entries.begin(), entries.end(), [&](const entry& e) { return e.path == o.dirs[i]; }))
            entries.push_back(entry{o.days, o.dirs[i], o.recursive, "argument " + std::to_string(i + 2)});

    // The cutoff and the clock are judged once for every count of days,
    // before anything is touched, as norvex judges them.
    for (const entry& e : entries) {
        if (e.excluded)
            continue;
        std::int64_t now = 0;
        std::int64_t cutoff = 0;
        int error = 0;
        const cutoff_verdict verdict = judge_cutoff(e.days, &now, &cutoff, &error);
        if (verdict != cutoff_verdict::usable)
            fail(batch_refused, "%s: %s\n", e.origin.c_str(), cutoff_verdict_text(verdict));
    }

    if (o.check) {
        // What a batch would refuse to follow as root, and entries that it
        // would fail on: one not optional that is no directory here.
        for (const entry& e : entries) {
            if (e.excluded)
                continue;
            std::string link;
            if (!os_links_trusted(e.path.c_str(), &link))
                fail(batch_usage, "%s: %s goes through %s, a link that another user may change\n", e.origin.c_str(),
                     e.path.c_str(), link.c_str());
            os_walk_dir root;
            int error = 0;
            const bool opened = os_open_walk_root(e.path.c_str(), &root, &error);
            const bool directory = opened && root.handle != no_handle;
            if (!opened)
                fail(batch_usage, "%s: %s: %s\n", e.origin.c_str(), e.path.c_str(), os_error_text(error));
            if (!directory && !(e.optional && root.info.kind == os_kind::absent))
                fail(batch_usage, "%s: %s: %s\n", e.origin.c_str(), e.path.c_str(),
                     root.info.kind == os_kind::absent ? "no such directory" : "not a directory");
        }
        std::size_t excluded = 0;
        for (const entry& e : entries)
            excluded += e.excluded ? 1 : 0;
        const std::size_t packing = entries.size() - excluded;
        std::printf("norvex-batch: the configuration is good: %zu %s, %zu %s, %d %s\n", packing,
                    packing == 1 ? "entry" : "entries", excluded, excluded == 1 ? "exclusion" : "exclusions", o.jobs,
                    o.jobs == 1 ? "job" : "jobs");
        return finished(std::fflush(stdout) == 0 ? batch_ok : batch_failed);
    }

    // One batch at a time per configuration: a second one says so and
    // does nothing, rather than fail in every directory the first one packs.
    std::vector<os_handle> locks(o.configs.size(), no_handle);
    for (std::size_t i = 0; i < o.configs.size(); ++i) {
        int error = 0;
        switch (os_lock_path(o.configs[i].c_str(), &locks[i], &error)) {
        case os_path_lock::held:
        case os_path_lock::unsupported:
            break;
        case os_path_lock::busy:
            fail(batch_busy, "another batch is running with %s; this one did nothing\n", o.configs[i].c_str());
        case os_path_lock::failed:
            fail(batch_failed, "cannot lock %s: %s\n", o.configs[i].c_str(), os_error_text(error));
        }
    }

    std::string program_dir;
    int error = 0;
    if (!os_program_directory(&program_dir, &error))
        fail(batch_failed, "cannot find its own directory: %s\n", os_error_text(error));
    return run_jobs(o, std::move(entries), program_dir);
}
