// SPDX-License-Identifier: MIT
#include "packer/late.h"

#include <cstdio>
#include <cstring>

#include "crcfile/crc_file.h"
#include "judge/judge.h"
#include "platform/scoped.h"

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

// The kept records of one block of the old file, as they go into CRC.DAT.
alignas(64) unsigned char late_output[block_size + 32];

// Looks at the others' open files, every scan_step_ms for up to `ms`,
// until none of them has `file` open for writing: none then; unknown where
// not every process can be looked at; some where one still has it.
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

// Waits, up to `ms`, until no other process is seen to have the open file
// open for writing: no_failure then; new_file_still_written where one still
// has it past the wait; new_file_writers_unknown where not every process can
// be looked at.
outcome wait_until_unwritten(os_handle file, int ms)
{
    return crc_file_writers(scan_until_unwritten(file, ms));
}

// CRC.DAT open for appending, with nobody in the middle of a record when
// the late records go in: the others kept out by a write lease while it is
// written; where the lease cannot be had (a reader holds the file, or this
// runner may take none), the kernel's word, before each write, that
// nobody has it open for writing; where even that cannot be had, nobody
// else seen to have it open for writing.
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

    // Opens CRC.DAT and waits until it ends on a record boundary;
    // new_file_mid_record where a writer stays between the halves of
    // its record past the wait.
    outcome open(int* error)
    {
        if (!os_open_for_appending(crc_file_name, &file.handle, error) || !os_describe(file.handle, &crc, error))
            return outcome::cannot_append_late_records;
        switch (os_wait_until_alone(file.handle, alone_wait_ms, error)) {
        case os_wait_result::granted:
            leased = true;
            break;
        case os_wait_result::failed:
            return outcome::cannot_append_late_records;
        case os_wait_result::timed_out:
        case os_wait_result::refused:
            // Held open by another, a reader perhaps, or no write lease for
            // this runner: each write waits until nobody writes the file.
            tested = true;
            break;
        case os_wait_result::unsupported:
            // The file system keeps no leases; a writer that can be seen is
            // waited for, and nothing else can be told.
            if (wait_until_unwritten(file.handle, alone_wait_ms) == outcome::new_file_still_written)
                return outcome::new_file_still_written;
            break;
        }
        os_file_info info;
        const outcome ready = ready_to_write(&info, error);
        if (ready != outcome::no_failure)
            return ready;
        if (!reach_boundary(&info, error))
            return info.size < 0 ? outcome::cannot_append_late_records : outcome::new_file_mid_record;
        size = info.size;
        return outcome::no_failure;
    }

    // Describes CRC.DAT into *info just before a write. Without the write
    // lease, it is first let go and tested: nobody may have it open for
    // writing, or the write waits, up to alone_wait_ms (new_file_still_written
    // past that). Between the test and the write a writer that opens it
    // anew is not kept out; the record-boundary check stands for that.
    outcome ready_to_write(os_file_info* info, int* error)
    {
        if (tested) {
            // This run's own descriptor would count as a writer.
            close_quietly(&file.handle);
            switch (os_test_no_writers(crc_file_name, crc, alone_wait_ms, error)) {
            case os_wait_result::granted:
                break;
            case os_wait_result::timed_out:
                return outcome::new_file_still_written;
            case os_wait_result::refused:
            case os_wait_result::unsupported:
                // No lease of any kind for this runner: the others' open
                // files are all that tell, from now on.
                tested = false;
                break;
            case os_wait_result::failed:
                return outcome::cannot_append_late_records;
            }
            os_file_info reopened;
            if (!os_open_for_appending(crc_file_name, &file.handle, error) ||
                !os_describe(file.handle, &reopened, error))
                return outcome::cannot_append_late_records;
            if (reopened.device != crc.device || reopened.inode != crc.inode) {
                *error = 0;
                return outcome::cannot_append_late_records;  // another file took the name
            }
            if (!tested) {
                const outcome seen = wait_until_unwritten(file.handle, alone_wait_ms);
                if (seen != outcome::no_failure)
                    return seen;
            }
        }
        return os_describe(file.handle, info, error) ? outcome::no_failure : outcome::cannot_append_late_records;
    }

    // Waits until CRC.DAT, described in *info, ends on a record boundary,
    // and describes it again meanwhile: false where it does not within the
    // wait (info->size -1 where it could not be described). With the lease
    // held nobody can finish the record: it was cut off for good, and is
    // left for a person.
    bool reach_boundary(os_file_info* info, int* error)
    {
        const std::int64_t deadline = os_monotonic_ms() + alone_wait_ms;
        while (!on_record_grid(info->size)) {
            if (leased || os_monotonic_ms() >= deadline)
                return false;
            os_sleep(quiet_step_ms);
            if (!os_describe(file.handle, info, error)) {
                info->size = -1;
                return false;
            }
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
    os_file_info crc;       // CRC.DAT as it was first opened
    bool leased = false;
    bool tested = false;    // no write lease: each write waits for the kernel's word
    std::int64_t size = 0;  // of CRC.DAT when it stood on a record boundary
};

// Notes that the late records from `from` on go into CRC.DAT from `append`
// on, and makes the note durable before anything more is written.
bool note_appending(late_source* source, std::int64_t from, std::int64_t append, int* error)
{
    if (!source->noted)
        return true;
    source->note.from = from;
    source->note.append = append;
    source->note.at = -1;
    source->note.to = -1;
    source->note.length = -1;
    return write_note(*source, error) && sync_note(*source, error);
}

}  // namespace

outcome failure_of(pack_status st)
{
    return st == pack_status::read_failed ? outcome::read_failed : outcome::write_failed;
}

namespace {

// Sets `note` on the open file `file`, known as `name`.
bool set_note_on(const late_note& note, os_handle file, const char* name, int* error)
{
    char text[os_note_size];
    if (!render_note(note, text)) {
        *error = 0;
        return false;
    }
    return os_set_note(file, name, text, error);
}

}  // namespace

bool write_note(const late_source& source, int* error)
{
    return set_note_on(source.note, source.file, backup_file_name, error);
}

bool write_anchor(const late_source& source, os_handle out, int* error)
{
    return !os_note_follows_the_file() || set_note_on(source.note, out, temp_file_name, error);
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
    appending late;
    const outcome opened = late.open(error);
    if (opened != outcome::no_failure)
        return opened;
    // The reading goes on where the records begin: a fragment read
    // before is read again, whole.
    block_reader& reader = source->progress.input;
    reader.bytes_read = records_read_to(reader);
    if (!os_seek(source->file, reader.bytes_read, error) ||
        !note_appending(source, reader.bytes_read, late.size, error))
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
                if (!note_appending(source, block_from, now.size, error))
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
                !note_appending(source, records_read_to(reader), end, error))
                return outcome::cannot_append_late_records;
            expected = end;
        }
        if (block.at_end)
            break;
    }
    if (!os_sync(late.file.handle, error))
        return outcome::cannot_append_late_records;
    if (source->noted) {
        source->note.at = source->note.append;
        source->note.to = records_read_to(reader);
        source->note.length = expected - source->note.append;
        if (!write_note(*source, error) || !sync_note(*source, error))
            return outcome::cannot_append_late_records;
    }
    if (!late.finish(error))
        return outcome::cannot_append_late_records;
    return outcome::no_failure;
}
