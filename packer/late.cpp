// SPDX-License-Identifier: MIT
#include "packer/late.h"

#include <cstdio>
#include <cstring>

#include "crcfile/crc_file.h"
#include "packer/held.h"

namespace {

// How often the new file is synced and the old one read again for records
// that arrived meanwhile, before the rename. A writer that never pauses
// cannot keep the run going: what it adds past the last round before the
// rename is appended after it.
constexpr int catch_up_rounds = 4;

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

// CRC.DAT open for appending, with the others kept out while it is written:
// nobody is in the middle of a record when the late records go in.
class appending {
public:
    appending() = default;
    ~appending()
    {
        if (leased)
            os_release_lease(file.handle);
    }
    appending(const appending&) = delete;
    appending& operator=(const appending&) = delete;

    // Opens CRC.DAT and waits until it ends on a record boundary, with the
    // others kept out where a lease allows; late_boundary_not_reached where
    // a writer stays between the halves of its record past the wait.
    outcome open(int* error)
    {
        if (!os_open_for_appending(crc_file_name, &file.handle, error))
            return outcome::cannot_append_late_records;
        const os_wait_result alone = os_wait_until_alone(file.handle, alone_wait_ms, error);
        if (alone == os_wait_result::failed)
            return outcome::cannot_append_late_records;
        leased = alone == os_wait_result::granted;
        const std::int64_t deadline = os_monotonic_ms() + alone_wait_ms;
        for (;;) {
            os_file_info info;
            if (!os_describe(file.handle, &info, error))
                return outcome::cannot_append_late_records;
            if (on_record_grid(info.size)) {
                size = info.size;
                return outcome::no_failure;
            }
            // With the lease held nobody can finish the record: it was
            // cut off for good, and is left for a person.
            if (leased || os_monotonic_ms() >= deadline)
                return outcome::late_boundary_not_reached;
            os_sleep(quiet_step_ms);
        }
    }

    // Makes what was appended durable, the others still kept out.
    bool sync(int* error) { return os_sync(file.handle, error); }

    // Syncs, gives the others back their turn and closes.
    bool finish(int* error)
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

    open_file file;
    bool leased = false;
    std::int64_t size = 0;  // of CRC.DAT when it stood on a record boundary
};

// The number of bytes that the kept records of `old` from `from` to its
// end take.
bool late_bytes(os_handle old, std::int64_t from, std::int32_t cutoff, std::int64_t* length, int* error)
{
    block_reader reader;
    reader.bytes_read = from;
    if (!os_seek(old, from, error))
        return false;
    *length = 0;
    for (;;) {
        crc_block block;
        if (!read_block(old, &reader, &block, error))
            return false;
        for (std::size_t i = 0; i < block.count; ++i)
            if (keep_record(record_date(block.records + i * record_size), cutoff))
                *length += static_cast<std::int64_t>(record_size);
        if (block.at_end)
            return true;
    }
}

}  // namespace

outcome failure_of(pack_status st)
{
    return st == pack_status::read_failed ? outcome::read_failed : outcome::write_failed;
}

bool write_note(const late_source& source, int* error)
{
    char text[os_note_size];
    if (!render_note(source.note, text)) {
        *error = 0;
        return false;
    }
    return os_set_note(source.file, backup_file_name, text, error);
}

bool sync_note(const late_source& source, int* error)
{
    return os_sync_note(source.file, error);
}

std::int64_t records_read_to(const block_reader& reader)
{
    const auto header_end = static_cast<std::int64_t>(header_size);
    if (reader.bytes_read <= header_end)
        return header_end;
    return reader.bytes_read - (reader.bytes_read - header_end) % static_cast<std::int64_t>(record_size);
}

outcome sync_and_catch_up(late_source* source, os_handle out, int* error)
{
    for (int round = 0;; ++round) {
        if (!os_sync(out, error))
            return outcome::sync_failed;
        if (round == catch_up_rounds)
            return outcome::no_failure;
        os_file_info now;
        if (!os_describe(source->file, &now, error))
            return outcome::read_failed;
        if (now.size <= source->progress.input.bytes_read)
            return outcome::no_failure;
        const pack_status st = pack_more(source->file, out, source->cutoff, &source->progress);
        if (st != pack_status::ok) {
            *error = source->progress.error;
            return failure_of(st);
        }
    }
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
    const std::int64_t deadline = os_monotonic_ms() + late_wait_ms;
    if (leased_wait == os_wait_result::refused) {
        // The file system has leases, but not for this process: the others'
        // open files tell instead, where all of them may be looked at.
        for (;;) {
            switch (os_writers_elsewhere(old)) {
            case os_writers::none:
                return os_wait_result::granted;
            case os_writers::unknown:
                return os_wait_result::refused;
            case os_writers::some:
                break;
            }
            if (os_monotonic_ms() >= deadline)
                return os_wait_result::timed_out;
            os_sleep(scan_step_ms);
        }
    }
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
    outcome result = outcome::no_failure;
    if (waited == os_wait_result::failed) {
        result = outcome::cannot_append_late_records;
    } else if (waited == os_wait_result::refused && second_name) {
        result = outcome::late_writer_unknown;  // the next run waits again
    } else {
        os_file_info now;
        if (!os_describe(source->file, &now, error))
            result = outcome::cannot_append_late_records;
        else if (waited == os_wait_result::timed_out && second_name)
            result = outcome::late_writer_backup_kept;  // the next run brings in what it writes
        else if (now.size > source->progress.input.bytes_read)
            result = append_from(source, error);
        if (result == outcome::no_failure && waited != os_wait_result::granted)
            result = outcome::late_writer_unnamed;
    }
    if (leased)
        os_release_lease(source->file);
    return result;
}

