// SPDX-License-Identifier: MIT
#include "late/append.h"

#include "crcfile/compact.h"
#include "crcfile/crc_file.h"
#include "late/writers.h"
#include "platform/scoped.h"

namespace {

// The kept records of one block of the old file, as they go into CRC.DAT.
alignas(64) unsigned char late_output[block_size + 32];

}  // namespace

std::int64_t records_read_to(const block_reader& reader)
{
    const auto header_end = static_cast<std::int64_t>(header_size);
    if (reader.bytes_read <= header_end)
        return header_end;
    return reader.bytes_read - (reader.bytes_read - header_end) % static_cast<std::int64_t>(record_size);
}

namespace {

// What the run does once the wait for the old file's writers has ended: end
// with `now`, or append what the old file holds past the reading and then
// end with `then`, unless the appending fails.
struct after_wait {
    bool append = false;
    outcome now = outcome::no_failure;
    outcome then = outcome::no_failure;
};

// By how the wait ended, and whether the old file still has its second
// name (CRC.BAK), under which a later run brings in what a writer adds:
//
//   wait ended    CRC.BAK   what the run does
//   granted       either    append; done
//   timed out     yes       keep CRC.BAK: old_file_still_written
//   timed out     no        append what is there: old_file_written_unkept
//   refused       yes       keep CRC.BAK: old_file_writers_unknown
//   refused       no        append what is there: old_file_written_unkept
//   unsupported   either    append what is there: old_file_written_unkept
//   failed        either    cannot_append_late_records
after_wait after_waiting(os_wait_result waited, bool second_name)
{
    switch (waited) {
    case os_wait_result::granted:
        return {true, outcome::no_failure, outcome::no_failure};
    case os_wait_result::timed_out:
        if (second_name)
            return {false, outcome::old_file_still_written, outcome::no_failure};
        return {true, outcome::no_failure, outcome::old_file_written_unkept};
    case os_wait_result::refused:
        if (second_name)
            return {false, outcome::old_file_writers_unknown, outcome::no_failure};
        return {true, outcome::no_failure, outcome::old_file_written_unkept};
    case os_wait_result::unsupported:
        return {true, outcome::no_failure, outcome::old_file_written_unkept};
    case os_wait_result::failed:
        break;
    }
    return {false, outcome::cannot_append_late_records, outcome::no_failure};
}

}  // namespace

outcome append_late_records(late_source* source, const os_file_info& old, bool second_name, int* error)
{
    // The old file was closed for the replace: it is read on under CRC.BAK,
    // for as long as this call lasts.
    open_file reopened;
    struct restore_file {
        late_source* source;
        os_handle file;
        ~restore_file() { source->file = file; }
    } restore{source, source->file};
    if (source->file == no_handle) {
        if (!second_name)
            return outcome::no_failure;  // nothing left to read it by
        os_file_info now;
        if (!os_open_for_reading(backup_file_name, &reopened.handle, &now, error))
            return outcome::cannot_append_late_records;
        if (now.device != old.device || now.inode != old.inode)
            return outcome::no_failure;  // the name no longer holds the old file
        if (!os_seek(reopened.handle, source->progress.input.bytes_read, error))
            return outcome::cannot_append_late_records;
        source->file = reopened.handle;
    }
    bool leased = false;
    const os_wait_result waited = wait_for_writers(source->file, &leased, error);
    const after_wait act = after_waiting(waited, second_name);
    outcome result = act.now;
    if (act.append) {
        os_file_info now;
        if (!os_describe(source->file, &now, error))
            result = outcome::cannot_append_late_records;
        else if (now.size > source->progress.input.bytes_read)
            result = append_from(source, error);
        if (result == outcome::no_failure)
            result = act.then;
    }
    if (leased)
        os_release_lease(source->file);
    return result;
}

outcome append_from(late_source* source, int* error)
{
    crc_file_appending late;
    const outcome opened = late.open(error);
    if (opened != outcome::no_failure)
        return opened;
    // The reading goes on where the records begin: a fragment read
    // before is read again, whole.
    block_reader& reader = source->progress.input;
    reader.bytes_read = records_read_to(reader);
    if (!os_seek(source->file, reader.bytes_read, error) ||
        !note_appending(&source->kept, source->file, reader.bytes_read, late.size, error))
        return outcome::cannot_append_late_records;
    // One write for each block of the old file, so that where each one
    // lands tells how far the old file is in. Where another program wrote
    // in between, the note moves on first: a run that ends at any point
    // leaves its successor a note that says where the rest begins.
    std::int64_t expected = late.size;  // where the next write lands when nobody else writes
    for (;;) {
        const std::int64_t block_from = records_read_to(reader);
        crc_block block;
        if (!read_block(source->file, &reader, &block, error))
            return outcome::cannot_append_late_records;
        const std::size_t kept = compact_records(late_output, block.records, block.count, source->cutoff);
        source->progress.kept += static_cast<std::int64_t>(kept);
        source->progress.removed += static_cast<std::int64_t>(block.count - kept);
        const std::size_t bytes = kept * record_size;
        if (bytes > 0) {
            os_file_info now;
            const outcome ready = late.ready_to_write(&now, error);
            if (ready != outcome::no_failure)
                return ready;
            if (now.size != expected) {
                if (!late.reach_boundary(&now, error))
                    return now.size < 0 ? outcome::cannot_append_late_records : outcome::new_file_mid_record;
                if (!note_appending(&source->kept, source->file, block_from, now.size, error))
                    return outcome::cannot_append_late_records;
                expected = now.size;
            }
            std::int64_t end = 0;
            if (!os_append(late.file.handle, late_output, bytes, &end, error)) {
                // What went in of the failed write goes again: the part of
                // this write that CRC.DAT holds past the records before it,
                // where nobody else wrote after it.
                int ignored = 0;
                if (os_describe(late.file.handle, &now, &ignored) && now.size > expected &&
                    now.size < expected + static_cast<std::int64_t>(bytes))
                    (void)os_truncate(late.file.handle, expected, &ignored);
                return outcome::cannot_append_late_records;
            }
            if (end - static_cast<std::int64_t>(bytes) != expected &&
                !note_appending(&source->kept, source->file, records_read_to(reader), end, error))
                return outcome::cannot_append_late_records;
            expected = end;
        }
        if (block.at_end)
            break;
    }
    if (!os_sync(late.file.handle, error))
        return outcome::cannot_append_late_records;
    if (!note_landed(&source->kept, source->file, records_read_to(reader), expected - source->kept.note.append,
                     error))
        return outcome::cannot_append_late_records;
    if (!late.finish(error))
        return outcome::cannot_append_late_records;
    return outcome::no_failure;
}
