// SPDX-License-Identifier: MIT
#include "packer/outcome.h"

#include <cinttypes>

#include "crcfile/cutoff.h"
#include "platform/os.h"

namespace {

// One row of the table below, which ties an outcome to its exit status and its text. The rows are
// found by their `what`, not by position, so their order need not follow the enum. The outcomes
// none and packed have no row: a lookup of either comes back empty.
struct message {
    outcome what;
    // Chosen per row and independent of whether a text is printed: missing_parameter prints its
    // message and still exits with status_ok.
    int status;
    const char* text;  // printed as it stands, or followed by the reason
    bool with_reason;  // append the system's reason for the failure
};

// The refusal of a run that cannot give the new file the owner of the old
// one names that owner between these two texts.
constexpr const char not_owned_text[] = "Error in checking CRC.DAT - it belongs to ";
// Begins with its own "; " because it is printed straight after the name, while the text before
// the name ends in a space: "... it belongs to root; run as that user ...".
constexpr const char not_owned_advice[] = "; run as that user or as root, so that the new file keeps its owner";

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
    {outcome::crc_file_not_owned, status_file_error, not_owned_text, false},
    {outcome::crc_file_replaced, status_file_error,
     "Error in checking CRC.DAT - another file took its name during the run; nothing was changed", false},
    {outcome::another_run_active, status_file_error,
     "Error in locking the directory - another run is packing CRC.DAT here", false},
    {outcome::cannot_lock_directory, status_file_error, "Error in locking the directory", true},
    {outcome::cannot_delete_old_backup, status_file_error, "Error in deleting old CRC.BAK", true},
    {outcome::cannot_delete_old_temp, status_file_error, "Error in deleting old CRC.TMP", true},
    {outcome::cannot_set_permissions, status_file_error, "Error in setting permissions of output file",
     true},
    {outcome::read_failed, status_file_error, "Error in reading input file", true},
    {outcome::write_failed, status_file_error, "Error in writing output file", true},
    {outcome::sync_failed, status_file_error, "Error in syncing output file to disk", true},
    {outcome::close_failed, status_file_error, "Error in closing output file", true},
    {outcome::cannot_rename_into_place, status_file_error, "Error in renaming CRC.TMP to CRC.DAT", true},
    {outcome::crc_file_held_open, status_file_error,
     "Error in renaming CRC.TMP to CRC.DAT - CRC.DAT is open in another program (sharing violation)", false},
    {outcome::cannot_append_late_records, status_file_error,
     "Error in appending late records to CRC.DAT; CRC.BAK kept", true},
    {outcome::late_writer_backup_kept, status_file_error,
     "Error in appending late records to CRC.DAT - a program still holds the old file open for writing;"
     " CRC.BAK kept, the next run appends what it writes there",
     false},
    {outcome::late_writer_unnamed, status_file_error,
     "Error in appending late records to CRC.DAT - a program still holds the old file open for writing;"
     " what it writes there from now on is lost",
     false},
    {outcome::cannot_sync_directory, status_file_error,
     "Error in syncing directory after writing CRC.DAT; CRC.BAK kept", true},
    {outcome::cannot_delete_backup, status_file_error, "Error in deleting CRC.BAK after writing CRC.DAT",
     true},
};

// Scans the table from the top and returns the first row for `what`, so a second row for the same
// outcome would never be reached. The pointer leads into the static table and stays valid for the
// whole run; callers must handle nullptr, which means there is no row.
const message* find_message(outcome what)
{
    for (const message& m : messages)
        if (m.what == what)
            return &m;
    return nullptr;
}

}  // namespace

// The result is a string of static lifetime that the caller must not free. For crc_file_not_owned
// it stops at "it belongs to ", since only report has the owner to add.
const char* outcome_text(outcome what)
{
    const message* m = find_message(what);
    return m != nullptr ? m->text : "Internal error - unknown outcome";
}

void print_banner(std::FILE* out, const char* title)
{
    // The title is passed as an argument and not as the format, so a percent sign in it prints as
    // it stands.
    std::fprintf(out, "\n%s\n", title);
}

// Looks up the row for the result and prints its text, then the owner or the system's reason where
// one applies, then an empty line.
int report(std::FILE* out, const run_result& result)
{
    // Handled before the lookup because packed has no row: further down it would be reported as an
    // unknown outcome with status_file_error.
    if (result.what == outcome::packed) {
        // PRId64 supplies the right length modifier for std::int64_t, whose underlying type
        // differs between platforms. This line ends in a single newline, unlike the messages
        // below.
        std::fprintf(out, "Records Kept: %" PRId64 "   Removed: %" PRId64 "\n", result.kept,
                     result.removed);
        return status_ok;
    }
    const message* m = find_message(result.what);
    // An outcome added to the enum without a row ends here, with a failing status, so that the
    // caller never takes it for a success.
    if (m == nullptr) {
        std::fputs("Internal error - unknown outcome\n\n", out);
        return status_file_error;
    }
    // A row with an empty text prints nothing at all, not even the closing empty line; the caller
    // learns the outcome from the status alone.
    if (m->text[0] == '\0')
        return m->status;
    // fputs and not fprintf, so that neither the text nor the owner's name is read as a format.
    std::fputs(m->text, out);
    // The one message built from three parts. Its row has with_reason false, so no system reason
    // follows the advice.
    if (result.what == outcome::crc_file_not_owned) {
        char owner[256];
        os_user_name(result.owner, owner, sizeof owner);
        std::fputs(owner, out);
        std::fputs(not_owned_advice, out);
    }
    // Both conditions are needed: a row may allow a reason while the run recorded no code. With
    // error 0 the message ends after its text, without a dangling " - ".
    if (m->with_reason && result.error != 0)
        std::fprintf(out, " - %s", os_error_text(result.error));
    std::fputs("\n\n", out);
    return m->status;
}
