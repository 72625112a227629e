// SPDX-License-Identifier: MIT
// What a noted CRC.BAK still owes CRC.DAT: one judgement, made by the run
// that brings its late records in and by the previews that count them, so
// that the counts cannot differ. It only reads: the two files, their
// notes, and CRC.DAT at the place the note names, no further.
#pragma once

#include <cstdint>
#include <vector>

#include "late/note.h"
#include "platform/os.h"

// Reads a CRC file record by record, in blocks of its own, beside the
// block reader of another file.
class record_stream {
public:
    explicit record_stream(os_handle file);

    // The next record, or false at the end (*failed set, with *error, on a
    // failure).
    bool next(unsigned char* rec, bool* failed, int* error);

private:
    os_handle file_;
    std::vector<unsigned char> buffer_;
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
};

enum class owed_verdict {
    owed,             // *from says where the records begin that CRC.DAT lacks
    foreign,          // the note is not the one a run wrote for these two files
    backup_failed,    // CRC.BAK could not be read
    crc_file_failed,  // CRC.DAT or its anchor could not be read
};

// Judges the note of CRC.BAK (open as `bak`, described as `bak_info`)
// against CRC.DAT (open as `dat`, described as `dat_info`) at `now`:
// - the note fits both files, and CRC.DAT's anchor vouches for it, where
//   notes go with a renamed file;
// - the records it says the run read into CRC.DAT are there: those after
//   the anchor's `from` (after the header where there is no anchor), by
//   reading both files;
// - planned: every kept record from the note's `from` on is owed;
// - landed: the noted records are where the note says, byte for byte, and
//   what follows them is owed;
// - appending: the backlog is compared with CRC.DAT from where the
//   appending began, record by record, and what follows the records found
//   there is owed. A run that ended between two writes of its append thus
//   leaves the next one the rest, in time linear in the backlog. Where none
//   of them is at that place, another program may have written there
//   first: they are looked for where the first one owed stands further on.
owed_verdict judge_owed(os_handle bak, const os_file_info& bak_info, const late_note& note, os_handle dat,
                        const os_file_info& dat_info, std::int64_t now, std::int64_t* from, int* error);
