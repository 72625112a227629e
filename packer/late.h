// SPDX-License-Identifier: MIT
// Late records: those that reach the old CRC file after it was read for the
// last time. They are read into the new file until the replace, and
// appended to the new CRC.DAT after it, once no writer holds the old file
// any more; the note on the old file tells a later run how far they went.
#pragma once

#include <cstdint>

#include "crcfile/blocks.h"
#include "outcome/outcome.h"
#include "packer/pack.h"
#include "platform/os.h"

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

// The old file as the source of late records: where its reading stands,
// the cutoff its records are judged by, and its note.
struct late_source {
    os_handle file = no_handle;
    std::int32_t cutoff = 0;
    pack_progress progress;
    late_note note;
    bool noted = false;  // the note is kept on the file and must follow the appending
};

// Writes source->note on the old file, and syncs it when asked.
bool write_note(const late_source& source, int* error);
bool sync_note(const late_source& source, int* error);

// Reads the note of an old file; false when it has none that parses.
bool read_note(os_handle old, late_note* note);

// The first byte of the file that the reading has not taken into whole
// records yet: the records begin after the header, whatever came of it.
std::int64_t records_read_to(const block_reader& reader);

// Makes everything written to `out` durable, then packs what the old file
// gained during the sync, and again, until a sync passes with no growth or
// the rounds are done. Whatever it wrote is synced when it returns
// no_failure.
outcome sync_and_catch_up(late_source* source, os_handle out, int* error);

// Once the new file is in place: waits until nobody writes the old file any
// more, then appends to the new CRC.DAT whatever reached the old one after
// it was last read. source->file is the old file, still open, or no_handle
// where it had to be closed for the replace; it is then opened again under
// CRC.BAK when it has that name (`second_name`). `old` is the old file as
// the run opened it.
outcome append_late_records(late_source* source, const os_file_info& old, bool second_name, int* error);

// Appends what the old file holds past source->progress to CRC.DAT, with
// the others kept out while it is written, recording in the note where
// the appending began when the note is kept.
outcome append_from(late_source* source, int* error);
