// SPDX-License-Identifier: MIT
// Late records: those that reach the old CRC file after it was read for the
// last time. They are read into the new file until the replace, and
// appended to the new CRC.DAT after it, once no writer holds the old file
// any more; the note on the old file tells a later run how far they went.
#pragma once

#include <cstdint>

#include "crcfile/blocks.h"
#include "late/kept.h"
#include "outcome/outcome.h"
#include "platform/os.h"

// The old file as the source of late records: where its reading stands,
// the cutoff its records are judged by, and its note.
struct late_source {
    os_handle file = no_handle;
    std::int32_t cutoff = 0;
    pack_progress progress;
    kept_note kept;  // the note on the old file and its anchor
};

// The first byte of the file that the reading has not taken into whole
// records yet: the records begin after the header, whatever came of it.
std::int64_t records_read_to(const block_reader& reader);

// Once the new file is in place: waits until nobody writes the old file any
// more, then appends to the new CRC.DAT whatever reached the old one after
// it was last read. source->file is the old file, still open, or no_handle
// where it had to be closed for the replace; it is then opened again under
// CRC.BAK when it has that name (`second_name`). `old` is the old file as
// the run opened it.
outcome append_late_records(late_source* source, const os_file_info& old, bool second_name, int* error);

// Appends the kept records of the old file past source->progress to
// CRC.DAT, with nobody else in the middle of a record meanwhile, so that a
// later run can tell by position how far they went in: the note says
// where the appending began before anything is written, moves on where
// another program wrote in between, and says where the records landed
// once they are durable. The part of a write that fails is cut back, so
// that no stray bytes stay in CRC.DAT.
outcome append_from(late_source* source, int* error);