outcome append_from(late_source* source, int* error)
{
    appending late;
    const outcome opened = late.open(error);
    if (opened != outcome::no_failure)
        return opened;
    const std::int64_t from = records_read_to(source->progress.input);
    std::int64_t length = 0;
    if (!late_bytes(source->file, from, source->cutoff, &length, error))
        return outcome::cannot_append_late_records;
    // The reading goes on where the records begin: a fragment read
    // before is read again, whole.
    source->progress.input.bytes_read = from;
    if (!os_seek(source->file, from, error))
        return outcome::cannot_append_late_records;
    if (source->noted) {
        source->note.from = from;
        source->note.append = late.size;
        source->note.at = -1;
        source->note.to = -1;
        source->note.length = length;
        if (!write_note(*source, error) || !sync_note(*source, error))
            return outcome::cannot_append_late_records;
    }
    const std::int64_t kept_before = source->progress.kept;
    const pack_status st = pack_more(source->file, late.file.handle, source->cutoff, &source->progress);
    const std::int64_t written =
        (source->progress.kept - kept_before) * static_cast<std::int64_t>(record_size);
    if (st != pack_status::ok) {
        *error = source->progress.error;
        // What went in of a write that failed goes again: under the lease
        // nobody else wrote after it, so CRC.DAT ends where it began.
        // Without one, the bytes stay for a person rather than cut off
        // another program's records.
        int ignored = 0;
        if (late.leased)
            (void)os_truncate(late.file.handle, late.size, &ignored);
        return outcome::cannot_append_late_records;
    }
    if (!late.sync(error))
        return outcome::cannot_append_late_records;
    if (source->noted) {
        // Where the records landed: where the appending began when nobody
        // else could write meanwhile; else found where they are.
        std::int64_t at = late.size;
        if (!late.leased) {
            os_file_info now;
            bool same = false;
            std::int64_t ignored_length = 0;
            if (!os_describe(late.file.handle, &now, error))
                return outcome::cannot_append_late_records;
            open_file dat;
            os_file_info info;
            if (!os_open_for_reading(crc_file_name, &dat.handle, &info, error))
                return outcome::cannot_append_late_records;
            for (at = late.size; at + written <= now.size; at += static_cast<std::int64_t>(record_size)) {
                if (!records_match(source->file, from, records_read_to(source->progress.input), source->cutoff,
                                   dat.handle, at, &same, &ignored_length, error))
                    return outcome::cannot_append_late_records;
                if (same)
                    break;
            }
            if (!same)
                return outcome::cannot_append_late_records;
        }
        source->note.at = at;
        source->note.to = records_read_to(source->progress.input);
        source->note.length = written;
        if (!write_note(*source, error) || !sync_note(*source, error))
            return outcome::cannot_append_late_records;
    }
    if (!late.finish(error))
        return outcome::cannot_append_late_records;
    return outcome::no_failure;
}

bool records_match(os_handle old, std::int64_t from, std::int64_t to, std::int32_t cutoff, os_handle dat,
                   std::int64_t at, bool* same, std::int64_t* length, int* error)
{
    *same = true;
    *length = 0;
    if (!os_seek(old, from, error) || !os_seek(dat, at, error))
        return false;
    block_reader reader;
    reader.bytes_read = from;
    unsigned char in_dat[record_size];
    std::int64_t next = from;  // where in `old` the next record begins: `from` is on the grid
    for (;;) {
        crc_block block;
        if (!read_block(old, &reader, &block, error))
            return false;
        for (std::size_t i = 0; i < block.count; ++i) {
            next += static_cast<std::int64_t>(record_size);
            if (to >= 0 && next > to)
                return true;
            const unsigned char* rec = block.records + i * record_size;
            if (!keep_record(record_date(rec), cutoff))
                continue;
            *length += static_cast<std::int64_t>(record_size);
            if (!*same)
                continue;
            const std::int64_t got = os_read_full(dat, in_dat, record_size, error);
            if (got < 0)
                return false;
            if (got < static_cast<std::int64_t>(record_size) || std::memcmp(in_dat, rec, record_size) != 0)
                *same = false;
        }
        if (block.at_end)
            return true;
    }
}
