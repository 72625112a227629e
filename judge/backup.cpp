// SPDX-License-Identifier: MIT
// A CRC.BAK that an earlier run left, judged before anything is done with
// it: what the name holds, and whether its records are in CRC.DAT already
// or owed to it.
#include "judge/judge.h"

#include <cstring>
#include <optional>

#include "crcfile/blocks.h"
#include "crcfile/crc_file.h"
#include "late/owed.h"
#include "platform/scoped.h"

namespace {

enum class accounted { all_in, missing, backup_failed, crc_file_failed };
accounted accounted_for(os_handle bak, open_file* dat, std::int32_t cutoff, int* error);

}  // namespace

outcome find_backup(os_handle* bak, os_file_info* info, backup_found* found, std::string* owner, int* error)
{
    *bak = no_handle;
    if (!os_probe(backup_file_name, info, error))
        return outcome::cannot_delete_old_backup;
    *found = backup_found::absent;
    if (info->kind == os_kind::absent)
        return outcome::no_failure;
    *found = backup_found::not_a_file;
    if (info->kind != os_kind::regular)
        return outcome::no_failure;
    if (!os_open_for_reading(backup_file_name, bak, info, error))
        return outcome::backup_unreadable;
    if (info->kind != os_kind::regular)
        return outcome::backup_unreadable;  // another file took the name meanwhile
    os_file_info crc;
    if (!os_identify(crc_file_name, &crc, error))
        return outcome::cannot_check_crc_file;
    // CRC.DAT that is no regular file is refused by what follows, and
    // CRC.BAK waits until there is one to settle it against.
    *found = backup_found::waits;
    if (crc.kind != os_kind::regular)
        return outcome::no_failure;
    *found = backup_found::second_name;
    if (crc.device == info->device && crc.inode == info->inode)
        return outcome::no_failure;
    // Only the files of CRC.DAT's owner (or root's) are read into it.
    bool alike = false;
    if (!os_owned_alike(*bak, *info, crc_file_name, crc, &alike, error))
        return outcome::backup_unreadable;
    if (!alike) {
        *owner = os_owner_name(*bak, *info);
        return outcome::backup_not_owned;
    }
    *found = backup_found::old_file;
    return outcome::no_failure;
}

std::string holder_named(outcome what)
{
    switch (what) {
    case outcome::new_file_still_written:
        return os_writer_named(crc_file_name);
    case outcome::old_file_written_when_settled:
    case outcome::old_file_still_written:
        return os_writer_named(backup_file_name);
    default:
        return {};
    }
}

outcome judge_backup(os_handle bak, os_file_info* info, std::int64_t now, std::int32_t cutoff, bool* owed,
                     late_note* note, std::int64_t* from, int* error)
{
    *owed = false;
    if (!os_describe(bak, info, error))
        return outcome::backup_unreadable;
    open_file dat;
    switch (read_note(bak, backup_file_name, note, error)) {
    case note_read::failed:
        return outcome::backup_unreadable;
    case note_read::damaged:
        return outcome::backup_note_damaged;
    case note_read::found: {
        os_file_info crc;
        if (!os_open_for_reading(crc_file_name, &dat.handle, &crc, error))
            return outcome::cannot_open_input;
        switch (judge_owed(bak, *info, *note, dat.handle, crc, now, from, error)) {
        case owed_verdict::owed:
            *owed = true;
            return outcome::no_failure;
        case owed_verdict::foreign:
            return outcome::backup_note_damaged;
        case owed_verdict::backup_failed:
            return outcome::backup_unreadable;
        case owed_verdict::crc_file_failed:
            return outcome::cannot_open_input;
        }
        break;
    }
    case note_read::none:
        switch (accounted_for(bak, &dat, cutoff, error)) {
        case accounted::all_in:
            return outcome::no_failure;
        case accounted::missing:
            return outcome::backup_unaccounted;
        case accounted::backup_failed:
            return outcome::backup_unreadable;
        case accounted::crc_file_failed:
            return outcome::cannot_open_input;
        }
        break;
    }
    return outcome::backup_unreadable;
}

namespace {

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
