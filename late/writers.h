// SPDX-License-Identifier: MIT
// The writers of the two files of the late records: the old file, which the
// run waits on until nobody writes it any more, and the new CRC.DAT, which
// it appends to with nobody else in the middle of a record. Through leases
// where the kernel gives them, the kernel's word where only that can be had,
// and the others' open files where even that cannot.
#pragma once

#include <cstdint>

#include "outcome/outcome.h"
#include "platform/os.h"
#include "platform/scoped.h"

// What the others' open files, as seen, say of CRC.DAT's writers: none, or
// the outcome that holds the late records up (new_file_still_written,
// new_file_writers_unknown). The run and the preview judge by it alike.
outcome crc_file_writers(os_writers seen);

// Waits until no writer holds the old file: through a read lease, held
// on return when *leased; where leases are refused, by looking at the
// other processes' open files; where the file system has none, until it
// stops growing for a moment. `refused` says that it cannot be told.
os_wait_result wait_for_writers(os_handle old, bool* leased, int* error);

// CRC.DAT open for appending, with nobody in the middle of a record when
// the late records go in: the others kept out by a write lease while it is
// written; where the lease cannot be had (a reader holds the file, or this
// runner may take none), the kernel's word, before each write, that
// nobody has it open for writing; where even that cannot be had, nobody
// else seen to have it open for writing.
class crc_file_appending {
public:
    crc_file_appending() = default;
    ~crc_file_appending()
    {
        if (leased)
            os_release_lease(file.handle);
    }
    crc_file_appending(const crc_file_appending&) = delete;
    crc_file_appending& operator=(const crc_file_appending&) = delete;

    // Opens CRC.DAT and waits until it ends on a record boundary;
    // new_file_mid_record where a writer stays between the halves of
    // its record past the wait.
    outcome open(int* error);

    // Describes CRC.DAT into *info just before a write. Without the write
    // lease, it is first let go and tested: nobody may have it open for
    // writing, or the write waits, up to 2 seconds (new_file_still_written
    // past that). Between the test and the write a writer that opens it
    // anew is not kept out; the record-boundary check stands for that.
    outcome ready_to_write(os_file_info* info, int* error);

    // Waits until CRC.DAT, described in *info, ends on a record boundary,
    // and describes it again meanwhile: false where it does not within the
    // wait (info->size -1 where it could not be described). With the lease
    // held nobody can finish the record: it was cut off for good, and is
    // left for a person.
    bool reach_boundary(os_file_info* info, int* error);

    // Syncs, gives the others back their turn and closes.
    bool finish(int* error);

    open_file file;
    os_file_info crc;       // CRC.DAT as it was first opened
    bool leased = false;
    bool tested = false;    // no write lease: each write waits for the kernel's word
    std::int64_t size = 0;  // of CRC.DAT when it stood on a record boundary
};
