// SPDX-License-Identifier: MIT
#include "late/writers.h"

#include "crcfile/crc_file.h"
#include "late/note.h"

namespace {

// How long the run waits, after the replace, for the writers that still
// hold the old file to let go, and for the others to stand between records
// of the new one while the late records go in.
constexpr int late_wait_ms = 10000;
constexpr int alone_wait_ms = 2000;
// Where the file system cannot tell whether a writer holds a file, a spell
// this long without growth stands in.
constexpr int quiet_ms = 100;
constexpr int quiet_step_ms = 10;
// How often the other processes' open files are looked at where leases are
// refused.
constexpr int scan_step_ms = 20;

// Looks at the others' open files, every scan_step_ms for up to `ms`,
// until none of them has `file` open for writing: none then; unknown where
// not every process can be looked at; some where one still has it.
os_writers scan_until_unwritten(os_handle file, int ms)
{
    const std::int64_t deadline = os_monotonic_ms() + ms;
    for (;;) {
        const os_writers seen = os_writers_elsewhere(file);
        if (seen != os_writers::some || os_monotonic_ms() >= deadline)
            return seen;
        os_sleep(scan_step_ms);
    }
}

// Waits, up to `ms`, until no other process is seen to have the open file
// open for writing: no_failure then; new_file_still_written where one still
// has it past the wait; new_file_writers_unknown where not every process can
// be looked at.
outcome wait_until_unwritten(os_handle file, int ms)
{
    return crc_file_writers(scan_until_unwritten(file, ms));
}

}  // namespace

outcome crc_file_writers(os_writers seen)
{
    switch (seen) {
    case os_writers::none:
        return outcome::no_failure;
    case os_writers::unknown:
        return outcome::new_file_writers_unknown;
    case os_writers::some:
        break;
    }
    return outcome::new_file_still_written;
}

os_wait_result wait_for_writers(os_handle old, bool* leased, int* error)
{
    *leased = false;
    const os_wait_result leased_wait = os_wait_for_no_writers(old, late_wait_ms, error);
    if (leased_wait == os_wait_result::granted || leased_wait == os_wait_result::timed_out ||
        leased_wait == os_wait_result::failed) {
        *leased = leased_wait == os_wait_result::granted;
        return leased_wait;
    }
    if (leased_wait == os_wait_result::refused) {
        // The file system has leases, but not for this process: the others'
        // open files tell instead, where all of them may be looked at.
        switch (scan_until_unwritten(old, late_wait_ms)) {
        case os_writers::none:
            return os_wait_result::granted;
        case os_writers::unknown:
            return os_wait_result::refused;
        case os_writers::some:
            break;
        }
        return os_wait_result::timed_out;
    }
    const std::int64_t deadline = os_monotonic_ms() + late_wait_ms;
    os_file_info info;
    if (!os_describe(old, &info, error))
        return os_wait_result::failed;
    std::int64_t size = info.size;
    std::int64_t quiet_since = os_monotonic_ms();
    while (os_monotonic_ms() < deadline) {
        os_sleep(quiet_step_ms);
        if (!os_describe(old, &info, error))
            return os_wait_result::failed;
        if (info.size != size)
            quiet_since = os_monotonic_ms();
        size = info.size;
        if (os_monotonic_ms() - quiet_since >= quiet_ms)
            return os_wait_result::granted;
    }
    return os_wait_result::timed_out;
}

outcome crc_file_appending::open(int* error)
{
    if (!os_open_for_appending(crc_file_name, &file.handle, error) || !os_describe(file.handle, &crc, error))
        return outcome::cannot_append_late_records;
    switch (os_wait_until_alone(file.handle, alone_wait_ms, error)) {
    case os_wait_result::granted:
        leased = true;
        break;
    case os_wait_result::failed:
        return outcome::cannot_append_late_records;
    case os_wait_result::timed_out:
    case os_wait_result::refused:
        // Held open by another, a reader perhaps, or no write lease for
        // this runner: each write waits until nobody writes the file.
        tested = true;
        break;
    case os_wait_result::unsupported:
        // The file system keeps no leases; a writer that can be seen is
        // waited for, and nothing else can be told.
        if (wait_until_unwritten(file.handle, alone_wait_ms) == outcome::new_file_still_written)
            return outcome::new_file_still_written;
        break;
    }
    os_file_info info;
    const outcome ready = ready_to_write(&info, error);
    if (ready != outcome::no_failure)
        return ready;
    if (!reach_boundary(&info, error))
        return info.size < 0 ? outcome::cannot_append_late_records : outcome::new_file_mid_record;
    size = info.size;
    return outcome::no_failure;
}

outcome crc_file_appending::ready_to_write(os_file_info* info, int* error)
{
    if (tested) {
        // This run's own descriptor would count as a writer.
        close_quietly(&file.handle);
        switch (os_test_no_writers(crc_file_name, crc, alone_wait_ms, error)) {
        case os_wait_result::granted:
            break;
        case os_wait_result::timed_out:
            return outcome::new_file_still_written;
        case os_wait_result::refused:
        case os_wait_result::unsupported:
            // No lease of any kind for this runner: the others' open
            // files are all that tell, from now on.
            tested = false;
            break;
        case os_wait_result::failed:
            return outcome::cannot_append_late_records;
        }
        os_file_info reopened;
        if (!os_open_for_appending(crc_file_name, &file.handle, error) ||
            !os_describe(file.handle, &reopened, error))
            return outcome::cannot_append_late_records;
        if (reopened.device != crc.device || reopened.inode != crc.inode) {
            *error = 0;
            return outcome::cannot_append_late_records;  // another file took the name
        }
        if (!tested) {
            const outcome seen = wait_until_unwritten(file.handle, alone_wait_ms);
            if (seen != outcome::no_failure)
                return seen;
        }
    }
    return os_describe(file.handle, info, error) ? outcome::no_failure : outcome::cannot_append_late_records;
}

bool crc_file_appending::reach_boundary(os_file_info* info, int* error)
{
    const std::int64_t deadline = os_monotonic_ms() + alone_wait_ms;
    while (!on_record_grid(info->size)) {
        if (leased || os_monotonic_ms() >= deadline)
            return false;
        os_sleep(quiet_step_ms);
        if (!os_describe(file.handle, info, error)) {
            info->size = -1;
            return false;
        }
    }
    return true;
}

bool crc_file_appending::finish(int* error)
{
    bool ok = os_sync(file.handle, error);
    if (leased)
        os_release_lease(file.handle);
    leased = false;
    int close_error = 0;
    if (!os_close(file.handle, &close_error) && ok) {
        *error = close_error;
        ok = false;
    }
    file.handle = no_handle;
    return ok;
}
