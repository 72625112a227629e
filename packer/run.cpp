#include "packer/run.h"

#include <limits>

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

// Holds back terminations for as long as it lives.
class termination_held {
public:
    termination_held() { os_hold_termination(); }
    ~termination_held() { os_release_termination(); }
    termination_held(const termination_held&) = delete;
    termination_held& operator=(const termination_held&) = delete;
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

// How the old data is kept while the new file is built: under a second
// name beside CRC.DAT, which keeps its name throughout, or, where the file
// system has no hard links, renamed to CRC.BAK alone.
enum class aside { second_name, renamed };

// The files of a run once the old one is open.
struct run_files {
    const os_directory& dir;
    os_handle in = no_handle;
    os_handle out = no_handle;
    aside how = aside::second_name;
};

void close_quietly(os_handle* file)
{
    int ignored = 0;
    if (*file != no_handle)
        (void)os_close(*file, &ignored);
    *file = no_handle;
}

// After a failure before the new file is in place: closes both files, the
// partial new file goes, and the old data is left under CRC.DAT alone, as
// the run found it. Where it lay under CRC.BAK alone, it is renamed back.
run_result put_back(run_files* f, outcome what, int error)
{
    const termination_held held;
    os_set_undo(os_undo::nothing);
    close_quietly(&f->out);
    close_quietly(&f->in);
    run_result r = failed(what, error);
    int ignored = 0;
    (void)os_remove(temp_file_name, &ignored);  // a leftover is harmless: the next run removes it first
    if (f->how == aside::second_name) {
        // CRC.DAT never left its name; a second name that stays is deleted
        // as stale by the next run.
        (void)os_remove(backup_file_name, &ignored);
    } else if (!os_rename(backup_file_name, crc_file_name, &ignored)) {
        r.restore_failed = true;
    } else {
        (void)os_sync_directory(f->dir, &ignored);  // either name holds the old data whole
    }
    return r;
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

// Once the new file is in place, records that reached the old one after it
// was last read are appended to the new CRC.DAT. The old file is opened
// again under CRC.BAK, the name it has left; the descriptor that writes
// appends, so the records land safely among those the writers add
// meanwhile.
outcome append_late_records(const os_file_info& old, std::int32_t cutoff, pack_counts* counts, int* error)
{
    os_handle in = no_handle;
    os_file_info now;
    if (!os_open_for_reading(backup_file_name, &in, &now, error))
        return outcome::cannot_append_late_records;
    outcome result = outcome::none;
    os_handle late = no_handle;
    if (now.device != old.device || now.inode != old.inode || now.size <= counts->input.bytes_read) {
        // Nothing came late, or the name no longer holds the old file.
    } else if (!os_seek(in, counts->input.bytes_read, error) ||
               !os_open_for_appending(crc_file_name, &late, error)) {
        result = outcome::cannot_append_late_records;
    } else {
        const pack_status st = pack_more(in, late, cutoff, counts);
        if (st != pack_status::ok) {
            *error = counts->error;
            result = outcome::cannot_append_late_records;
        } else if (sync_and_catch_up(in, late, cutoff, counts, error) != outcome::none) {
            result = outcome::cannot_append_late_records;
        }
        int close_error = 0;
        if (!os_close(late, &close_error) && result == outcome::none) {
            *error = close_error;
            result = outcome::cannot_append_late_records;
        }
    }
    close_quietly(&in);  // only read: nothing to lose
    return result;
}

// Builds the new file as CRC.TMP from the open old file, reading it to its
// end however much it grows, makes it durable and moves it onto CRC.DAT in
// one step; then appends what came late, and lets the old data go.
run_result pack_into_place(run_files* f, const os_file_info& old, std::int32_t cutoff)
{
    int error = 0;
    if (!os_copy_access(f->out, old, &error))
        return put_back(f, outcome::cannot_set_permissions, error);
    pack_counts counts;
    const pack_status st = pack_records(f->in, f->out, cutoff, &counts);
    if (st != pack_status::ok)
        return put_back(f, failure_of(st), counts.error);
    // The new file must be on disk before a name points at it: otherwise a
    // power cut after the rename can leave CRC.DAT empty or short.
    const outcome synced = sync_and_catch_up(f->in, f->out, cutoff, &counts, &error);
    if (synced != outcome::none)
        return put_back(f, synced, error);
    if (!os_close(f->out, &error)) {
        f->out = no_handle;
        return put_back(f, outcome::close_failed, error);
    }
    f->out = no_handle;
    // Closed before the replace, which Windows refuses on a file that is
    // open; what reaches the old file from here on is read after it.
    if (!os_close(f->in, &error)) {
        f->in = no_handle;
        return put_back(f, outcome::read_failed, error);
    }
    f->in = no_handle;
    {
        // Held until the late records are in: a termination in between
        // would leave them in the old file alone.
        const termination_held held;
        if (!os_rename(temp_file_name, crc_file_name, &error))
            return put_back(f, outcome::cannot_rename_into_place, error);
        os_set_undo(os_undo::nothing);
        // The backup may go only once the rename is durable; until then a
        // power cut could bring back the old directory entry without the
        // new file. The sync also gives a writer that opened the old file
        // just before the rename the time to finish its record.
        int sync_error = 0;
        const bool synced_directory = os_sync_directory(f->dir, &sync_error);
        const outcome late = append_late_records(old, cutoff, &counts, &error);
        if (late != outcome::none)
            return failed(late, error);
        if (!synced_directory)
            return failed(outcome::cannot_sync_directory, sync_error);
    }
    if (!os_remove(backup_file_name, &error))
        return failed(outcome::cannot_delete_backup, error);
    // The removal needs no sync: a backup that a power cut brings back
    // beside a complete CRC.DAT is deleted by the next run.
    run_result r;
    r.what = outcome::packed;
    r.kept = counts.kept;
    r.removed = counts.removed;
    return r;
}

// Everything from the lock to the report: the old file is opened, given
// its second name, and packed into a new file that replaces it.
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

    // With the lock held, a CRC.BAK beside CRC.DAT is left by a run that
    // ended early: a second name of the CRC file, or a copy of data that
    // CRC.DAT holds as well. It goes before the CRC file is opened: Windows
    // removes a name of an open file only once the file is closed.
    if (!os_remove(backup_file_name, &error))
        return failed(outcome::cannot_delete_old_backup, error);
    run_files f{locked.dir};
    os_file_info old;
    if (!os_open_for_reading(crc_file_name, &f.in, &old, &error))
        return failed(outcome::cannot_open_input, error);
    if (old.kind != os_kind::regular) {
        close_quietly(&f.in);
        return failed(refusal_of(old.kind), 0);
    }
    os_catch_termination(crc_file_name, backup_file_name, temp_file_name);
    {
        const termination_held held;
        if (os_link(crc_file_name, backup_file_name, &error)) {
            f.how = aside::second_name;
            os_set_undo(os_undo::drop_new_and_second_name);
        } else if (os_rename(crc_file_name, backup_file_name, &error)) {
            f.how = aside::renamed;
            os_set_undo(os_undo::drop_new_and_put_back);
        } else {
            close_quietly(&f.in);
            return failed(outcome::cannot_rename_to_backup, error);
        }
    }

    // The new file is built under a name of its own; a leftover of a run
    // that ended early is removed first so that the exclusive create can
    // succeed. Should that fail, the old data stays where it is, and the
    // message says where.
    if (!os_remove(temp_file_name, &error) || !os_create_exclusive(temp_file_name, &f.out, &error)) {
        os_set_undo(os_undo::nothing);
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
