// SPDX-License-Identifier: MIT
// What a run would do, judged before anything changes: the argument, the
// clock and the name; a CRC.BAK that an earlier run left; the CRC file as
// it is opened. norvex judges with these on its way, norvex-info's
// preview with nothing changed; nothing here writes.
#pragma once

#include <cstdint>
#include <string>

#include "late/note.h"
#include "outcome/outcome.h"
#include "platform/os.h"

// A run_result of `what` alone.
run_result ended(outcome what, int error = 0);

// The argument, the directory the run is in, the name CRC.DAT and the
// clock, in this order, for a run with the command-line argument `arg`
// (nullptr when there is none). no_failure, with *now and *cutoff set,
// where the run goes on to the lock.
run_result judge_start(const char* arg, std::int64_t* now, std::int32_t* cutoff);

// Whether this runner may pack CRC.DAT at all, judged before anything
// changes, the settling of an earlier run's CRC.BAK included: a regular
// file whose owner and group this runner can give a new file. The file is
// closed again: a descriptor of the run's own would keep that settling's
// write lease from being granted.
run_result judge_runner();

// The room that the leftovers a run removes before it makes CRC.TMP give
// back, in bytes and files: a CRC.TMP of a run that ended early and, as a
// preview finds it, the CRC.BAK that the run settles first (gone already
// by the time the run itself looks).
void room_of_leftovers(std::int64_t* bytes, std::int64_t* files);

// Opens CRC.DAT for reading into *file, described by *old, and judges
// whether this runner may pack it as it was opened. no_failure with the
// file open; anything else with it closed again.
run_result open_crc_file(os_handle* file, os_file_info* old);

// What the name CRC.BAK holds, as a run finds it before the CRC file is
// opened.
enum class backup_found {
    absent,       // no such name
    waits,        // CRC.DAT is no regular file: CRC.BAK waits for one to be settled against
    second_name,  // a second name of CRC.DAT, left by a run that ended before the replace
    old_file,     // the old file of another run: judged by judge_backup once nobody writes it
    not_a_file,   // neither a file nor absent: a stale name, removed
};

// Looks at CRC.BAK and, where it is a file, opens it into *bak (closed by
// the caller) described by *info. Returns no_failure with *found set, or
// the failure with *error (and *owner, named, for backup_not_owned) set.
outcome find_backup(os_handle* bak, os_file_info* info, backup_found* found, std::string* owner, int* error);

// Judges the old file of another run, open as `bak`, once nobody writes it
// any more: either every record of it that a run at `cutoff` keeps is in
// CRC.DAT already (no_failure, *owed false), or its note binds it to
// CRC.DAT and its late records from *from on are owed (no_failure, *owed
// true, *note read). Anything else is the failure, with *error set. *info
// is described again, as the file is now.
outcome judge_backup(os_handle bak, os_file_info* info, std::int64_t now, std::int32_t cutoff, bool* owed,
                     late_note* note, std::int64_t* from, int* error);


// Who holds a file open for writing where that kept a run from its late
// records, for the message of `what` (new_file_still_written: CRC.DAT;
// old_file_written_when_settled and old_file_still_written: CRC.BAK): " (process
// PID, COMMAND)" where such a process can be seen, else empty.
std::string holder_named(outcome what);

// What a run of norvex with `arg` would end with here and now, judged by
// the checks the run makes before it changes anything, in its order, with
// nothing changed, no lock taken and no writer waited for. `packed` means
// the run would go on to pack; the counts are left to the caller, with the
// time and the cutoff judged, in *now and *cutoff.
run_result foresee_run(const char* arg, std::int64_t* now, std::int32_t* cutoff);
