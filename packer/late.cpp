// SPDX-License-Identifier: MIT
#include "packer/late.h"

#include <cstdio>
#include <limits>

#include "crcfile/crc_file.h"
#include "packer/held.h"

namespace {

// How often the new file is synced and the old one read again for records
// that arrived meanwhile, before and after the rename. A writer that never
// pauses cannot keep the run going: what it adds past the last round before
// the rename is appended after it.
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

constexpr const char note_format[] = "norvex-late 1 read=%lld cutoff=%ld append=%lld";

outcome failure_of(pack_status st)
{
    return st == pack_status::read_failed ? outcome::read_failed : outcome::write_failed;
}

os_wait_result wait_for_writers(os_handle old, bool* leased, int* error);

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

    bool open(int* error)
    {
        if (!os_open_for_appending(crc_file_name, &file.handle, error))
            return false;
        const os_wait_result alone = os_wait_until_alone(file.handle, alone_wait_ms, error);
        if (alone == os_wait_result::failed)
            return false;
        leased = alone == os_wait_result::granted;
        if (leased)
            return true;
        // Without a lease: the file must end on a record boundary, else a
        // writer is between the halves of its record and is waited for.
        const std::int64_t deadline = os_monotonic_ms() + alone_wait_ms;
        while (os_monotonic_ms() < deadline) {
            os_file_info info;
            if (!os_describe(file.handle, &info, error))
                return false;
            if (info.size < static_cast<std::int64_t>(header_size) ||
                (info.size - static_cast<std::int64_t>(header_size)) % static_cast<std::int64_t>(record_size) == 0)
                return true;
            os_sleep(quiet_step_ms);
        }
        return true;
    }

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
};

}  // namespace

bool write_note(const late_source& source, int* error)
{
    char text[os_note_size];
    (void)std::snprintf(text, sizeof text, note_format, static_cast<long long>(source.note.read_to),
                        static_cast<long>(source.note.cutoff), static_cast<long long>(source.note.appended_at));
    return os_set_note(source.file, backup_file_name, text, error);
}

bool sync_note(const late_source& source, int* error)
{
    return os_sync_note(source.file, error);
}

bool read_note(os_handle old, late_note* note)
{
    char text[os_note_size];
    int ignored = 0;
    if (os_get_note(old, backup_file_name, text, &ignored) != os_note_result::found)
        return false;
    long long read_to = 0;
    long cutoff = 0;
    long long appended_at = 0;
    if (std::sscanf(text, note_format, &read_to, &cutoff, &appended_at) != 3 ||
        read_to < static_cast<long long>(header_size) || appended_at < -1 || cutoff <= 0 ||
        cutoff > std::numeric_limits<std::int32_t>::max())
        return false;
    note->read_to = read_to;
    note->cutoff = static_cast<std::int32_t>(cutoff);
    note->appended_at = appended_at;
    return true;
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
    } else {
        os_file_info now;
        if (!os_describe(source->file, &now, error))
            result = outcome::cannot_append_late_records;
        else if (waited == os_wait_result::timed_out && second_name)
            result = outcome::late_writer_backup_kept;  // the next run brings in what it writes
        else if (now.size > source->progress.input.bytes_read)
            result = append_from(source, error);
        if (result == outcome::no_failure && waited == os_wait_result::timed_out)
            result = outcome::late_writer_unnamed;
    }
    if (leased)
        os_release_lease(source->file);
    return result;
}

outcome append_from(late_source* source, int* error)
{
    appending late;
    if (!late.open(error))
        return outcome::cannot_append_late_records;
    if (source->noted) {
        os_file_info at;
        if (!os_describe(late.file.handle, &at, error))
            return outcome::cannot_append_late_records;
        source->note.appended_at = at.size;
        if (!write_note(*source, error) || !sync_note(*source, error))
            return outcome::cannot_append_late_records;
    }
    const pack_status st = pack_more(source->file, late.file.handle, source->cutoff, &source->progress);
    if (st != pack_status::ok) {
        *error = source->progress.error;
        return outcome::cannot_append_late_records;
    }
    if (sync_and_catch_up(source, late.file.handle, error) != outcome::no_failure || !late.finish(error))
        return outcome::cannot_append_late_records;
    return outcome::no_failure;
}

namespace {

// Waits until no writer holds the old file; where the file system cannot
// tell, until it stops growing for a moment.
os_wait_result wait_for_writers(os_handle old, bool* leased, int* error)
{
    *leased = false;
    const os_wait_result leased_wait = os_wait_for_no_writers(old, late_wait_ms, error);
    if (leased_wait != os_wait_result::unsupported) {
        *leased = leased_wait == os_wait_result::granted;
        return leased_wait;
    }
    os_file_info info;
    if (!os_describe(old, &info, error))
        return os_wait_result::failed;
    std::int64_t size = info.size;
    const std::int64_t deadline = os_monotonic_ms() + late_wait_ms;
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

}  // namespace
