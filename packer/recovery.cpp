// SPDX-License-Identifier: MIT
#include "packer/recovery.h"

#include "crcfile/crc_file.h"
#include "judge/judge.h"
#include "late/writers.h"
#include "late/append.h"
#include "platform/scoped.h"

namespace {

// CRC.BAK open, with a lease that keeps writers out while it is settled.
class open_backup {
public:
    open_backup() = default;
    ~open_backup() { let_go(); }
    open_backup(const open_backup&) = delete;
    open_backup& operator=(const open_backup&) = delete;

    void let_go()
    {
        if (leased)
            os_release_lease(file.handle);
        leased = false;
        close_quietly(&file.handle);
    }

    open_file file;
    bool leased = false;
};

outcome bring_in(os_handle bak, const late_note& note, std::int64_t from, const os_file_info& bak_info,
                 std::int64_t* removed, int* error);

}  // namespace

outcome settle_backup(std::int64_t now, std::int32_t cutoff, std::string* owner, std::int64_t* removed,
                      int* error)
{
    *removed = 0;
    open_backup bak;
    os_file_info info;
    backup_found found = backup_found::absent;
    const outcome looked = find_backup(&bak.file.handle, &info, &found, owner, error);
    if (looked != outcome::no_failure)
        return looked;
    kept_note left;  // the note CRC.BAK carries
    switch (found) {
    case backup_found::absent: {
        // A note can outlive its name where it is a file of its own, and
        // an anchor without its CRC.BAK (an earlier version's run, or a
        // power cut that kept one step and lost the other) vouches for
        // nothing, and must not for a file linked in there later.
        kept_note stray = found_note(late_note{});
        clear_spent_note(&stray, no_handle);
        return outcome::no_failure;
    }
    case backup_found::waits:
        return outcome::no_failure;
    case backup_found::not_a_file:
        break;
    case backup_found::old_file: {
        // Nobody may still write what is about to be read or removed.
        switch (wait_for_writers(bak.file.handle, &bak.leased, error)) {
        case os_wait_result::granted:
        case os_wait_result::unsupported:
            break;
        case os_wait_result::timed_out:
            return outcome::old_file_written_when_settled;
        case os_wait_result::refused:
            return outcome::old_file_writers_unknown;
        case os_wait_result::failed:
            return outcome::backup_unreadable;
        }
        bool owed = false;
        std::int64_t from = 0;
        const outcome judged = judge_backup(bak.file.handle, &info, now, cutoff, &owed, &left.note, &from, error);
        if (judged != outcome::no_failure)
            return judged;
        left = found_note(left.note);
        if (owed) {
            const outcome in = bring_in(bak.file.handle, left.note, from, info, removed, error);
            if (in != outcome::no_failure)
                return in;
        }
        [[fallthrough]];
    }
    case backup_found::second_name:
        // Brought in, accounted for, or a second name with a note left by a
        // run that ended before the replace: no later run may act on it.
        // The anchor on CRC.DAT goes too, before the name is free; a run
        // that ended before the replace left none.
        if (found == backup_found::old_file)
            clear_spent_note(&left, bak.file.handle);
        else
            drop_note(&left, bak.file.handle);
        bak.let_go();
        break;
    }
    // The removal needs no sync: a backup that a power cut brings back is
    // settled again by the next run, and its note shows what is in.
    if (!os_remove(backup_file_name, error))
        return outcome::cannot_delete_old_backup;
    return outcome::no_failure;
}

namespace {

// The late records of CRC.BAK from `from` on, which CRC.DAT lacks, go in.
outcome bring_in(os_handle bak, const late_note& note, std::int64_t from, const os_file_info& bak_info,
                 std::int64_t* removed, int* error)
{
    if (bak_info.size - from < static_cast<std::int64_t>(record_size))
        return outcome::no_failure;
    late_source source;
    source.file = bak;
    source.cutoff = note.cutoff;
    source.progress.input.bytes_read = from;
    source.progress.header_written = true;
    source.kept = found_note(note);
    const outcome appended = append_from(&source, error);
    *removed = source.progress.removed;
    return appended;
}

}  // namespace
