// SPDX-License-Identifier: MIT
// Every way a run of norvex can end, and the one table of what each prints
// and which exit status it ends with. norvex prints from it, and
// norvex-batch reads a run's output back through it, so that a message
// cannot be written one way and read another.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

enum exit_status : int {
    status_ok = 0,
    status_bad_parameter = 1,
    status_refused = 2,
    status_file_error = 3,
};

enum class outcome {
    no_failure,  // what a step of the run returns when it succeeded
    packed,
    nothing_to_do,
    missing_parameter,
    bad_parameter,
    too_large,
    clock_unreadable,
    clock_past_limit,
    cannot_check_crc_file,
    crc_file_is_directory,
    crc_file_is_link,
    crc_file_is_fifo,
    crc_file_is_device,
    crc_file_is_socket,
    crc_file_is_other,
    crc_file_not_owned,
    owner_unreadable,
    crc_file_group_not_carried,
    crc_file_replaced,
    another_run_active,
    lock_held_by_stranger,
    cannot_lock_directory,
    cannot_delete_old_backup,
    cannot_delete_old_temp,
    cannot_open_input,
    cannot_open_output,
    cannot_open_output_in_place,
    cannot_set_permissions,
    read_failed,
    write_failed,
    sync_failed,
    close_failed,
    cannot_describe_output,
    cannot_close_input,
    cannot_rename_into_place,
    crc_file_held_open,
    temp_file_held_open,
    cannot_append_late_records,
    // Late records are read from the old file (under CRC.BAK) and appended
    // to the new one (CRC.DAT): an outcome about a writer that held them
    // up names the file it held, old_file_... or new_file_....
    old_file_still_written,   // past the wait; CRC.BAK kept, the next run brings in what it writes
    old_file_written_unkept,  // past the wait, with no second name: what it writes from now on is lost

    cannot_sync_directory,
    cannot_delete_backup,
    temp_file_replaced,
    cannot_note_reading,
    new_file_mid_record,  // another program stays in the middle of a record of CRC.DAT
    old_file_writers_unknown,  // no lease and not every process seen: CRC.BAK kept
    new_file_still_written,    // another program has CRC.DAT open for writing: CRC.BAK kept
    new_file_writers_unknown,  // no lease on CRC.DAT and not every process seen: CRC.BAK kept
    backup_unreadable,
    backup_not_owned,
    backup_note_damaged,
    backup_unaccounted,
    old_file_written_when_settled,  // an earlier run's CRC.BAK still has a writer
    started_elsewhere,
    cannot_check_start_directory,
    backup_without_crc_file,  // found by norvex-batch, which starts no run there
    count,  // not an outcome: how many there are, for a loop over them all
};

struct run_result {
    outcome what = outcome::nothing_to_do;
    int error = 0;            // the system's code behind a file error, 0 if none
    std::string named;        // whose file it is, for crc_file_not_owned and backup_not_owned; its group
                              // for crc_file_group_not_carried; who writes it, where that held a run up
                              // and can be seen
    std::int64_t kept = 0;
    std::int64_t removed = 0;
};

// The line of a run that packed, as printf formats it with the two counts.
#define NORVEX_COUNTS_FORMAT "Records Kept: %lld   Removed: %lld"

// The title line of norvex.
inline constexpr char norvex_title[] = "NORVEX 1.0 - CRC file packer";

// Prints the empty line and the title line that open every run.
void print_banner(std::FILE* out, const char* title);

// Prints what the run ended with and returns its exit status. A failed
// print shows in the stream's error flag, which the caller checks once.
int report(std::FILE* out, const run_result& result);

// What a run's output, past its banner and joined into one line with the
// blanks at either end trimmed, says of how it ended, given its exit
// status: the outcome whose text it is, with *kept and *removed for
// `packed`. A text that no outcome prints with that status reads as
// `no_failure`, which no run prints.
outcome read_report(std::string_view line, int status, std::int64_t* kept, std::int64_t* removed);

// What kind of end an outcome is, for whoever sums runs up.
enum class outcome_class {
    packed,
    nothing_to_do,
    // One of the refusals of the contract: the run looked at CRC.DAT or
    // the directory and would not go on (a file that is not regular,
    // another owner or group), rather than one where something failed on
    // the way, a lock or a look at CRC.DAT included.
    refusal,
    failure,     // something failed on the way
    for_person,  // CRC.BAK is kept until a person has looked
    busy,        // another run is packing the directory
};
outcome_class class_of(outcome what);

// The text of an outcome that names nobody and gives no reason, as the
// first line of its message.
const char* outcome_text(outcome what);
