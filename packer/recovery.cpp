// SPDX-License-Identifier: MIT
#include "packer/recovery.h"

#include <cstring>
#include <optional>

#include "crcfile/blocks.h"
#include "crcfile/crc_file.h"
#include "crcfile/owed.h"
#include "packer/held.h"
#include "packer/late.h"
#include "platform/os.h"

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
enum class accounted { all_in, missing, backup_failed, crc_file_failed };
accounted accounted_for(os_handle bak, open_file* dat, std::int32_t cutoff, int* error);

}  // namespace

outcome settle_backup(std::int64_t now, std::int32_t cutoff, std::uint32_t* owner, std::int64_t* removed,
                      int* error, settle_mode mode)
{
    const bool acting = mode == settle_mode::settle;
    *removed = 0;
    os_file_info bak_info;
    if (!os_probe(backup_file_name, &bak_info, error))
        return outcome::cannot_delete_old_backup;
    if (bak_info.kind == os_kind::absent) {
        if (acting)
            os_clear_note(no_handle, backup_file_name);  // where a note can outlive its name
        return outcome::no_failure;
    }
    if (bak_info.kind == os_kind::regular) {
        open_backup bak;
        os_file_info opened;
        if (!os_open_for_reading(backup_file_name, &bak.file.handle, &opened, error))
            return outcome::backup_unreadable;
        if (opened.kind != os_kind::regular)
            return outcome::backup_unreadable;  // another file took the name meanwhile
        os_file_info crc;
        if (!os_identify(crc_file_name, &crc, error))
            return outcome::cannot_check_crc_file;
        // CRC.DAT that is no regular file is refused by what follows, and
        // CRC.BAK waits until there is one to settle it against.
        if (crc.kind != os_kind::regular)
            return outcome::no_failure;
        const bool second_name = crc.device == opened.device && crc.inode == opened.inode;
        if (!second_name) {
            // Only the files of CRC.DAT's owner (or root's) are read into it.
            if (opened.owner != crc.owner && opened.owner != 0) {
                *owner = opened.owner;
                return outcome::backup_not_owned;
            }
            // Nobody may still write what is about to be read or removed;
            // a run waits for them, a preview does not.
            switch (acting ? wait_for_writers(bak.file.handle, &bak.leased, error) : os_wait_result::unsupported) {
            case os_wait_result::granted:
            case os_wait_result::unsupported:
                break;
            case os_wait_result::timed_out:
                return outcome::backup_still_written;
            case os_wait_result::refused:
                return outcome::late_writer_unknown;
            case os_wait_result::failed:
                return outcome::backup_unreadable;
            }
            if (!os_describe(bak.file.handle, &opened, error))
                return outcome::backup_unreadable;
            open_file dat;
            late_note note;
            switch (read_note(bak.file.handle, backup_file_name, &note, error)) {
            case note_read::failed:
                return outcome::backup_unreadable;
            case note_read::damaged:
                return outcome::backup_note_damaged;
            case note_read::found: {
                if (!os_open_for_reading(crc_file_name, &dat.handle, &crc, error))
                    return outcome::cannot_open_input;
                std::int64_t from = 0;
                switch (judge_owed(bak.file.handle, opened, note, dat.handle, crc, now, &from, error)) {
                case owed_verdict::owed:
                    break;
                case owed_verdict::foreign:
                    return outcome::backup_note_damaged;
                case owed_verdict::backup_failed:
                    return outcome::backup_unreadable;
                case owed_verdict::crc_file_failed:
                    return outcome::cannot_open_input;
                }
                if (!acting)
                    break;
                // CRC.DAT open here would keep the appending from holding it alone.
                close_quietly(&dat.handle);
                const outcome in = bring_in(bak.file.handle, note, from, opened, removed, error);
                if (in != outcome::no_failure)
                    return in;
                break;
            }
            case note_read::none:
                switch (accounted_for(bak.file.handle, &dat, cutoff, error)) {
                case accounted::all_in:
                    break;
                case accounted::missing:
                    return outcome::backup_unaccounted;
                case accounted::backup_failed:
                    return outcome::backup_unreadable;
                case accounted::crc_file_failed:
                    return outcome::cannot_open_input;
                }
                break;
            }
        }
        // Brought in, accounted for, or a second name with a note left by a
        // run that ended before the replace: no later run may act on it.
        if (acting)
            os_clear_note(bak.file.handle, backup_file_name);
        bak.let_go();
    }
    if (!acting)
        return os_may_remove(backup_file_name, error) ? outcome::no_failure : outcome::cannot_delete_old_backup;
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
    source.note = note;
    source.noted = true;
    const outcome appended = append_from(&source, error);
    *removed = source.progress.removed;
    return appended;
}

// Whether every record of CRC.BAK that a run at `cutoff` keeps is in
// CRC.DAT, in the same order: then CRC.BAK holds nothing that would be
// lost. CRC.DAT is opened into *dat once there is a record to look for.
accounted accounted_for(os_handle bak, open_file* dat, std::int32_t cutoff, int* error)
{
    if (!os_seek(bak, 0, error))
        return accounted::backup_failed;
    std::optional<record_stream> in_dat;  // made once there is a record to look for
    block_reader reader;
    unsigned char rec_dat[record_size];
    bool failed = false;
    for (;;) {
        crc_block block;
        if (!read_block(bak, &reader, &block, error))
            return accounted::backup_failed;
        for (std::size_t i = 0; i < block.count; ++i) {
            const unsigned char* rec = block.records + i * record_size;
            if (!keep_record(record_date(rec), cutoff))
                continue;  // this run drops it anyway
            if (!in_dat) {
                os_file_info info;
                if (!os_open_for_reading(crc_file_name, &dat->handle, &info, error) ||
                    !os_seek(dat->handle, static_cast<std::int64_t>(header_size), error))
                    return accounted::crc_file_failed;
                in_dat.emplace(dat->handle);
            }
            bool found = false;
            while (!found && in_dat->next(rec_dat, &failed, error))
                found = std::memcmp(rec_dat, rec, record_size) == 0;
            if (failed)
                return accounted::crc_file_failed;
            if (!found)
                return accounted::missing;
        }
        if (block.at_end)
            return accounted::all_in;
    }
}

}  // namespace
