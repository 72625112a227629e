// SPDX-License-Identifier: MIT
#include "batch/jobs.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "batch/judge.h"
#include "batch/plan.h"
#include "batch/record.h"
#include "batch/report.h"
#include "crcfile/crc_file.h"
#include "inspector/program.h"
#include "outcome/outcome.h"
#include "packer/program.h"
#include "platform/os.h"
#include "platform/process.h"
#include "text/fail.h"
#include "text/show.h"

namespace {

int norvex_main(int argc, char** argv)
{
    return packer_main(argc, argv, norvex_title);
}

// A directory in progress: started, or judged without starting anything.
// A run's slot is free again once it ends; its line waits in memory until
// the lines before it are out.
struct slot {
    bool busy = false;
    bool done = false;
    os_child child;
    outcome_line line;
    std::size_t index = 0;
    target again;  // the directory, open, for a second try where another run packs it now
    bool retried = false;
};

// A directory that another run was packing when its turn came: tried once
// more at the end of the batch, where it stands in the order.
struct retry {
    std::size_t index = 0;
    target t;
    outcome_line line;  // the busy line, told where the retry never comes
};

// The line of a run that could not be started, named by the program's
// file where a file is started.
std::string start_failed(const char* name, const std::string& program, int error)
{
    return std::string("Error in starting ") + name + (os_starts_program_files ? " (" + program + ")" : std::string()) +
           " - " + os_error_text(error);
}

// Judges what can be judged without a run, or starts the run in the
// directory the walk opened; false when the slot is done already.
bool start(const batch_options& o, const std::string& program_dir, target t, bool out_of_time, slot* s)
{
    s->line = outcome_line{};
    s->line.dir = t.dir;
    s->line.days = t.days;
    auto done_with = [&](result_kind k, int status, std::string message) {
        s->line.kind = k;
        s->line.status = status;
        s->line.message = std::move(message);
        s->line.time = now_seconds();
        s->done = true;
        return false;
    };
    s->line.past_time_limit = out_of_time;
    if (out_of_time)
        return done_with(result_kind::failed, batch_failed,
                         "not packed - the batch's time limit of " + o.time_limit_text + " had passed");
    if (!t.walk_error.empty())
        return done_with(result_kind::failed, batch_failed, "Error in reading directory - " + t.walk_error);
    if (!t.untrusted_link.empty())
        return done_with(result_kind::failed, batch_failed,
                         "Error in entering directory - its path goes through " + escaped_name(t.untrusted_link.c_str()) +
                             ", a link that another user may change; not followed as root");
    if (t.moved)
        return done_with(result_kind::failed, batch_failed,
                         "Error in entering directory - its path leads to another directory than when the batch"
                         " began; not packed");
    if (!t.packed_as.empty()) {
        s->line.again = true;
        // Its line tells how that went: packed, or not.
        return done_with(result_kind::nothing_to_do, 0,
                         "the same directory as " + escaped_name(t.packed_as.c_str()) + "; done once, under that name");
    }
    if (t.opened.info.kind == os_kind::absent && t.optional)
        return done_with(result_kind::nothing_to_do, 0, "no such directory on this host; the entry is optional");
    if (t.opened.info.kind == os_kind::absent)
        return done_with(result_kind::failed, batch_failed, "Error in entering directory - no such directory");
    if (t.opened.handle == no_handle)
        return done_with(result_kind::failed, batch_failed, "Error in entering directory - not a directory");
    int error = 0;
    os_file_info crc;
    os_file_info bak;
    // A name inside cannot be looked at where the directory cannot be
    // searched: no run could start there.
    if (!os_probe_in(t.opened, crc_file_name, &crc, &error) || !os_probe_in(t.opened, backup_file_name, &bak, &error))
        return done_with(result_kind::failed, batch_failed,
                         std::string("Error in entering directory - ") + os_error_text(error));
    if (crc.kind == os_kind::absent && bak.kind != os_kind::absent)
        return done_with(result_of(outcome::backup_without_crc_file), batch_failed,
                         outcome_text(outcome::backup_without_crc_file));
    const std::string days = std::to_string(t.days);
    std::string program;
    os_program_main entry = nullptr;
    std::vector<const char*> argv;
    if (o.dry_run) {
        // What norvex would print there now, after the checks it makes.
        program = joined(program_dir, "norvex-info") + os_program_suffix;
        entry = info_main;
        argv = {"norvex-info", "--foresee", days.c_str(), nullptr};
    } else {
        program = joined(program_dir, "norvex") + os_program_suffix;
        entry = norvex_main;
        argv = {"norvex", days.c_str(), nullptr};
    }
    // The run checks that it started where it was meant to.
    os_set_environment(directory_id_variable, directory_id_text(t.opened.info.device, t.opened.info.inode).c_str());
    if (!os_spawn(program.c_str(), entry, argv.data(), t.opened, &s->child, &error)) {
        if (error == os_no_start_name)
            return done_with(result_kind::failed, batch_failed,
                             "Error in entering directory - no name of it that a program can start in leads there"
                             " (too long, a dot or a blank at its end, or a device name such as CON), and the volume"
                             " keeps no short name for it; not packed");
        return done_with(result_kind::failed, batch_failed, start_failed(argv[0], program, error));
    }
    s->busy = true;
    // The directory stays open with the run, for a second try where
    // another run turns out to be packing it.
    if (!s->retried && !o.dry_run) {
        s->again = std::move(t);
    }
    return true;
}

std::string read_all(os_handle h)
{
    std::string out;
    char buf[4096];
    int error = 0;
    for (;;) {
        const std::int64_t n = os_read_full(h, buf, sizeof buf, &error);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        if (n < static_cast<std::int64_t>(sizeof buf))
            break;
    }
    return out;
}

}  // namespace

