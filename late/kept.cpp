// SPDX-License-Identifier: MIT
#include "late/kept.h"

#include "crcfile/crc_file.h"
#include "platform/scoped.h"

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

// The note on the old file, known as CRC.BAK, written and made durable.
// Before the replace the write is held (`held`), as the note is kept under
// the second name that a termination removes: on Windows the undo runs
// beside the run. After it, nothing is undone.
bool write_note(const late_note& note, os_handle old_file, bool held, int* error)
{
    {
        const termination_held holding(held);
        if (!set_note_on(note, old_file, backup_file_name, error))
            return false;
    }
    return os_sync_note(old_file, error);
}

}  // namespace

bool note_kept(const kept_note& kept)
{
    return kept.state == kept_state::planned || kept.state == kept_state::appending ||
           kept.state == kept_state::landed;
}

kept_note found_note(const late_note& note)
{
    kept_note kept;
    kept.note = note;
    switch (stage_of(note)) {
    case note_stage::planned:
        kept.state = kept_state::planned;
        break;
    case note_stage::appending:
        kept.state = kept_state::appending;
        break;
    case note_stage::landed:
        kept.state = kept_state::landed;
        break;
    }
    return kept;
}

bool plan_note(kept_note* kept, os_handle old_file, const os_file_info& old, const os_file_info& made,
               std::int64_t from, std::int32_t cutoff, os_handle out, int* error)
{
    kept->state = kept_state::unkept;
    kept->note = late_note{};
    kept->note.old_file = id_of(old);
    kept->note.new_file = id_of(made);
    kept->note.from = from;
    kept->note.cutoff = cutoff;
    int ignored = 0;
    if (!os_random(&kept->note.token, sizeof kept->note.token, &ignored))
        return false;
    {
        const termination_held held;
        if (!set_note_on(kept->note, old_file, backup_file_name, error))
            return false;
    }
    // The new file carries the anchor that vouches for the note, made
    // durable by the new file's sync; a note without one is worth nothing,
    // and goes. Where notes do not follow a file, there is no anchor.
    if (os_note_follows_the_file() && !set_note_on(kept->note, out, temp_file_name, &ignored)) {
        const termination_held held;
        os_clear_note(old_file, backup_file_name);
        return false;
    }
    kept->state = kept_state::planned;
    return true;
}

bool note_read_on(kept_note* kept, os_handle old_file, std::int64_t from, int* error)
{
    if (!note_kept(*kept))
        return true;
    if (kept->note.from == from)
        return os_sync_note(old_file, error);
    kept->note.from = from;
    return write_note(kept->note, old_file, true, error);
}

bool note_appending(kept_note* kept, os_handle old_file, std::int64_t from, std::int64_t append, int* error)
{
    if (!note_kept(*kept))
        return true;
    kept->note.from = from;
    kept->note.append = append;
    kept->note.at = -1;
    kept->note.to = -1;
    kept->note.length = -1;
    kept->state = kept_state::appending;
    return write_note(kept->note, old_file, false, error);
}

bool note_landed(kept_note* kept, os_handle old_file, std::int64_t to, std::int64_t length, int* error)
{
    if (!note_kept(*kept))
        return true;
    kept->note.at = kept->note.append;
    kept->note.to = to;
    kept->note.length = length;
    kept->state = kept_state::landed;
    return write_note(kept->note, old_file, false, error);
}

void drop_note(kept_note* kept, os_handle old_file)
{
    os_clear_note(old_file, backup_file_name);
    kept->state = kept_state::cleared;
}

void clear_spent_note(kept_note* kept, os_handle old_file)
{
    os_clear_note(old_file, backup_file_name);
    if (kept->state != kept_state::unkept && os_note_follows_the_file())
        os_clear_note_of(crc_file_name);
    kept->state = kept_state::cleared;
}
