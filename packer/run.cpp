// SPDX-License-Identifier: MIT
// The run, in the order it goes: run_packer judges the argument, the clock
// and the name (judge_start); pack_crc_file locks the directory, settles an
// earlier run's CRC.BAK and opens the files; pack_into_place packs,
// replaces CRC.DAT and brings in the late records. put_back undoes a run
// that fails before the replace.
#include "packer/run.h"

#include <cstdint>

#include "crcfile/crc_file.h"
#include "judge/judge.h"
#include "packer/late.h"
#include "packer/pack.h"
#include "packer/recovery.h"
#include "platform/os.h"
#include "platform/scoped.h"

namespace {

// The directory, open and locked for the whole run, closed at its end.
class locked_directory {
public:
    locked_directory() = default;
    ~locked_directory() { os_close_directory(&dir); }
    locked_directory(const locked_directory&) = delete;
    locked_directory& operator=(const locked_directory&) = delete;
    os_directory dir;
};

// Everything a run holds once the old file is open.
struct run_state {
    explicit run_state(const os_directory& locked) : dir(locked) {}
    const os_directory& dir;
    os_file_info old;        // the old file as it was opened
    late_source source;      // the old file, read into the new one and then for late records
    os_handle out = no_handle;  // the new file, CRC.TMP until the replace
    bool second_name = false;   // the old file is also CRC.BAK
    int error = 0;              // the system's code of the last failure
    std::int64_t removed_late = 0;  // late records of an earlier run that their cutoff dropped
};

// Whether CRC.TMP is the run's own partial new file, or a leftover that
// could not be removed.
enum class temp_file { ours, leftover };

run_result pack_crc_file(std::int64_t now, std::int32_t cutoff);
run_result pack_into_place(run_state* run);
run_result build_new_file(run_state* run, os_file_info* made);
run_result check_names(run_state* run, const os_file_info& made);
run_result replace_crc_file(run_state* run);
run_result after_replace(run_state* run);
run_result put_back(run_state* run, outcome what, temp_file temp = temp_file::ours);

}  // namespace

run_result run_packer(const char* arg)
{
    std::int64_t now = 0;
    std::int32_t cutoff = 0;
    const run_result judged = judge_start(arg, &now, &cutoff);
    if (judged.what != outcome::no_failure)
        return judged;
    return pack_crc_file(now, cutoff);
}