int run_jobs(const batch_options& o, std::vector<entry> entries, const std::string& program_dir)
{
    batch_record record;
    record.began = now_seconds();
    record.keep_lines = !o.state.empty();
    const std::int64_t began_ms = os_monotonic_ms();
    plan walk(std::move(entries), o.one_file_system);
    std::vector<slot> slots(static_cast<std::size_t>(o.jobs));
    std::vector<os_child> running;
    std::size_t started = 0;
    std::size_t printed = 0;
    bool more = true;
    int interrupted_by = 0;
    int error = 0;
    std::map<std::size_t, outcome_line> finished;  // lines waiting for those before them
    std::vector<retry> retries;

    // Frees every slot whose directory is done, and prints, in order,
    // every finished directory the output has come to.
    auto flush_done = [&]() {
        for (slot& s : slots) {
            if (!s.done)
                continue;
            finished.emplace(s.index, std::move(s.line));
            s = slot{};
        }
        for (auto it = finished.find(printed); it != finished.end(); it = finished.find(printed)) {
            print_line(o, it->second);
            record_line(&record, it->second);
            finished.erase(it);
            ++printed;
        }
    };

    // A termination noted is passed on at once to the runs under way,
    // wherever in the loop it was noted: they end as a signal ends norvex,
    // with CRC.DAT whole.
    const auto interrupt = [&]() {
        if (interrupted_by != 0 || os_noted_signal() == 0)
            return;
        interrupted_by = os_noted_signal();
        for (const slot& s : slots)
            if (s.busy)
                os_pass_on(s.child, interrupted_by);
    };

    for (;;) {
        interrupt();
        // Start directories while a slot is free.
        while (more && interrupted_by == 0) {
            auto free_slot =
                std::find_if(slots.begin(), slots.end(), [](const slot& s) { return !s.busy && !s.done; });
            if (free_slot == slots.end())
                break;
            target t;
            bool second_try = false;
            std::size_t index = started;
            if (!walk.next(&t)) {
                // The walk is done: the directories that were busy get one
                // more try, each where it was in the order.
                if (retries.empty()) {
                    more = false;
                    break;
                }
                t = std::move(retries.front().t);
                index = retries.front().index;
                retries.erase(retries.begin());
                second_try = true;
            }
            {
                // No run starts once a termination is noted: one that
                // comes while a run starts is noted after it, and passed
                // on to it with the others.
                os_hold_termination();
                const bool noted = os_noted_signal() != 0;
                if (!noted) {
                    if (!second_try)
                        ++started;
                    free_slot->index = index;
                    free_slot->retried = second_try;
                    const bool out_of_time =
                        o.time_limit > 0 && os_monotonic_ms() - began_ms >= o.time_limit * 1000;
                    (void)start(o, program_dir, std::move(t), out_of_time, &*free_slot);
                }
                os_release_termination();
                if (noted)
                    break;
            }
            flush_done();
        }
        const bool any_busy = std::any_of(slots.begin(), slots.end(), [](const slot& s) { return s.busy; });
        if (!any_busy)
            break;
        // Wait for one run to end.
        std::vector<std::size_t> busy_index;
        running.clear();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].busy) {
                running.push_back(slots[i].child);
                busy_index.push_back(i);
            }
        }
        std::size_t which = 0;
        os_exit how;
        bool interrupted = false;
        // Once interrupted, the runs under way are waited for to their end.
        if (!os_wait_any(running.data(), running.size(), &which, &how,
                         interrupted_by == 0 ? &interrupted : nullptr, &error))
            fail(batch_failed, "cannot wait for a run: %s\n", os_error_text(error));
        if (interrupted) {
            interrupt();
            continue;
        }
        slot& s = slots[busy_index[which]];
        const std::string output = read_all(s.child.output);
        int ignored = 0;
        (void)os_close(s.child.output, &ignored);
        s.busy = false;
        s.line.time = now_seconds();
        if (how.start_error != 0) {
            s.line.kind = result_kind::failed;
            s.line.status = batch_failed;
            s.line.message = start_failed(o.dry_run ? "norvex-info" : "norvex", std::string(), how.start_error);
            s.done = true;
            flush_done();
            continue;
        }
        judge_norvex(output, how, &s.line);
        if (s.line.kind == result_kind::busy && !s.retried && s.again.opened.handle != no_handle) {
            retries.push_back(retry{s.index, std::move(s.again), s.line});
            s = slot{};
        } else {
            s.done = true;
        }
        flush_done();
    }
    // The busy directories never tried again (the batch was interrupted)
    // are told as they were found, and so is every directory after them.
    for (retry& r : retries)
        finished.emplace(r.index, std::move(r.line));
    retries.clear();
    flush_done();
    if (os_noted_signal() != 0 && interrupted_by == 0)
        interrupted_by = os_noted_signal();

    int status = batch_ok;
    for (int k = 0; k < result_kinds; ++k)
        if (is_failure(static_cast<result_kind>(k)) && record.sum.by_result[k] > 0)
            status = batch_failed;
    // Busy on two nights in a row fails the batch, and reaches a person.
    if (!o.dry_run && !o.state.empty()) {
        for (const std::string& dir : busy_again(o.state, record)) {
            std::fprintf(stderr, "%snorvex-batch: ", message_priority());
            print_name(stderr, dir.c_str());
            std::fputs(": busy on two nights in a row: a program that is no run of this night holds its lock\n",
                       stderr);
            status = batch_failed;
        }
    }
    // A preview leaves monitoring as it was. Monitoring records the status
    // the batch ends with: that of the signal, where one ended it.
    std::string problem;
    const auto ended_with = [&] { return interrupted_by != 0 ? os_status_of_signal(interrupted_by) : status; };
    if (!o.dry_run && !o.state.empty() && !write_state(o.state, record, ended_with(), interrupted_by != 0, &problem)) {
        std::fprintf(stderr, "%snorvex-batch: cannot write the state: %s\n", message_priority(), problem.c_str());
        status = batch_failed;
    }
    if (!o.dry_run && !o.metrics.empty() &&
        !write_metrics(o.metrics, record, ended_with(), interrupted_by != 0, &problem)) {
        std::fprintf(stderr, "%snorvex-batch: cannot write the metrics: %s\n", message_priority(), problem.c_str());
        status = batch_failed;
    }
    print_summary(o, record.sum, status, interrupted_by);
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        status = batch_failed;
    if (interrupted_by != 0)
        os_end_by_signal(interrupted_by);
    return status;
}
