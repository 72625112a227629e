// SPDX-License-Identifier: MIT
#include "packer/run.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "crcfile/blocks.h"
#include "crcfile/crc_file.h"
#include "crcfile/cutoff.h"
#include "platform/os.h"
#include "packer/pack.h"

namespace {

// How often the new file is synced and the old one read again for records
// that arrived meanwhile, before and after the rename. A writer that never
// pauses cannot keep the run going: what it adds past the last round before
// the rename is appended after it.
constexpr int catch_up_rounds = 4;

run_result failed(outcome what, int error)
{
    run_result r;
    r.what = what;
    r.error = error;
    return r;
}

outcome refusal_of(os_kind kind)
{
    switch (kind) {
    case os_kind::directory:
        return outcome::crc_file_is_directory;
    case os_kind::symbolic_link:
        return outcome::crc_file_is_link;
    case os_kind::fifo:
        return outcome::crc_file_is_fifo;
    case os_kind::device:
        return outcome::crc_file_is_device;
    case os_kind::socket:
        return outcome::crc_file_is_socket;
    case os_kind::absent:
    case os_kind::regular:
    case os_kind::other:
        break;
    }
    return outcome::crc_file_is_other;
}

outcome refusal_of(cutoff_verdict verdict)
{
    switch (verdict) {
    case cutoff_verdict::too_large:
        return outcome::too_large;
    case cutoff_verdict::clock_unreadable:
        return outcome::clock_unreadable;
    case cutoff_verdict::clock_past_limit:
    case cutoff_verdict::usable:
        break;
    }
    return outcome::clock_past_limit;
}

// Holds back terminations for as long as it lives, unless told not to.
class termination_held {
public:
    explicit termination_held(bool hold = true) : hold_(hold)
    {
        if (hold_)
            os_hold_termination();
    }
    ~termination_held()
    {
        if (hold_)
            os_release_termination();
    }
    termination_held(const termination_held&) = delete;
    termination_held& operator=(const termination_held&) = delete;

private:
    bool hold_;
};

// The directory, open and locked for the whole run, closed at its end.
class locked_directory {
public:
    locked_directory() = default;
    ~locked_directory() { os_close_directory(&dir); }
    locked_directory(const locked_directory&) = delete;
    locked_directory& operator=(const locked_directory&) = delete;
    os_directory dir;
};

// How long the run waits, after the replace, for the writers that still
// hold the old file to let go, and for the others to stand between records
// of the new one while the late records go in.
constexpr int late_wait_ms = 10000;
constexpr int alone_wait_ms = 2000;
// Where the file system cannot tell whether a writer holds a file, a spell
// this long without growth stands in.
constexpr int quiet_ms = 100;
constexpr int quiet_step_ms = 10;

// The files of a run once the old one is open.
struct run_files {
    const os_directory& dir;
    os_handle in = no_handle;
    os_handle out = no_handle;
    bool second_name = false;  // the old file is also CRC.BAK
};

void close_quietly(os_handle* file)
{
    int ignored = 0;
    if (*file != no_handle)
        (void)os_close(*file, &ignored);
    *file = no_handle;
}

// Closes a file that the run only read, or wrote and already synced.
class open_file {
public:
    open_file() = default;
    ~open_file() { close_quietly(&handle); }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    os_handle handle = no_handle;
};

// Whether CRC.TMP is the run's own partial new file, or a leftover that
// could not be removed.
enum class temp_file { ours, leftover };

// After a failure before the new file is in place: closes both files, the
// partial new file goes, and so does the second name: CRC.DAT never left
// its name and holds the old data, as the run found it.
run_result put_back(run_files* f, outcome what, int error, temp_file temp = temp_file::ours)
{
    const termination_held held;
    os_set_undo(os_undo::nothing);
    close_quietly(&f->out);
    if (f->second_name)
        os_clear_note(f->in, backup_file_name);  // the replace never came: nothing is late
    close_quietly(&f->in);
    int ignored = 0;
    if (temp == temp_file::ours)
        (void)os_remove(temp_file_name, &ignored);  // a leftover is harmless: the next run removes it first
    if (f->second_name)
        (void)os_remove(backup_file_name, &ignored);  // else deleted as stale by the next run
    return failed(what, error);
}

outcome failure_of(pack_status st)
{
    return st == pack_status::read_failed ? outcome::read_failed : outcome::write_failed;
}

// Makes everything written to `out` durable, then packs what the old file
// gained during the sync, and again, until a sync passes with no growth or
// the rounds are done. Whatever it wrote is synced when it returns none.
outcome sync_and_catch_up(os_handle in, os_handle out, std::int32_t cutoff, pack_counts* counts, int* error)
{
    for (int round = 0;; ++round) {
        if (!os_sync(out, error))
            return outcome::sync_failed;
        if (round == catch_up_rounds)
            return outcome::none;
        os_file_info now;
        if (!os_describe(in, &now, error))
            return outcome::read_failed;
        if (now.size <= counts->input.bytes_read)
            return outcome::none;
        const pack_status st = pack_more(in, out, cutoff, counts);
        if (st != pack_status::ok) {
            *error = counts->error;
            return failure_of(st);
        }
    }
}

// The note the old file carries from just before the replace until the
// late records are in: where its records stopped being read, the cutoff
// they were judged by, and, once the appending began, the size of CRC.DAT
// at that moment (-1 before). A run that finds CRC.BAK beside CRC.DAT with
// this note brings in what the run that wrote it could not.
struct late_note {
    std::int64_t read_to = 0;
    std::int32_t cutoff = 0;
    std::int64_t appended_at = -1;
};

constexpr const char note_format[] = "norvex-late 1 read=%lld cutoff=%ld append=%lld";

bool write_note(os_handle old, const late_note& note, int* error)
{
    char text[os_note_size];
    (void)std::snprintf(text, sizeof text, note_format, static_cast<long long>(note.read_to),
                        static_cast<long>(note.cutoff), static_cast<long long>(note.appended_at));
    return os_set_note(old, backup_file_name, text, error);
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

// The first byte of the file that the reading has not taken into whole
// records yet: the records begin after the header, whatever came of it.
std::int64_t records_read_to(const block_reader& reader)
{
    const auto header_end = static_cast<std::int64_t>(header_size);
    if (reader.bytes_read <= header_end)
        return header_end;
    return reader.bytes_read - (reader.bytes_read - header_end) % static_cast<std::int64_t>(record_size);
}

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

// Appends what the old file holds past counts->input to CRC.DAT, recording
// in the note where the appending began when the note is kept.
outcome append_from(os_handle old, std::int32_t cutoff, pack_counts* counts, late_note* note, int* error)
{
    appending late;
    if (!late.open(error))
        return outcome::cannot_append_late_records;
    if (note != nullptr) {
        os_file_info at;
        if (!os_describe(late.file.handle, &at, error))
            return outcome::cannot_append_late_records;
        note->appended_at = at.size;
        if (!write_note(old, *note, error) || !os_sync_note(old, error))
            return outcome::cannot_append_late_records;
    }
    const pack_status st = pack_more(old, late.file.handle, cutoff, counts);
    if (st != pack_status::ok) {
        *error = counts->error;
        return outcome::cannot_append_late_records;
    }
    if (sync_and_catch_up(old, late.file.handle, cutoff, counts, error) != outcome::none ||
        !late.finish(error))
        return outcome::cannot_append_late_records;
    return outcome::none;
}

// Once the new file is in place: waits until nobody writes the old file any
// more, then appends to the new CRC.DAT whatever reached the old one after
// it was last read. `old` is the old file, still open, or no_handle where
// it had to be closed for the replace; it is then opened again under
// CRC.BAK when it has that name.
outcome append_late_records(const os_file_info& old_info, os_handle old, bool second_name, std::int32_t cutoff,
                            pack_counts* counts, late_note* note, int* error)
{
    open_file reopened;
    if (old == no_handle) {
        if (!second_name)
            return outcome::none;  // nothing left to read it by
        os_file_info now;
        if (!os_open_for_reading(backup_file_name, &reopened.handle, &now, error))
            return outcome::cannot_append_late_records;
        if (now.device != old_info.device || now.inode != old_info.inode)
            return outcome::none;  // the name no longer holds the old file
        if (!os_seek(reopened.handle, counts->input.bytes_read, error))
            return outcome::cannot_append_late_records;
        old = reopened.handle;
    }
    bool leased = false;
    const os_wait_result waited = wait_for_writers(old, &leased, error);
    outcome result = outcome::none;
    if (waited == os_wait_result::failed) {
        result = outcome::cannot_append_late_records;
    } else {
        os_file_info now;
        if (!os_describe(old, &now, error))
            result = outcome::cannot_append_late_records;
        else if (waited == os_wait_result::timed_out && second_name)
            result = outcome::late_writer_backup_kept;  // the next run brings in what it writes
        else if (now.size > counts->input.bytes_read)
            result = append_from(old, cutoff, counts, note, error);
        if (result == outcome::none && waited == os_wait_result::timed_out)
            result = outcome::late_writer_unnamed;
    }
    if (leased)
        os_release_lease(old);
    return result;
}

// Builds the new file as CRC.TMP from the open old file, reading it to its
// end however much it grows, makes it durable and moves it onto CRC.DAT in
// one step; then appends what came late, and lets the old data go.
run_result pack_into_place(run_files* f, const os_file_info& old, std::int32_t cutoff)
{
    int error = 0;
    if (!os_copy_access(f->out, f->in, old, &error))
        return put_back(f, outcome::cannot_set_permissions, error);
    pack_counts counts;
    const pack_status st = pack_records(f->in, f->out, cutoff, &counts);
    if (st != pack_status::ok)
        return put_back(f, failure_of(st), counts.error);
    // How far the old file was read is noted on it, so that a run that
    // finds it under CRC.BAK after a kill or a power cut brings in what
    // reached it later. Noted before the new file is synced, the note
    // mostly goes to disk with it; where no note can be kept, the run goes
    // on without.
    late_note note{records_read_to(counts.input), cutoff, -1};
    // Held, as the note is kept under the second name that a termination
    // removes: on Windows the undo runs beside the run.
    const auto note_held = [f, &note, &error] {
        const termination_held held;
        return write_note(f->in, note, &error);
    };
    bool noted = f->second_name && note_held();
    // The new file must be on disk before a name points at it: otherwise a
    // power cut after the rename can leave CRC.DAT empty or short.
    const outcome synced = sync_and_catch_up(f->in, f->out, cutoff, &counts, &error);
    if (synced != outcome::none)
        return put_back(f, synced, error);
    if (noted && note.read_to != records_read_to(counts.input)) {
        note.read_to = records_read_to(counts.input);
        noted = note_held();
    }
    noted = noted && os_sync_note(f->in, &error);
    if (!os_close(f->out, &error)) {
        f->out = no_handle;
        return put_back(f, outcome::close_failed, error);
    }
    f->out = no_handle;
    // CRC.DAT must still be the file that was read: one put in its place
    // meanwhile is not replaced by the old data.
    os_file_info named;
    if (!os_identify(crc_file_name, &named, &error))
        return put_back(f, outcome::cannot_check_crc_file, error);
    if (named.kind != os_kind::regular || named.device != old.device || named.inode != old.inode)
        return put_back(f, outcome::crc_file_replaced, 0);
    if (!os_replace_keeps_open_files()) {
        // Windows refuses to replace a file that is open; what reaches the
        // old file from here on is read under CRC.BAK after the replace.
        if (!os_close(f->in, &error)) {
            f->in = no_handle;
            return put_back(f, outcome::read_failed, error);
        }
        f->in = no_handle;
    }
    // Without the note, terminations are held until the late records are
    // in: one in between would leave them in the old file alone.
    const termination_held late_held(!noted);
    {
        const termination_held held;
        if (!os_rename(temp_file_name, crc_file_name, &error))
            return put_back(f, os_error_is_held_open(error) ? outcome::crc_file_held_open
                                                             : outcome::cannot_rename_into_place,
                            error);
        os_set_undo(os_undo::nothing);
    }
    // The backup may go only once the rename is durable; until then a power
    // cut could bring back the old directory entry without the new file.
    int sync_error = 0;
    const bool synced_directory = os_sync_directory(f->dir, &sync_error);
    open_file old_file;
    old_file.handle = f->in;
    f->in = no_handle;
    const outcome late = append_late_records(old, old_file.handle, f->second_name, cutoff, &counts,
                                             noted ? &note : nullptr, &error);
    if (late != outcome::none)
        return failed(late, error);
    if (!synced_directory)
        return failed(outcome::cannot_sync_directory, sync_error);
    if (f->second_name) {
        os_clear_note(old_file.handle, backup_file_name);  // the late records are in
        close_quietly(&old_file.handle);  // Windows removes a name of an open file only once it is closed
        if (!os_remove(backup_file_name, &error))
            return failed(outcome::cannot_delete_backup, error);
    }
    // The removal needs no sync: a backup that a power cut brings back
    // beside a complete CRC.DAT is found complete by the next run.
    run_result r;
    r.what = outcome::packed;
    r.kept = counts.kept;
    r.removed = counts.removed;
    return r;
}

// How many bytes of `bak` past `from`, its records judged at `cutoff`, are
// in `dat` from the start of `dat` already, record for record: returns the
// offset in `bak` of the first kept record that is not.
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

// A CRC.BAK left beside CRC.DAT by a run that ended after the replace, with
// its note: the late records it still holds go into CRC.DAT, each once.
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
        return outcome::none;
    if (!os_seek(bak, resume, error))
        return outcome::cannot_append_late_records;
    pack_counts counts;
    counts.input.bytes_read = resume;
    counts.header_written = true;
    late_note resumed = note;
    resumed.read_to = resume;
    return append_from(bak, note.cutoff, &counts, &resumed, error);
}

// With the lock held, a CRC.BAK is left by a run that ended early. Beside
// a CRC.DAT that is another file, with the note of a run, it holds late
// records that are brought in first; otherwise it is a second name of the
// CRC file, or a copy of data that CRC.DAT holds as well, and goes. It goes
// before the CRC file is opened: Windows removes a name of an open file
// only once the file is closed.
run_result settle_backup()
{
    int error = 0;
    os_file_info bak_info;
    if (!os_probe(backup_file_name, &bak_info, &error))
        return failed(outcome::cannot_delete_old_backup, error);
    if (bak_info.kind == os_kind::absent) {
        os_clear_note(no_handle, backup_file_name);  // where a note can outlive its name
        return failed(outcome::none, 0);
    }
    if (bak_info.kind == os_kind::regular) {
        open_file bak;
        os_file_info opened;
        os_file_info crc;
        late_note note;
        if (os_open_for_reading(backup_file_name, &bak.handle, &opened, &error) && opened.kind == os_kind::regular &&
            os_identify(crc_file_name, &crc, &error) && crc.kind == os_kind::regular &&
            (crc.device != opened.device || crc.inode != opened.inode) && read_note(bak.handle, &note)) {
            const outcome in = bring_in(bak.handle, note, &error);
            if (in != outcome::none)
                return failed(in, error);
        }
        // Brought in, or a note left on CRC.DAT itself by a run that ended before the
        // replace: either way no later run may act on it.
        if (bak.handle != no_handle)
            os_clear_note(bak.handle, backup_file_name);
    }
    // The removal needs no sync: a backup that a power cut brings back is
    // settled again by the next run, and its note shows what is in.
    if (!os_remove(backup_file_name, &error))
        return failed(outcome::cannot_delete_old_backup, error);
    return failed(outcome::none, 0);
}

// Everything from the lock to the report: the old file is opened, given
// its second name where it can have one, and packed into a new file that
// replaces it.
run_result pack_crc_file(std::int32_t cutoff)
{
    locked_directory locked;
    int error = 0;
    switch (os_lock_directory(&locked.dir, &error)) {
    case os_lock_result::held:
    case os_lock_result::unsupported:
        break;
    case os_lock_result::busy:
        return failed(outcome::another_run_active, 0);
    case os_lock_result::failed:
        return failed(outcome::cannot_lock_directory, error);
    }
    // Termination is caught from here on, and SIGXFSZ and SIGIO ignored:
    // late records may be appended even while the backup is settled.
    os_catch_termination(backup_file_name, temp_file_name);
    const run_result settled = settle_backup();
    if (settled.what != outcome::none)
        return settled;

    run_files f{locked.dir};
    os_file_info old;
    if (!os_open_for_reading(crc_file_name, &f.in, &old, &error))
        return failed(outcome::cannot_open_input, error);
    if (old.kind != os_kind::regular) {
        close_quietly(&f.in);
        return failed(refusal_of(old.kind), 0);
    }
    // The new file must keep the owner and group of the old one, or its
    // writers could no longer append; only its owner or root can see to it.
    if (!os_may_carry_access(old)) {
        close_quietly(&f.in);
        run_result r = failed(outcome::crc_file_not_owned, 0);
        r.owner = old.owner;
        return r;
    }
    {
        const termination_held held;
        // Without a second name (no hard links, or none allowed) the old
        // file stays under CRC.DAT alone, held open, until the replace.
        f.second_name = os_link_open(f.in, crc_file_name, backup_file_name, &error);
        os_set_undo(f.second_name ? os_undo::drop_new_and_second_name : os_undo::drop_new);
    }

    // The new file is built under a name of its own; a leftover of a run
    // that ended early is removed first so that the exclusive create can
    // succeed.
    os_file_info leftover;
    if (!os_probe(temp_file_name, &leftover, &error) ||
        (leftover.kind != os_kind::absent && !os_remove(temp_file_name, &error)))
        return put_back(&f, outcome::cannot_delete_old_temp, error, temp_file::leftover);
    bool created = false;
    {
        // Held, so that a termination never removes CRC.TMP a moment
        // before it is made: on Windows the undo runs beside the run.
        const termination_held held;
        created = os_create_exclusive(temp_file_name, &f.out, &error);
        if (!created) {
            // The old data stays where it is: under CRC.DAT and, as the
            // message says, under CRC.BAK where it has that name too.
            os_set_undo(os_undo::nothing);
        }
    }
    if (!created) {
        close_quietly(&f.in);
        return failed(outcome::cannot_open_output, error);
    }
    return pack_into_place(&f, old, cutoff);
}

}  // namespace

