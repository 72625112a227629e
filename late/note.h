// SPDX-License-Identifier: MIT
// The note that an old CRC file carries from just before the replace until
// its late records are in, and its twin on the new file: how a run writes
// them, and how a later run (or norvex-info) reads them and judges whether
// they may be acted on.
#pragma once

#include <cstdint>

#include "platform/os.h"

// Which file a note speaks of: its device and inode (on Windows its volume
// serial and file index).
struct file_id {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

file_id id_of(const os_file_info& info);
// Whether `b` is the file `a` names within the file system it lies on. The
// device number is not compared: it changes when the file system is
// mounted again (another loop device, another order of mounts), while the
// inode and the token shared by the two notes stay.
bool same_file(const file_id& a, const os_file_info& b);

// The note binds the two files it speaks of, the old one and the new
// CRC.DAT, through their identities and a random token that only the two
// notes of one run share, and says:
// - `from`: where in the old file the records begin that the new one lacks;
// - `cutoff`: the cutoff they are judged by;
// - `append`: the size of CRC.DAT when the appending of them began, -1
//   before it began;
// - `at`, `to` and `length`: once the appending is done, that the kept
//   records of the old file from `from` to `to` are the `length` bytes of
//   CRC.DAT from `at` (-1 before).
// A check over the text keeps a damaged note from being acted on; it is no
// seal: the anchor below is what another user cannot forge.
struct late_note {
    file_id old_file;
    file_id new_file;
    std::uint64_t token = 0;
    std::int64_t from = 0;
    std::int32_t cutoff = 0;
    std::int64_t append = -1;
    std::int64_t at = -1;
    std::int64_t to = -1;
    std::int64_t length = -1;
};

// Where the late records stand by the note: planned (none appended yet),
// appending (begun at `append`, its end not noted), landed (in at `at`).
enum class note_stage { planned, appending, landed };
note_stage stage_of(const late_note& note);

enum class note_read { found, none, damaged, failed };

// The note as text (os_note_size bytes), with its check; false where it
// does not fit.
bool render_note(const late_note& note, char* text);

// The note that `text` (a C string, as render_note writes it, with any
// blanks after it) holds, in *note; false where it does not parse, or
// does not read back as it would be written, check and all.
bool parse_note(const char* text, late_note* note);

// Reads the note of the open file `file`, known as `name`: found and well
// formed, none, damaged (it does not parse, or its check does not match),
// or failed with *error.
note_read read_note(os_handle file, const char* name, late_note* note, int* error);

// Whether `offset` is where a record of a CRC file begins, or its end.
bool on_record_grid(std::int64_t offset);

// Whether a note is one that a run wrote on the old file `bak` for the CRC
// file `dat`: bound to both, with positions on the record grid and inside
// the files, and a cutoff that a run could have used by `now`.
bool note_fits(const late_note& note, const os_file_info& bak, const os_file_info& dat, std::int64_t now);

// The anchor: the note as planned, which the run writes on its new file
// before the replace, where notes go with a file when it is renamed. Only
// the owner of CRC.DAT (or root) can change it, while anyone who may write
// the old file may write that file's note; so the note of CRC.BAK is acted
// on only when CRC.DAT's anchor names the same two files, the same token
// and cutoff, and a `from` that the note's does not go back before.
bool anchor_fits(const late_note& anchor, const late_note& note);
