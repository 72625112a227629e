// SPDX-License-Identifier: MIT
// The preview of a run: the run's checks in the run's order, with nothing
// changed.
#include "judge/judge.h"

#include "crcfile/crc_file.h"
#include "platform/scoped.h"

namespace {

outcome foresee_backup(std::int64_t now, std::int32_t cutoff, std::string* owner, int* error);

}  // namespace

run_result foresee_run(const char* arg, std::int64_t* now, std::int32_t* cutoff)
{
    run_result r = judge_start(arg, now, cutoff);
    if (r.what != outcome::no_failure)
        return r;
    // No lock is taken: a preview must never keep a run out.
    int error = 0;
    std::string backup_owner;
    const outcome settled = foresee_backup(*now, *cutoff, &backup_owner, &error);
    if (settled != outcome::no_failure) {
        r = ended(settled, error);
        r.named = backup_owner;
        return r;
    }
    open_file old;
    os_file_info info;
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
outcome foresee_backup(std::int64_t now, std::int32_t cutoff, std::string* owner, int* error)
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
        break;
    }
    case backup_found::second_name:
    case backup_found::not_a_file:
        break;
    }
    close_quietly(&bak.handle);
    return os_may_remove(backup_file_name, error) ? outcome::no_failure : outcome::cannot_delete_old_backup;
}

}  // namespace
