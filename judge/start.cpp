// SPDX-License-Identifier: MIT
// The checks of a run before its lock, and of the CRC file as it is opened.
#include "judge/judge.h"

#include <cstdlib>

#include "crcfile/crc_file.h"
#include "crcfile/cutoff.h"
#include "crcfile/days.h"
#include "platform/scoped.h"

namespace {

bool started_where_meant(int* error);
run_result judge_owner(os_handle file, const os_file_info& old);
run_result judge_opened(os_handle file, const os_file_info& old);
bool leftovers_free_a_file();
outcome refusal_of(os_kind kind);
outcome refusal_of(cutoff_verdict verdict);

}  // namespace

run_result judge_start(const char* arg, std::int64_t* now, std::int32_t* cutoff)
{
    if (arg == nullptr)
        return ended(outcome::missing_parameter);
    const std::int32_t days = parse_days(arg);
    if (days <= 0)
        return ended(outcome::bad_parameter);
    int error = 0;
    if (!started_where_meant(&error))
        // Where the directory could not even be looked at, that is what
        // is said: it may well be the one meant.
        return ended(error != 0 ? outcome::cannot_check_start_directory : outcome::started_elsewhere, error);

    // The name is looked at, not followed: a symbolic link, even a dangling
    // one, is there, and is refused below.
    os_file_info found;
    if (!os_probe(crc_file_name, &found, &error))
        return ended(outcome::cannot_check_crc_file, error);
    if (found.kind == os_kind::absent)
        return ended(outcome::nothing_to_do);

    std::int64_t judged_cutoff = 0;
    const cutoff_verdict judged = judge_cutoff(days, now, &judged_cutoff, &error);
    if (judged != cutoff_verdict::usable)
        return ended(refusal_of(judged), error);

    // Only a regular file is packed: a FIFO or a device would never end, and
    // a link would be replaced by a file while what it names kept the old
    // data.
    if (found.kind != os_kind::regular)
        return ended(refusal_of(found.kind));
    *cutoff = static_cast<std::int32_t>(judged_cutoff);
    return ended(outcome::no_failure);
}

run_result judge_runner()
{
    open_file judged;
    os_file_info old;
    int error = 0;
    if (!os_open_for_reading(crc_file_name, &judged.handle, &old, &error))
        return ended(outcome::cannot_open_input, error);
    if (old.kind != os_kind::regular)
        return ended(refusal_of(old.kind));
    return judge_owner(judged.handle, old);
}

void room_of_leftovers(std::int64_t* bytes, std::int64_t* files)
{
    std::int64_t backup_bytes = 0;
    std::int64_t backup_files = 0;
    os_room_freed_by(temp_file_name, bytes, files);
    os_room_freed_by(backup_file_name, &backup_bytes, &backup_files);
    *bytes += backup_bytes;
    *files += backup_files;
}

run_result open_crc_file(os_handle* file, os_file_info* old)
{
    int error = 0;
    if (!os_open_for_reading(crc_file_name, file, old, &error))
        return ended(outcome::cannot_open_input, error);
    const run_result judged = judge_opened(*file, *old);
    if (judged.what != outcome::no_failure)
        close_quietly(file);
    return judged;
}

run_result ended(outcome what, int error)
{
    run_result r;
    r.what = what;
    r.error = error;
    return r;
}

namespace {

// Whether this runner may give a new file the owner and group of the open
// CRC file: its writers could no longer append otherwise.
run_result judge_owner(os_handle file, const os_file_info& old)
{
    // Only its owner or root can see to the owner.
    run_result r = ended(outcome::no_failure);
    if (!os_may_carry_access(file, old, &r.error)) {
        r.what = r.error != 0 ? outcome::owner_unreadable : outcome::crc_file_not_owned;
        r.named = os_owner_name(file, old);
    } else if (!os_may_carry_group(old)) {
        // Nor could they, were its group lost: a group that is not the
        // runner's is refused before anything changes.
        r.what = outcome::crc_file_group_not_carried;
        r.named = os_group_name(old.group);
    } else {
        r.error = 0;
    }
    return r;
}

// Whether the leftovers that go before CRC.TMP is made give back a file
// of the file system's count.
bool leftovers_free_a_file()
{
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    room_of_leftovers(&bytes, &files);
    return files > 0;
}

// Whether the CRC file as it was opened may be packed by this runner.
run_result judge_opened(os_handle file, const os_file_info& old)
{
    if (old.kind != os_kind::regular)
        return ended(refusal_of(old.kind));
    run_result r = judge_owner(file, old);
    if (r.what != outcome::no_failure)
        return r;
    std::int64_t bytes = 0;
    std::int64_t files = 0;
    int no_space = 0;
    if (!os_may_replace(file, &r.error)) {
        // An immutable or append-only CRC.DAT or directory would refuse the
        // rename at the end, and an append-only directory the removal of
        // what the run made: refused before anything changes, as the
        // rename would be.
        r.what = outcome::cannot_rename_into_place;
    } else if (os_room_here(&bytes, &files, &no_space, &r.error) && files == 0 && !leftovers_free_a_file()) {
        // No file can be made: neither CRC.TMP nor, on some file systems,
        // the second name.
        r.what = outcome::cannot_open_output_in_place;
        r.error = no_space;
    } else {
        r.error = 0;
    }
    return r;
}

// Whether the run is in the directory that norvex-batch meant it for,
// where it names one: a program cannot always start in the directory it
// is given (Windows starts it elsewhere for some names), and a run
// anywhere else would say "nothing to do" where a file waits.
bool started_where_meant(int* error)
{
    const char* meant = std::getenv(directory_id_variable);
    if (meant == nullptr)
        return true;
    os_file_info here;
    if (!os_identify(".", &here, error))
        return false;
    return here.kind == os_kind::directory && directory_id_text(here.device, here.inode) == meant;
}

outcome refusal_of(os_kind kind)
{
    switch (kind) {
    case os_kind::directory:
        return outcome::crc_file_is_directory;
    case os_kind::symbolic_link:
        return outcome::crc_file_is_link;
    case os_kind::fifo:
        return outcome::crc_file_is_fifo;
    case os_kind::device:
        return outcome::crc_file_is_device;
    case os_kind::socket:
        return outcome::crc_file_is_socket;
    case os_kind::absent:
    case os_kind::regular:
    case os_kind::other:
        break;
    }
    return outcome::crc_file_is_other;
}

outcome refusal_of(cutoff_verdict verdict)
{
    switch (verdict) {
    case cutoff_verdict::too_large:
        return outcome::too_large;
    case cutoff_verdict::clock_unreadable:
        return outcome::clock_unreadable;
    case cutoff_verdict::clock_past_limit:
    case cutoff_verdict::usable:
        break;
    }
    return outcome::clock_past_limit;
}

}  // namespace
