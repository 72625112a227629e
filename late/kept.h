// SPDX-License-Identifier: MIT
// The note a run keeps on the old CRC file and its anchor on the new one,
// through their states, each step a function of its own:
//
//   unkept    no note: none could be written, or the run never got to it
//   planned   the note and the anchor name both files and where the late
//             records begin; before the replace it follows the reading
//   appending the late records are going in, from `append` in CRC.DAT on
//   landed    they are in, durable, at `at`
//   cleared   the note is gone, and the anchor with it
//
// Every write of the note is durable before the step that relies on it.
// A run that ends before the replace drops the note (drop_note); its
// anchor is on the new file, which goes. Once the late records are in, the
// note and the anchor are spent (clear_spent_note). At a termination the
// platform's undo removes the note with the second name it is kept under
// (platform/termination.h); after the replace nothing is undone, and the
// note tells the next run what is left.
#pragma once

#include <cstdint>

#include "late/note.h"
#include "platform/os.h"

enum class kept_state { unkept, planned, appending, landed, cleared };

struct kept_note {
    late_note note;
    kept_state state = kept_state::unkept;
};

// Whether the note is on the old file, and must follow what the run does.
bool note_kept(const kept_note& kept);

// The note that a later run finds on CRC.BAK, in the state it names.
kept_note found_note(const late_note& note);

// unkept -> planned: the note of the old file `old` (open as `old_file`)
// for the new one (`made`, open as `out`), with a fresh token, the records
// from `from` on owed and judged by `cutoff`; its anchor on the new file.
// False, and unkept with nothing left on either file, where either cannot
// be written: the run goes on without.
bool plan_note(kept_note* kept, os_handle old_file, const os_file_info& old, const os_file_info& made,
               std::int64_t from, std::int32_t cutoff, os_handle out, int* error);

// planned: the note follows the reading of what reached the old file
// meanwhile (`from`), and is made durable; false where it cannot be, and
// the replace must not come. True without a write where no note is kept.
bool note_read_on(kept_note* kept, os_handle old_file, std::int64_t from, int* error);

// planned or appending -> appending: the late records from `from` on go
// into CRC.DAT from `append` on; durable before anything more is written.
bool note_appending(kept_note* kept, os_handle old_file, std::int64_t from, std::int64_t append, int* error);

// appending -> landed: the kept records from note.from to `to` are the
// `length` bytes of CRC.DAT from `append` on; durable.
bool note_landed(kept_note* kept, os_handle old_file, std::int64_t to, std::int64_t length, int* error);

// -> cleared, before the replace: the note on the old file (open as
// `old_file`, or no_handle) goes; nothing is late.
void drop_note(kept_note* kept, os_handle old_file);

// -> cleared, once the late records are in: the note on the old file goes,
// and the anchor on CRC.DAT with it, while CRC.BAK still holds its name
// (an anchor left beside a free name could vouch for a file that another
// user links in there). A note that no run of this one kept is cleared as
// well where `old_file` has one.
void clear_spent_note(kept_note* kept, os_handle old_file);
