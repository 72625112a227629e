// SPDX-License-Identifier: MIT
// The writers of the two files of the late records: the old file, which the
// run waits on until nobody writes it any more, and the new CRC.DAT, which
// it appends to with nobody else in the middle of a record. Through leases
// where the kernel gives them, the kernel's word where only that can be had,
// and the others' open files where even that cannot.
#pragma once

#include <cstdint>

#include "crcfile/crc_file.h"
#include "late/note.h"
#include "outcome/outcome.h"
#include "platform/os.h"
#include "platform/scoped.h"

// How long the run waits, after the replace, for the writers that still
// hold the old file to let go, and for the others to stand between records
// of the new one while the late records go in.
inline constexpr int late_wait_ms = 10000;
inline constexpr int alone_wait_ms = 2000;
// Where the file system cannot tell whether a writer holds a file, a spell
// this long without growth stands in.
inline constexpr int quiet_ms = 100;
inline constexpr int quiet_step_ms = 10;
// How often the other processes' open files are looked at where leases are
// refused.
inline constexpr int scan_step_ms = 20;

// What the others' open files, as seen, say of CRC.DAT's writers: none, or
// the outcome that holds the late records up (new_file_still_written,
// new_file_writers_unknown). The run and the preview judge by it alike.
outcome crc_file_writers(os_writers seen);

// Looks at the others' open files, every scan_step_ms for up to `ms`,
// until none of them has `file` open for writing: none then; unknown where
// not every process can be looked at; some where one still has it.
os_writers scan_until_unwritten(os_handle file, int ms);

// Waits, up to `ms`, until no other process is seen to have the open file
// open for writing: no_failure then; new_file_still_written where one still
// has it past the wait; new_file_writers_unknown where not every process can
// be looked at.
outcome wait_until_unwritten(os_handle file, int ms);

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
    outcome open(int* error)
    {
        if (!os_open_for_appending(crc_file_name, &file.handle, error) || !os_describe(file.handle, &crc, error))
            return outcome::cannot_append_late_records;
        switch (os_wait_until_alone(file.handle, alone_wait_ms, error)) {
        case os_wait_result::granted:
            leased = true;
            break;
        case os_wait_result::failed:
            return outcome::cannot_append_late_records;
        case os_wait_result::timed_out:
        case os_wait_result::refused:
            // Held open by another, a reader perhaps, or no write lease for
            // this runner: each write waits until nobody writes the file.
            tested = true;
            break;
        case os_wait_result::unsupported:
            // The file system keeps no leases; a writer that can be seen is
            // waited for, and nothing else can be told.
            if (wait_until_unwritten(file.handle, alone_wait_ms) == outcome::new_file_still_written)
                return outcome::new_file_still_written;
            break;
        }
        os_file_info info;
        const outcome ready = ready_to_write(&info, error);
        if (ready != outcome::no_failure)
            return ready;
        if (!reach_boundary(&info, error))
            return info.size < 0 ? outcome::cannot_append_late_records : outcome::new_file_mid_record;
        size = info.size;
        return outcome::no_failure;
    }

    // Describes CRC.DAT into *info just before a write. Without the write
    // lease, it is first let go and tested: nobody may have it open for
    // writing, or the write waits, up to alone_wait_ms (new_file_still_written
    // past that). Between the test and the write a writer that opens it
    // anew is not kept out; the record-boundary check stands for that.
    outcome ready_to_write(os_file_info* info, int* error)
    {
        if (tested) {
            // This run's own descriptor would count as a writer.
            close_quietly(&file.handle);
            switch (os_test_no_writers(crc_file_name, crc, alone_wait_ms, error)) {
            case os_wait_result::granted:
                break;
            case os_wait_result::timed_out:
                return outcome::new_file_still_written;
            case os_wait_result::refused:
            case os_wait_result::unsupported:
                // No lease of any kind for this runner: the others' open
                // files are all that tell, from now on.
                tested = false;
                break;
            case os_wait_result::failed:
                return outcome::cannot_append_late_records;
            }
            os_file_info reopened;
            if (!os_open_for_appending(crc_file_name, &file.handle, error) ||
                !os_describe(file.handle, &reopened, error))
                return outcome::cannot_append_late_records;
            if (reopened.device != crc.device || reopened.inode != crc.inode) {
                *error = 0;
                return outcome::cannot_append_late_records;  // another file took the name
            }
            if (!tested) {
                const outcome seen = wait_until_unwritten(file.handle, alone_wait_ms);
                if (seen != outcome::no_failure)
                    return seen;
            }
        }
        return os_describe(file.handle, info, error) ? outcome::no_failure : outcome::cannot_append_late_records;
    }

    // Waits until CRC.DAT, described in *info, ends on a record boundary,
    // and describes it again meanwhile: false where it does not within the
    // wait (info->size -1 where it could not be described). With the lease
    // held nobody can finish the record: it was cut off for good, and is
    // left for a person.
    bool reach_boundary(os_file_info* info, int* error)
    {
        const std::int64_t deadline = os_monotonic_ms() + alone_wait_ms;
        while (!on_record_grid(info->size)) {
            if (leased || os_monotonic_ms() >= deadline)
                return false;
            os_sleep(quiet_step_ms);
            if (!os_describe(file.handle, info, error)) {
                info->size = -1;
                return false;
            }
        }
        return true;
    }

    // Syncs, gives the others back their turn and closes.
    bool finish(int* error)
    {
        bool ok = os_sync(file.handle, error);
        if (leased)
            os_release_lease(file.handle);
        leased = false;
        int close_error = 0;
        if (!os_close(file.handle, &close_error) && ok) {
            *error = close_error;
            ok = false;
        }
        file.handle = no_handle;
        return ok;
    }

    open_file file;
    os_file_info crc;       // CRC.DAT as it was first opened
    bool leased = false;
    bool tested = false;    // no write lease: each write waits for the kernel's word
    std::int64_t size = 0;  // of CRC.DAT when it stood on a record boundary
};
