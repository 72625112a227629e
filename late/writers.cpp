// SPDX-License-Identifier: MIT
#include "late/writers.h"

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

outcome wait_until_unwritten(os_handle file, int ms)
{
    return crc_file_writers(scan_until_unwritten(file, ms));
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
