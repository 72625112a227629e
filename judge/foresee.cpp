// SPDX-License-Identifier: MIT
// The preview of a run: the run's checks in the run's order, with nothing
// changed.
#include "judge/judge.h"
#include "late/writers.h"

#include "crcfile/crc_file.h"
#include "platform/scoped.h"

namespace {

outcome foresee_backup(std::int64_t now, std::int32_t cutoff, const os_file_info& crc, std::string* owner,
                       int* error);
outcome foresee_writers(os_handle bak, const os_file_info& crc, bool owed, int* error);

}  // namespace

run_result foresee_run(const char* arg, std::int64_t* now, std::int32_t* cutoff)
{
    run_result r = judge_start(arg, now, cutoff);
    if (r.what != outcome::no_failure)
        return r;
    // No lock is taken: a preview must never keep a run out.
    r = judge_runner();
    if (r.what != outcome::no_failure)
        return r;
    int error = 0;
    os_file_info info;
    if (!os_identify(crc_file_name, &info, &error))
        return ended(outcome::cannot_check_crc_file, error);
    std::string backup_owner;
    const outcome settled = foresee_backup(*now, *cutoff, info, &backup_owner, &error);
    if (settled != outcome::no_failure) {
        r = ended(settled, error);
        r.named = settled == outcome::backup_not_owned ? backup_owner : holder_named(settled);
        return r;
    }
    open_file old;
    r = open_crc_file(&old.handle, &info);
    if (r.what != outcome::no_failure)
        return r;
    if (!os_may_remove(temp_file_name, &error))
        return ended(outcome::cannot_delete_old_temp, error);
    if (!os_may_change_here(&error))
        return ended(outcome::cannot_open_output_in_place, error);
    return ended(outcome::packed);
}

namespace {

// What the settling of CRC.BAK would end with: the same checks, without
// waiting for a writer, bringing anything in or removing anything; the
// removal says what it would say.
outcome foresee_backup(std::int64_t now, std::int32_t cutoff, const os_file_info& crc, std::string* owner,
                       int* error)
{
    open_file bak;
    os_file_info info;
    backup_found found = backup_found::absent;
    const outcome looked = find_backup(&bak.handle, &info, &found, owner, error);
    if (looked != outcome::no_failure)
        return looked;
    switch (found) {
    case backup_found::absent:
    case backup_found::waits:
        return outcome::no_failure;
    case backup_found::old_file: {
        bool owed = false;
        late_note note;
        std::int64_t from = 0;
        const outcome judged = judge_backup(bak.handle, &info, now, cutoff, &owed, &note, &from, error);
        if (judged != outcome::no_failure)
            return judged;
        const bool records_owed = owed && info.size - from >= static_cast<std::int64_t>(record_size);
        const outcome writers = foresee_writers(bak.handle, crc, records_owed, error);
        if (writers != outcome::no_failure)
            return writers;
        break;
    }
    case backup_found::second_name:
    case backup_found::not_a_file:
        break;
    }
    close_quietly(&bak.handle);
    return os_may_remove(backup_file_name, error) ? outcome::no_failure : outcome::cannot_delete_old_backup;
}

// Whether the writers would let the run settle CRC.BAK, as they stand
// now: the leases the run takes are tried and let go at once, and where
// they are refused, the others' open files are looked at as the run looks.
// Where records are owed, CRC.DAT must be free of writers too.
outcome foresee_writers(os_handle bak, const os_file_info& crc, bool owed, int* error)
{
    int ignored = 0;
    switch (os_wait_for_no_writers(bak, 0, &ignored)) {
    case os_wait_result::granted:
        os_release_lease(bak);
        break;
    case os_wait_result::timed_out:
        return outcome::old_file_written_when_settled;
    case os_wait_result::refused:
        switch (os_writers_elsewhere(bak)) {
        case os_writers::none:
            break;
        case os_writers::unknown:
            return outcome::old_file_writers_unknown;
        case os_writers::some:
            return outcome::old_file_written_when_settled;
        }
        break;
    case os_wait_result::unsupported:
    case os_wait_result::failed:
        break;  // the run waits on the file's growth, or fails on its own
    }
    if (!owed)
        return outcome::no_failure;
    switch (os_test_no_writers(crc_file_name, crc, 0, &ignored)) {
    case os_wait_result::granted:
    case os_wait_result::unsupported:
    case os_wait_result::failed:
        return outcome::no_failure;
    case os_wait_result::timed_out:
        return outcome::new_file_still_written;
    case os_wait_result::refused:
        break;
    }
    open_file dat;
    os_file_info info;
    if (!os_open_for_reading(crc_file_name, &dat.handle, &info, error))
        return outcome::cannot_open_input;
    return crc_file_writers(os_writers_elsewhere(dat.handle));
}

}  // namespace
