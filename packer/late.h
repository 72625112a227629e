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

// Which file a note speaks of: its device and inode (on Windows its volume
// serial and file index).
struct file_id {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

file_id id_of(const os_file_info& info);
bool same_file(const file_id& a, const os_file_info& b);

// The note the old file carries from just before the replace until the
// late records are in. It binds the two files it speaks of, the old one
// and the new CRC.DAT, and says:
// - `from`: where in the old file the records begin that the new one lacks;
// - `cutoff`: the cutoff they are judged by;
// - `append`: the size of CRC.DAT when the appending of them began, -1
//   before it began;
// - `at`, `to` and `length`: once the appending is done, that the kept
//   records of the old file from `from` to `to` are the `length` bytes of
//   CRC.DAT from `at` (-1 before).
// A check over the text keeps a damaged note from being acted on.
struct late_note {
    file_id old_file;
    file_id new_file;
    std::int64_t from = 0;
    std::int32_t cutoff = 0;
    std::int64_t append = -1;
    std::int64_t at = -1;
    std::int64_t to = -1;
    std::int64_t length = -1;
};

enum class note_read { found, none, damaged, failed };

// The old file as the source of late records: where its reading stands,
// the cutoff its records are judged by, and its note.
struct late_source {
    os_handle file = no_handle;
    std::int32_t cutoff = 0;
    pack_progress progress;
    late_note note;
    bool noted = false;  // the note is kept on the file and must follow the appending
};

// Writes source.note on the old file, or syncs it.
bool write_note(const late_source& source, int* error);
bool sync_note(const late_source& source, int* error);

// Reads the note of an old file: found and well formed, none, damaged
// (it does not parse, or its check does not match), or failed with *error.
note_read read_note(os_handle old, late_note* note, int* error);

// The first byte of the file that the reading has not taken into whole
// records yet: the records begin after the header, whatever came of it.
std::int64_t records_read_to(const block_reader& reader);

// Whether `offset` is where a record of a CRC file begins, or its end.
bool on_record_grid(std::int64_t offset);

// Makes everything written to `out` durable, then packs what the old file
// gained during the sync, and again, until a sync passes with no growth or
// the rounds are done. Whatever it wrote is synced when it returns
// no_failure.
outcome sync_and_catch_up(late_source* source, os_handle out, int* error);

// Waits until no writer holds the old file: through a read lease, held
// on return when *leased; where leases are refused, by looking at the
// other processes' open files; where the file system has none, until it
// stops growing for a moment. `refused` says that it cannot be told.
os_wait_result wait_for_writers(os_handle old, bool* leased, int* error);

// Once the new file is in place: waits until nobody writes the old file any
// more, then appends to the new CRC.DAT whatever reached the old one after
// it was last read. source->file is the old file, still open, or no_handle
// where it had to be closed for the replace; it is then opened again under
// CRC.BAK when it has that name (`second_name`). `old` is the old file as
// the run opened it.
outcome append_late_records(late_source* source, const os_file_info& old, bool second_name, int* error);

// Appends the kept records of the old file past source->progress to
// CRC.DAT, with the others kept out while it is written and in one pass
// that a later run can find by position: the note says where the
// appending began before anything is written, and where the records
// landed once they are durable. A write that fails is cut back, so that
// no stray bytes stay in CRC.DAT.
outcome append_from(late_source* source, int* error);

// Whether the kept records (at `cutoff`) of `old` from `from` to `to` (-1:
// its end) are the bytes of `dat` from `at` on: *same says so. *length is
// the number of bytes they take.
bool records_match(os_handle old, std::int64_t from, std::int64_t to, std::int32_t cutoff, os_handle dat,
                   std::int64_t at, bool* same, std::int64_t* length, int* error);
