// SPDX-License-Identifier: MIT
// Every way a run can end, and the one place that turns it into the text on
// standard output and the exit status.
#pragma once

#include <cstdint>
#include <cstdio>

enum exit_status : int {
    status_ok = 0,
    status_bad_parameter = 1,
    status_refused = 2,
    status_file_error = 3,
};

enum class outcome {
    none,  // no failure so far: what a step of the run returns when it succeeded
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
    crc_file_replaced,
    another_run_active,
    cannot_lock_directory,
    cannot_delete_old_backup,
    cannot_delete_old_temp,
    cannot_open_input,
    cannot_open_output,
    cannot_set_permissions,
    read_failed,
    write_failed,
    sync_failed,
    close_failed,
    cannot_rename_into_place,
    crc_file_held_open,
    cannot_append_late_records,
    late_writer_backup_kept,
    late_writer_unnamed,
    cannot_sync_directory,
    cannot_delete_backup,
};

struct run_result {
    outcome what = outcome::nothing_to_do;
    int error = 0;            // the system's code behind a file error, 0 if none
    std::uint32_t owner = 0;  // whose CRC.DAT it is, for crc_file_not_owned
    std::int64_t kept = 0;
    std::int64_t removed = 0;
};

// The program's own text for an outcome, without the system's reason.
const char* outcome_text(outcome what);

// Prints the empty line and the title line that open every run.
void print_banner(std::FILE* out, const char* title);

// Prints what the run ended with and returns its exit status. A failed
// print shows in the stream's error flag, which the caller checks once.
int report(std::FILE* out, const run_result& result);
