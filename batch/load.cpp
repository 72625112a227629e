// SPDX-License-Identifier: MIT
#include "batch/load.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "batch/jobs.h"
#include "crcfile/cutoff.h"
#include "platform/process.h"
#include "text/show.h"

namespace {

// Returns false in every case, so that a caller can set the status and the message and leave in
// one statement.
bool failing(batch_failure* failed, int status, std::string message)
{
    failed->status = status;
    failed->message = std::move(message);
    return false;
}

// One configuration named twice, however spelled, is read and locked once.
std::vector<std::string> distinct_configs(const std::vector<std::string>& configs)
{
    std::vector<std::string> distinct;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const std::string& config : configs) {
        os_file_info info;
        int error = 0;
        // A path that cannot be identified, or is absent, stays in the list: the reading that
        // follows then reports it, where dropping it here would hide the mistake.
        const bool known = os_identify(config.c_str(), &info, &error) && info.kind != os_kind::absent;
        const std::pair<std::uint64_t, std::uint64_t> id{info.device, info.inode};
        // The first spelling is kept, and the order of the rest does not change. `id` means
        // something only where `known` is true, so that is tested first.
        if (known && std::find(seen.begin(), seen.end(), id) != seen.end())
            continue;
        if (known)
            seen.push_back(id);
        distinct.push_back(config);
    }
    return distinct;
}

}  // namespace

// The order matters: the configurations are made distinct and read, the command line's directories
// are added, and only then are the days of all entries judged. On false, *o and *entries may
// already be changed in part.
bool load_batch(batch_options* o, std::vector<entry>* entries, batch_failure* failed)
{
    o->configs = distinct_configs(o->configs);
    if (o->default_configs) {
        // The service's, batch.conf and batch.d: the service reads both, and
        // fails where either is missing.
        for (const std::string& config : o->configs) {
            // Only a missing path is answered here, with a message that names the service. Where
            // the probe itself fails, read_configs probes again and reports the reason.
            os_file_info info;
            int error = 0;
            if (os_probe(config.c_str(), &info, &error) && info.kind == os_kind::absent)
                return failing(failed, batch_usage, config + ": no such file or directory, which the service reads");
        }
    }
    batch_settings settings;
    std::string problem;
    if (!o->configs.empty() && !read_configs(o->configs, entries, &settings, &problem))
        return failing(failed, batch_usage, problem);
    // A number given on the command line wins over the configuration's; 0 means that no jobs line
    // was read.
    if (!o->jobs_given && settings.jobs != 0)
        o->jobs = settings.jobs;
    // A directory already listed under the same spelling is not added again, and the entry there
    // keeps its own days. Entries added by this loop count too, so "/a /a" gives one entry.
    // Origins start at 2: the first directory is "argument 2".
    for (std::size_t i = 0; i < o->dirs.size(); ++i)
        if (std::none_of(entries->begin(), entries->end(), [&](const entry& e) { return e.path == o->dirs[i]; }))
            entries->push_back(entry{.days = o->days,
                                     .path = o->dirs[i],
                                     .tree = o->recursive,
                                     .origin = "argument " + std::to_string(i + 2),
                                     .days_argument = true});

    // The cutoff and the clock are judged once for every count of days,
    // before anything is touched, as norvex judges them.
    for (const entry& e : *entries) {
        // An exclusion carries no count of days; its 0 is not a count to judge.
        if (e.excluded)
            continue;
        std::int64_t now = 0;
        std::int64_t cutoff = 0;
        int error = 0;
        // Only the verdict matters here; the clock and the cutoff it hands back are not kept.
        const cutoff_verdict verdict = judge_cutoff(e.days, &now, &cutoff, &error);
        if (verdict == cutoff_verdict::too_large)
            // Said of the days where they were given.
            return failing(failed, batch_refused,
                           (e.days_argument ? std::string("DAYS") : e.origin + ": DAYS") + " " +
                               std::to_string(e.days) + " reaches back to 1970 or before; keep fewer days");
        if (verdict != cutoff_verdict::usable)
            return failing(failed, batch_refused, e.origin + ": " + cutoff_verdict_text(verdict));
    }
    return true;
}

// Opens every entry that would be packed, without starting a run, and stops at the first that is
// wrong. *line is set only when all are good.
bool check_batch(const batch_options& o, const std::vector<entry>& entries, std::string* line,
                 batch_failure* failed)
{
    for (const entry& e : entries) {
        if (e.excluded)
            continue;
        // Declared inside the loop, so that a link named for one entry cannot be taken for the
        // next one's.
        std::string link;
        os_walk_dir root;
        int error = 0;
        if (!os_open_entry(e.path.c_str(), &root, &link, &error))
            return failing(failed, batch_usage, e.origin + ": " + e.path + ": " + os_error_text(error));
        // Asked before the handle is: a path refused for its link would otherwise be told as no
        // directory, which hides the real reason.
        if (!link.empty())
            return failing(failed, batch_usage,
                           e.origin + ": " + e.path + " goes through " + escaped_name(link.c_str()) +
                               ", a link that another user may change");
        // "optional" forgives absence and nothing else: an optional path that leads to a plain
        // file still fails.
        if (root.handle == no_handle && !(e.optional && root.info.kind == os_kind::absent))
            return failing(failed, batch_usage,
                           e.origin + ": " + e.path + ": " +
                               (root.info.kind == os_kind::absent ? "no such directory" : "not a directory"));
    }
    // A tree counts as one entry, however many directories it holds. Of five entries with two
    // exclusions, the line says "3 entries, 2 exclusions".
    const auto excluded = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const entry& e) { return e.excluded; }));
    const std::size_t packing = entries.size() - excluded;
    *line = "norvex-batch: the configuration is good: " + std::to_string(packing) +
            (packing == 1 ? " entry, " : " entries, ") + std::to_string(excluded) +
            (excluded == 1 ? " exclusion, " : " exclusions, ") + std::to_string(o.jobs) +
            (o.jobs == 1 ? " job" : " jobs");
    return true;
}

bool lock_batch(const std::vector<std::string>& configs, std::vector<os_handle>* locks, batch_failure* failed)
{
    // There is one place for each configuration, in the same order, made before the first lock so
    // that the addresses passed below stay valid. On a failure the locks already taken stay in
    // *locks, and the places not reached hold no_handle.
    locks->assign(configs.size(), no_handle);
    for (std::size_t i = 0; i < configs.size(); ++i) {
        int error = 0;
        std::string holder;
        // Where locking is unsupported the batch goes on as if it held the lock. Another batch's
        // lock gives batch_busy, a status of its own, while the other two cases count as failures.
        switch (os_lock_path(configs[i].c_str(), &(*locks)[i], &holder, &error)) {
        case os_path_lock::held:
        case os_path_lock::unsupported:
            break;
        case os_path_lock::busy:
            return failing(failed, batch_busy, "another batch is running with " + configs[i] + "; this one did nothing");
        case os_path_lock::held_by_stranger:
            // Not a batch: a night that nobody may silence fails, and says who.
            return failing(failed, batch_failed,
                           "cannot lock " + configs[i] + ": a program of another user holds its lock" + holder +
                               "; this batch did nothing");
        case os_path_lock::failed:
            return failing(failed, batch_failed, "cannot lock " + configs[i] + ": " + os_error_text(error));
        }
    }
    return true;
}