namespace {

// Everything from the lock to the report: the old file is opened, given
// its second name where it can have one, and packed into a new file that
// replaces it.
run_result pack_crc_file(std::int64_t now, std::int32_t cutoff)
{
    locked_directory locked;
    int error = 0;
    switch (os_lock_directory(&locked.dir, &error)) {
    case os_lock_result::held:
    case os_lock_result::unsupported:
        break;
    case os_lock_result::busy: {
        // Busy for a run is busy; a lock that no run could hold is said so.
        os_file_info crc;
        int ignored = 0;
        run_result r = ended(outcome::another_run_active);
        if (os_probe(crc_file_name, &crc, &ignored) && crc.kind == os_kind::regular &&
            os_lock_held_by_stranger(locked.dir, crc.owner, &r.named))
            r.what = outcome::lock_held_by_stranger;
        return r;
    }
    case os_lock_result::failed:
        return ended(outcome::cannot_lock_directory, error);
    }
    // Who may pack is judged before anything changes, the settling of an
    // earlier run's CRC.BAK included; the room the new file needs once
    // that is settled, which may free some.
    const run_result may = judge_runner();
    if (may.what != outcome::no_failure)
        return may;
    std::string backup_owner;
    std::int64_t removed_late = 0;
    const outcome settled = settle_backup(now, cutoff, &backup_owner, &removed_late, &error);
    if (settled != outcome::no_failure) {
        run_result r = ended(settled, error);
        r.named = settled == outcome::backup_not_owned ? backup_owner : holder_named(settled);
        return r;
    }

    run_state run(locked.dir);
    run.source.cutoff = cutoff;
    run.removed_late = removed_late;
    const run_result opened = open_crc_file(&run.source.file, &run.old);
    if (opened.what != outcome::no_failure)
        return opened;
    {
        const termination_held held;
        // Without a second name (no hard links, or none allowed) the old
        // file stays under CRC.DAT alone, held open, until the replace.
        run.second_name = os_link_open(run.source.file, crc_file_name, backup_file_name, &run.error);
        os_set_undo(run.second_name ? os_undo::drop_new_and_second_name : os_undo::drop_new);
    }

    // The new file is built under a name of its own; a leftover of a run
    // that ended early is removed first so that the exclusive create can
    // succeed.
    os_file_info leftover;
    if (!os_probe(temp_file_name, &leftover, &run.error) ||
        (leftover.kind != os_kind::absent && !os_remove(temp_file_name, &run.error)))
        return put_back(&run, outcome::cannot_delete_old_temp, temp_file::leftover);
    bool created = false;
    {
        // Held, so that a termination never removes CRC.TMP a moment
        // before it is made: on Windows the undo runs beside the run.
        const termination_held held;
        created = os_create_exclusive(temp_file_name, &run.out, &run.error);
        std::int64_t bytes = 0;
        std::int64_t files = 0;
        int no_space = 0;
        int ignored = 0;
        if (!created && run.second_name && os_room_here(&bytes, &files, &no_space, &ignored) && files == 0 &&
            os_remove(backup_file_name, &ignored)) {
            // The second name took the last inode (a tmpfs counts names):
            // the run goes on without it, as where links fail, and leaves
            // no CRC.BAK beside a whole CRC.DAT.
            run.second_name = false;
            os_set_undo(os_undo::drop_new);
            created = os_create_exclusive(temp_file_name, &run.out, &run.error);
        }
        if (!created) {
            // The old data stays where it is: under CRC.DAT and, as the
            // message says, under CRC.BAK where it has that name too.
            os_set_undo(os_undo::nothing);
        }
    }
    if (!created) {
        close_quietly(&run.source.file);
        // The advice to rename CRC.BAK holds where the old data has its
        // second name; without one it never left CRC.DAT.
        return ended(run.second_name ? outcome::cannot_open_output : outcome::cannot_open_output_in_place,
                     run.error);
    }
    return pack_into_place(&run);
}

// Builds the new file as CRC.TMP from the open old file, reading it to its
// end however much it grows, makes it durable and moves it onto CRC.DAT in
// one step; then appends what came late, and lets the old data go.
run_result pack_into_place(run_state* run)
{
    os_file_info made;
    run_result r = build_new_file(run, &made);
    if (r.what == outcome::no_failure)
        r = check_names(run, made);
    if (r.what != outcome::no_failure)
        return r;
    // Without the note, terminations are held until the late records are
    // in: one in between would leave them in the old file alone.
    const termination_held late_held(!note_kept(run->source.kept));
    r = replace_crc_file(run);
    if (r.what != outcome::no_failure)
        return r;
    return after_replace(run);
}

// The new file, CRC.TMP, with the old one's access, its kept records to
// the old file's end, and the note on the old file; durable and closed.
// *made is the new file as it was made.
run_result build_new_file(run_state* run, os_file_info* made)
{
    late_source& source = run->source;
    if (!os_copy_access(run->out, source.file, run->old, &run->error))
        return put_back(run, outcome::cannot_set_permissions);
    // The name CRC.TMP must still hold this file at the replace.
    if (!os_describe(run->out, made, &run->error))
        return put_back(run, outcome::cannot_describe_output);
    const pack_status st = pack_records(source.file, run->out, source.cutoff, &source.progress);
    if (st != pack_status::ok) {
        run->error = source.progress.error;
        return put_back(run, failure_of(st));
    }
    // How far the old file was read is noted on it, so that a run that
    // finds it under CRC.BAK after a kill or a power cut brings in what
    // reached it later. Noted before the new file is synced, the note
    // mostly goes to disk with it; where no note can be kept, the run goes
    // on without.
    if (run->second_name)
        (void)plan_note(&source.kept, source.file, run->old, *made, records_read_to(source.progress.input),
                        source.cutoff, run->out, &run->error);
    // The new file must be on disk before a name points at it: otherwise a
    // power cut after the rename can leave CRC.DAT empty or short.
    const outcome synced = sync_and_catch_up(&source, run->out, &run->error);
    if (synced != outcome::no_failure)
        return put_back(run, synced);
    // A note that was written must follow the reading, and be durable
    // before the replace: a stale one would have a later run append again
    // what the new file holds. Where that fails, nothing is changed.
    if (!note_read_on(&source.kept, source.file, records_read_to(source.progress.input), &run->error))
        return put_back(run, outcome::cannot_note_reading);
    const bool closed = os_close(run->out, &run->error);
    run->out = no_handle;
    if (!closed)
        return put_back(run, outcome::close_failed);
    return ended(outcome::no_failure);
}

// Whether both names still hold what the run knows: CRC.DAT the file that
// was read, CRC.TMP the file that was written.
run_result check_names(run_state* run, const os_file_info& made)
{
    // One put in CRC.DAT's place meanwhile is not replaced by the old data.
    os_file_info named;
    if (!os_identify(crc_file_name, &named, &run->error))
        return put_back(run, outcome::cannot_check_crc_file);
    if (named.kind != os_kind::regular || named.device != run->old.device || named.inode != run->old.inode) {
        run->error = 0;
        return put_back(run, outcome::crc_file_replaced);
    }
    // Another file put in CRC.TMP's place would become CRC.DAT.
    os_file_info temp;
    if (!os_identify(temp_file_name, &temp, &run->error))
        return put_back(run, outcome::cannot_rename_into_place);
    if (temp.kind != os_kind::regular || temp.device != made.device || temp.inode != made.inode) {
        run->error = 0;
        return put_back(run, outcome::temp_file_replaced, temp_file::leftover);
    }
    return ended(outcome::no_failure);
}

// CRC.TMP becomes CRC.DAT in one step; from then on nothing is undone.
run_result replace_crc_file(run_state* run)
{
    const termination_held held;
    switch (os_replace(temp_file_name, crc_file_name, &run->source.file, &run->error)) {
    case os_replace_result::replaced:
        break;
    case os_replace_result::failed:
        return put_back(run, outcome::cannot_rename_into_place);
    case os_replace_result::old_not_closed:
        return put_back(run, outcome::cannot_close_input);
    case os_replace_result::new_held_open:
        return put_back(run, outcome::temp_file_held_open);
    case os_replace_result::old_held_open:
        return put_back(run, outcome::crc_file_held_open);
    }
    os_set_undo(os_undo::nothing);
    return ended(outcome::no_failure);
}

// After the replace: the rename made durable, the late records brought in
// and the old data let go.
run_result after_replace(run_state* run)
{
    late_source& source = run->source;
    // The backup may go only once the rename is durable; until then a power
    // cut could bring back the old directory entry without the new file.
    int sync_error = 0;
    const bool synced_directory = os_sync_directory(run->dir, &sync_error);
    open_file old_file;
    old_file.handle = source.file;
    const outcome late = append_late_records(&source, run->old, run->second_name, &run->error);
    if (late != outcome::no_failure) {
        run_result r = ended(late, run->error);
        r.named = holder_named(late);
        return r;
    }
    if (!synced_directory)
        return ended(outcome::cannot_sync_directory, sync_error);
    if (run->second_name) {
        clear_spent_note(&source.kept, old_file.handle);  // the late records are in
        close_quietly(&old_file.handle);  // Windows removes a name of an open file only once it is closed
        if (!os_remove(backup_file_name, &run->error))
            return ended(outcome::cannot_delete_backup, run->error);
    }
    // The removal needs no sync: a backup that a power cut brings back
    // beside a complete CRC.DAT is found complete by the next run.
    run_result r;
    r.what = outcome::packed;
    r.kept = source.progress.kept;
    r.removed = source.progress.removed + run->removed_late;
    return r;
}

// After a failure before the new file is in place: closes both files, the
// partial new file goes, and so does the second name: CRC.DAT never left
// its name and holds the old data, as the run found it.
run_result put_back(run_state* run, outcome what, temp_file temp)
{
    const termination_held held;
    os_set_undo(os_undo::nothing);
    close_quietly(&run->out);
    if (run->second_name)
        drop_note(&run->source.kept, run->source.file);  // the replace never came: nothing is late
    close_quietly(&run->source.file);
    int ignored = 0;
    if (temp == temp_file::ours)
        (void)os_remove(temp_file_name, &ignored);  // a leftover is harmless: the next run removes it first
    if (run->second_name)
        (void)os_remove(backup_file_name, &ignored);  // else deleted as stale by the next run
    return ended(what, run->error);
}

}  // namespace
