// SPDX-License-Identifier: MIT
#include "packer/recovery.h"

#include <cstring>

#include "crcfile/blocks.h"
#include "crcfile/crc_file.h"
#include "packer/held.h"
#include "packer/late.h"
#include "platform/os.h"

namespace {

outcome bring_in(os_handle bak, const late_note& note, int* error);
bool already_appended(os_handle bak, os_handle dat, std::int64_t from, std::int32_t cutoff, std::int64_t* resume,
                      int* error);

}  // namespace

outcome settle_backup(int* error)
{
    os_file_info bak_info;
    if (!os_probe(backup_file_name, &bak_info, error))
        return outcome::cannot_delete_old_backup;
    if (bak_info.kind == os_kind::absent) {
        os_clear_note(no_handle, backup_file_name);  // where a note can outlive its name
        return outcome::no_failure;
    }
    if (bak_info.kind == os_kind::regular) {
        open_file bak;
        os_file_info opened;
        os_file_info crc;
        late_note note;
        if (os_open_for_reading(backup_file_name, &bak.handle, &opened, error) && opened.kind == os_kind::regular &&
            os_identify(crc_file_name, &crc, error) && crc.kind == os_kind::regular &&
            (crc.device != opened.device || crc.inode != opened.inode) && read_note(bak.handle, &note)) {
            const outcome in = bring_in(bak.handle, note, error);
            if (in != outcome::no_failure)
                return in;
        }
        // Brought in, or a note left on CRC.DAT itself by a run that ended before the
        // replace: either way no later run may act on it.
        if (bak.handle != no_handle)
            os_clear_note(bak.handle, backup_file_name);
    }
    // The removal needs no sync: a backup that a power cut brings back is
    // settled again by the next run, and its note shows what is in.
    if (!os_remove(backup_file_name, error))
        return outcome::cannot_delete_old_backup;
    return outcome::no_failure;
}

namespace {

// The late records of CRC.BAK past where its note says the reading
// stopped go into CRC.DAT, each once.
outcome bring_in(os_handle bak, const late_note& note, int* error)
{
    std::int64_t resume = note.read_to;
    if (note.appended_at >= 0) {
        // The appending had begun: what is already in is not appended again.
        open_file dat;
        os_file_info info;
        if (!os_open_for_reading(crc_file_name, &dat.handle, &info, error) || !os_seek(bak, note.read_to, error) ||
            !os_seek(dat.handle, note.appended_at, error) ||
            !already_appended(bak, dat.handle, note.read_to, note.cutoff, &resume, error))
            return outcome::cannot_append_late_records;
    }
    os_file_info info;
    if (!os_describe(bak, &info, error))
        return outcome::cannot_append_late_records;
    if (info.size - resume < static_cast<std::int64_t>(record_size))
        return outcome::no_failure;
    if (!os_seek(bak, resume, error))
        return outcome::cannot_append_late_records;
    late_source source;
    source.file = bak;
    source.cutoff = note.cutoff;
    source.progress.input.bytes_read = resume;
    source.progress.header_written = true;
    source.note = note;
    source.note.read_to = resume;
    source.noted = true;
    return append_from(&source, error);
}

// How many bytes of `bak` past `from`, its records judged at `cutoff`, are
// in `dat` from the start of `dat` already, record for record: *resume is
// the offset in `bak` of the first kept record that is not.
bool already_appended(os_handle bak, os_handle dat, std::int64_t from, std::int32_t cutoff, std::int64_t* resume,
                      int* error)
{
    block_reader reader;
    reader.bytes_read = from;
    *resume = from;
    unsigned char appended[record_size];
    for (;;) {
        crc_block block;
        if (!read_block(bak, &reader, &block, error))
            return false;
        for (std::size_t i = 0; i < block.count; ++i) {
            const unsigned char* rec = block.records + i * record_size;
            if (keep_record(record_date(rec), cutoff)) {
                const std::int64_t got = os_read_full(dat, appended, record_size, error);
                if (got < 0)
                    return false;
                if (got < static_cast<std::int64_t>(record_size) || std::memcmp(appended, rec, record_size) != 0)
                    return true;
            }
            *resume += static_cast<std::int64_t>(record_size);
        }
        if (block.at_end)
            return true;
    }
}

}  // namespace
