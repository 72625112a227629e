#include "packer/outcome.h"

#include <cinttypes>

#include "crcfile/cutoff.h"
#include "platform/os.h"

namespace {

struct message {
    outcome what;
    int status;
    const char* text;  // printed as it stands, or followed by the reason
    bool with_reason;  // append the system's reason for the failure
};

// The first texts are the program's contract with the scripts that run it
// and are printed exactly; the others name the file operation that failed.
constexpr message messages[] = {
    {outcome::nothing_to_do, status_ok, "", false},
    {outcome::missing_parameter, status_ok, "Missing parameter - # of days to keep", false},
    {outcome::bad_parameter, status_bad_parameter, "Error in parameter - # of days to keep", false},
    {outcome::too_large, status_refused, too_large_text, false},
    {outcome::cannot_open_input, status_file_error, "Error in opening input file", false},
    {outcome::cannot_open_output, status_file_error,
     "Error in opening output file. \n Rename CRC.BAK to CRC.DAT", false},
    {outcome::clock_unreadable, status_refused, clock_unreadable_text, true},
    {outcome::clock_past_limit, status_refused, clock_past_limit_text, false},
    {outcome::cannot_check_crc_file, status_file_error, "Error in checking CRC.DAT", true},
    {outcome::crc_file_is_directory, status_file_error,
     "Error in checking CRC.DAT - it is a directory, not a regular file", false},
    {outcome::crc_file_is_link, status_file_error,
     "Error in checking CRC.DAT - it is a symbolic link, not a regular file;"
     " run in the directory of the file it names",
     false},
    {outcome::crc_file_is_fifo, status_file_error, "Error in checking CRC.DAT - it is a FIFO, not a regular file",
     false},
    {outcome::crc_file_is_device, status_file_error,
     "Error in checking CRC.DAT - it is a device, not a regular file", false},
    {outcome::crc_file_is_socket, status_file_error,
     "Error in checking CRC.DAT - it is a socket, not a regular file", false},
    {outcome::crc_file_is_other, status_file_error, "Error in checking CRC.DAT - it is not a regular file",
     false},
    {outcome::another_run_active, status_file_error,
     "Error in locking the directory - another run is packing CRC.DAT here", false},
    {outcome::cannot_lock_directory, status_file_error, "Error in locking the directory", true},
    {outcome::cannot_delete_old_backup, status_file_error, "Error in deleting old CRC.BAK", true},
    {outcome::cannot_rename_to_backup, status_file_error, "Error in renaming CRC.DAT to CRC.BAK", true},
    {outcome::cannot_set_permissions, status_file_error, "Error in setting permissions of output file",
     true},
    {outcome::read_failed, status_file_error, "Error in reading input file", true},
    {outcome::write_failed, status_file_error, "Error in writing output file", true},
    {outcome::sync_failed, status_file_error, "Error in syncing output file to disk", true},
    {outcome::close_failed, status_file_error, "Error in closing output file", true},
    {outcome::cannot_rename_into_place, status_file_error, "Error in renaming CRC.TMP to CRC.DAT", true},
    {outcome::cannot_append_late_records, status_file_error,
     "Error in appending late records to CRC.DAT; CRC.BAK kept", true},
    {outcome::cannot_sync_directory, status_file_error,
     "Error in syncing directory after writing CRC.DAT; CRC.BAK kept", true},
    {outcome::cannot_delete_backup, status_file_error, "Error in deleting CRC.BAK after writing CRC.DAT",
     true},
};

const message* find_message(outcome what)
{
    for (const message& m : messages)
        if (m.what == what)
            return &m;
    return nullptr;
}

}  // namespace

const char* outcome_text(outcome what)
{
    const message* m = find_message(what);
    return m != nullptr ? m->text : "Internal error - unknown outcome";
}

void print_banner(std::FILE* out, const char* title)
{
    std::fprintf(out, "\n%s\n", title);
}

int report(std::FILE* out, const run_result& result)
{
    if (result.what == outcome::packed) {
        std::fprintf(out, "Records Kept: %" PRId64 "   Removed: %" PRId64 "\n", result.kept,
                     result.removed);
        return status_ok;
    }
    const message* m = find_message(result.what);
    if (m == nullptr) {
        std::fputs("Internal error - unknown outcome\n\n", out);
        return status_file_error;
    }
    if (m->text[0] == '\0')
        return m->status;
    std::fputs(m->text, out);
    if (m->with_reason && result.error != 0)
        std::fprintf(out, " - %s", os_error_text(result.error));
    // When the old data could not be put back under its name, the user is
    // told where it lies, in the words the output-file message uses.
    std::fputs(result.restore_failed ? ". \n Rename CRC.BAK to CRC.DAT\n\n" : "\n\n", out);
    return m->status;
}