std::int32_t parse_days(const char* arg)
{
    const char* p = arg;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    // Accumulate towards the limit on the side of the sign, so that the
    // most negative count can be written.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > limit)
            value = limit;
    }
    if (negative)
        return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(value > limit - 1 ? limit - 1 : value);
}

run_result run_packer(const char* arg)
{
    if (arg == nullptr)
        return failed(outcome::missing_parameter, 0);
    const std::int32_t days = parse_days(arg);
    if (days <= 0)
        return failed(outcome::bad_parameter, 0);

    // The name is looked at, not followed: a symbolic link, even a dangling
    // one, is there, and is refused below.
    os_file_info found;
    int error = 0;
    if (!os_probe(crc_file_name, &found, &error))
        return failed(outcome::cannot_check_crc_file, error);
    if (found.kind == os_kind::absent)
        return failed(outcome::nothing_to_do, 0);

    std::int64_t now = 0;
    std::int64_t cutoff = 0;
    const cutoff_verdict judged = judge_cutoff(days, &now, &cutoff, &error);
    if (judged != cutoff_verdict::usable)
        return failed(refusal_of(judged), error);

    // Only a regular file is packed: a FIFO or a device would never end, and
    // a link would be replaced by a file while what it names kept the old
    // data.
    if (found.kind != os_kind::regular)
        return failed(refusal_of(found.kind), 0);
    return pack_crc_file(static_cast<std::int32_t>(cutoff));
}
