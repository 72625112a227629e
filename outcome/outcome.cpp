// SPDX-License-Identifier: MIT
#include "outcome/outcome.h"

#include <cinttypes>
#include <string>

#include "crcfile/cutoff.h"
#include "platform/os.h"

namespace {

// One row of the table below, which serves both directions: report prints from it and read_report
// recognises a printed line by it. Rows are found by `what`, not by position, so their order need
// not follow the enum. The last two fields have defaults, so rows that name nobody leave them out.
// No row sets both `names` and `with_reason`; read_report does not look for a reason on a row that
// names.
struct message {
    outcome what;
    int status;
    const char* text;  // printed as it stands, or followed by the reason
    bool with_reason;  // append the system's reason for the failure
    outcome_class kind;  // how the batch sums it up
    bool names = false;       // run_result::named (which may be empty) follows the text, then the advice
    const char* advice = "";  // after the name
};

// The messages that name a user or a group put the name between their
// text and their advice: the owner of CRC.DAT that a run cannot give the
// new file,
constexpr const char not_owned_text[] = "Error in checking CRC.DAT - it belongs to ";
// An advice brings its own punctuation, since report puts nothing between it and the name.
// read_report recognises the end of such a line by it, so the whole reads "... it belongs to ann;
// run as that user or as root, ...".
constexpr const char not_owned_advice[] = "; run as that user or as root, so that the new file keeps its owner";
// the group it cannot give it,
constexpr const char group_text[] = "Error in checking CRC.DAT - its group is ";
// Starts with a comma because it continues the sentence right behind the group's name: "its group
// is staff, which the runner is not a member of; ...".
constexpr const char group_advice[] =
    ", which the runner is not a member of; run as root, so that the new file keeps its group";
// and the owner of a CRC.BAK that is not trusted.
constexpr const char backup_owner_text[] = "Error in checking CRC.BAK - it belongs to ";
// This row's status is the common status_file_error; what sets it apart for whoever sums runs up
// is its class, for_person.
constexpr const char backup_owner_advice[] = ", not to the owner of CRC.DAT; CRC.BAK kept for a person";

// The first texts are the program's contract with the scripts that run it
// and are printed exactly; the others name the file operation that failed.
constexpr message messages[] = {
    {outcome::nothing_to_do, status_ok, "", false, outcome_class::nothing_to_do},
    {outcome::missing_parameter, status_ok, "Missing parameter - # of days to keep", false, outcome_class::failure},
    {outcome::bad_parameter, status_bad_parameter, "Error in parameter - # of days to keep",
     false, outcome_class::failure},
    {outcome::too_large, status_refused, too_large_text, false, outcome_class::failure},
    {outcome::cannot_open_input, status_file_error, "Error in opening input file", false, outcome_class::failure},
    {outcome::cannot_open_output, status_file_error,
     "Error in opening output file. \n Rename CRC.BAK to CRC.DAT", false, outcome_class::failure},
    // Where the old data has no second name, it never left CRC.DAT.
    {outcome::cannot_open_output_in_place, status_file_error, "Error in opening output file",
     true, outcome_class::failure},
    {outcome::clock_unreadable, status_refused, clock_unreadable_text, true, outcome_class::failure},
    {outcome::clock_past_limit, status_refused, clock_past_limit_text, false, outcome_class::failure},
    {outcome::cannot_check_crc_file, status_file_error, "Error in checking CRC.DAT", true, outcome_class::failure},
    {outcome::crc_file_is_directory, status_file_error,
     "Error in checking CRC.DAT - it is a directory, not a regular file", false, outcome_class::refusal},
    {outcome::crc_file_is_link, status_file_error,
     "Error in checking CRC.DAT - it is a symbolic link, not a regular file;"
     " run in the directory of the file it names", false, outcome_class::refusal},
    {outcome::crc_file_is_fifo, status_file_error, "Error in checking CRC.DAT - it is a FIFO, not a regular file",
     false, outcome_class::refusal},
    {outcome::crc_file_is_device, status_file_error,
     "Error in checking CRC.DAT - it is a device, not a regular file", false, outcome_class::refusal},
    {outcome::crc_file_is_socket, status_file_error,
     "Error in checking CRC.DAT - it is a socket, not a regular file", false, outcome_class::refusal},
    {outcome::crc_file_is_other, status_file_error, "Error in checking CRC.DAT - it is not a regular file",
     false, outcome_class::refusal},
    {outcome::crc_file_not_owned, status_file_error, not_owned_text,
     false, outcome_class::refusal, true, not_owned_advice},
    {outcome::owner_unreadable, status_file_error,
     "Error in checking CRC.DAT - cannot read its owner or this run's", true, outcome_class::failure},
    {outcome::crc_file_group_not_carried, status_file_error, group_text,
     false, outcome_class::refusal, true, group_advice},
    {outcome::crc_file_replaced, status_file_error,
     "Error in checking CRC.DAT - another file took its name during the run; nothing was changed",
     false, outcome_class::refusal},
    {outcome::another_run_active, status_file_error,
     "Error in locking the directory - another run is packing CRC.DAT here", false, outcome_class::busy},
    // Only root and the file's owner may pack here: a lock that nobody
    // else's run could need is another user's doing, told as a failure so
    // that no night passes in silence.
    {outcome::lock_held_by_stranger, status_file_error,
     "Error in locking the directory - its lock is held by a program of a user who may not pack CRC.DAT", false,
     outcome_class::failure, true, "; nothing was changed"},
    {outcome::cannot_lock_directory, status_file_error, "Error in locking the directory",
     true, outcome_class::failure},
    {outcome::cannot_delete_old_backup, status_file_error, "Error in deleting old CRC.BAK",
     true, outcome_class::failure},
    {outcome::cannot_delete_old_temp, status_file_error, "Error in deleting old CRC.TMP",
     true, outcome_class::failure},
    {outcome::cannot_set_permissions, status_file_error, "Error in setting permissions of output file",
     true, outcome_class::failure},
    {outcome::read_failed, status_file_error, "Error in reading input file", true, outcome_class::failure},
    {outcome::write_failed, status_file_error, "Error in writing output file", true, outcome_class::failure},
    {outcome::sync_failed, status_file_error, "Error in syncing output file to disk", true, outcome_class::failure},
    {outcome::close_failed, status_file_error, "Error in closing output file", true, outcome_class::failure},
    {outcome::cannot_describe_output, status_file_error, "Error in checking output file", true,
     outcome_class::failure},
    {outcome::cannot_close_input, status_file_error, "Error in closing input file", true, outcome_class::failure},
    {outcome::cannot_rename_into_place, status_file_error, "Error in renaming CRC.TMP to CRC.DAT",
     true, outcome_class::failure},
    {outcome::crc_file_held_open, status_file_error,
     "Error in renaming CRC.TMP to CRC.DAT - CRC.DAT is open in another program (sharing violation)", false,
     outcome_class::failure},
    {outcome::temp_file_held_open, status_file_error,
     "Error in renaming CRC.TMP to CRC.DAT - CRC.TMP is open in another program (sharing violation)", false,
     outcome_class::failure},
    {outcome::cannot_append_late_records, status_file_error,
     "Error in appending late records to CRC.DAT; CRC.BAK kept", true, outcome_class::failure},
    {outcome::old_file_still_written, status_file_error,
     "Error in appending late records to CRC.DAT - a program still holds the old file open for writing", false,
     outcome_class::failure, true, "; CRC.BAK kept, the next run appends what it writes there"},
    {outcome::old_file_written_unkept, status_file_error,
     "Error in appending late records to CRC.DAT - a program still holds the old file open for writing;"
     " what it writes there from now on is lost", false, outcome_class::failure},
    {outcome::cannot_sync_directory, status_file_error,
     "Error in syncing directory after writing CRC.DAT; CRC.BAK kept", true, outcome_class::failure},
    {outcome::cannot_delete_backup, status_file_error, "Error in deleting CRC.BAK after writing CRC.DAT", true,
     outcome_class::failure},
    {outcome::temp_file_replaced, status_file_error,
     "Error in renaming CRC.TMP to CRC.DAT - another file took the name CRC.TMP during the run; nothing was changed",
     false, outcome_class::failure},
    {outcome::cannot_note_reading, status_file_error,
     "Error in noting on CRC.BAK how far CRC.DAT was read; nothing was changed", true, outcome_class::failure},
    {outcome::new_file_mid_record, status_file_error,
     "Error in appending late records to CRC.DAT - another program stays in the middle of a record;"
     " CRC.BAK kept, the next run appends them", false, outcome_class::failure},
    {outcome::old_file_writers_unknown, status_file_error,
     "Error in appending late records to CRC.DAT - cannot tell whether a program still writes the old file"
     " (no lease for this runner, and not every process can be looked at); CRC.BAK kept, for a run that may"
     " take a lease (as the file's owner, or as root with CAP_LEASE or CAP_SETUID) to bring in", false,
     outcome_class::failure},
    {outcome::new_file_still_written, status_file_error,
     "Error in appending late records to CRC.DAT - another program has it open for writing", false,
     outcome_class::failure, true,
     ", and no lease keeps it out; CRC.BAK kept, the next run appends them once that program has let go"},
    {outcome::new_file_writers_unknown, status_file_error,
     "Error in appending late records to CRC.DAT - cannot tell whether another program has it open for"
     " writing (no lease for this runner, and not every process can be looked at); CRC.BAK kept, for a run"
     " that may take a lease (as the file's owner, or as root with CAP_LEASE or CAP_SETUID) to append", false,
     outcome_class::failure},
    // A read that failed once may work the next night: nothing here needs
    // a person unless it keeps failing.
    {outcome::backup_unreadable, status_file_error,
     "Error in reading CRC.BAK or its note; CRC.BAK kept, the next run tries again", true, outcome_class::failure},
    {outcome::backup_not_owned, status_file_error, backup_owner_text, false, outcome_class::for_person, true,
     backup_owner_advice},
    {outcome::backup_note_damaged, status_file_error,
     "Error in checking CRC.BAK - its note is damaged or belongs to other files; CRC.BAK kept for a person",
     false, outcome_class::for_person},
    {outcome::backup_unaccounted, status_file_error,
     "Error in checking CRC.BAK - it holds records that CRC.DAT lacks, and no note of a run; CRC.BAK kept"
     " for a person", false, outcome_class::for_person},
    {outcome::old_file_written_when_settled, status_file_error,
     "Error in bringing in late records from CRC.BAK - a program still holds it open for writing", false,
     outcome_class::failure, true, "; CRC.BAK kept, the next run brings in what it holds"},
    // Found by norvex-batch before it starts a run: norvex finds nothing
    // to do where CRC.DAT is missing.
    {outcome::backup_without_crc_file, status_file_error,
     "CRC.BAK holds the data and CRC.DAT is missing; rename CRC.BAK to CRC.DAT", false, outcome_class::for_person},
    {outcome::started_elsewhere, status_file_error,
     "Error in entering the directory - norvex was started in another directory than the one meant for it;"
     " nothing was changed", true, outcome_class::failure},
    {outcome::cannot_check_start_directory, status_file_error,
     "Error in checking the directory norvex was started in; nothing was changed", true, outcome_class::failure},
};

// A linear search that returns the first row for `what`, or null where there is none. `packed`,
// `no_failure` and `count` have no row, so callers either deal with `packed` beforehand or must be
// ready for null.
const message* find_message(outcome what)
{
    for (const message& m : messages)
        if (m.what == what)
            return &m;
    // Reached by an outcome added to the enum without a row too: report then calls it an internal
    // error and class_of a failure.
    return nullptr;
}

// A message as it reads once its lines are joined by one blank, as
// read_report gets it.
std::string joined_text(const char* text)
{
    // Traced on "output file. \n Rename": the blank before the newline is dropped, one blank is
    // put in its place, and the blank after it is skipped, which gives "output file. Rename". Only
    // blanks next to a newline are touched, so a text that ends in a blank before a name, like "it
    // belongs to ", keeps it.
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p != '\n') {
            out += *p;
            continue;
        }
        // Blanks already copied before the newline go first, or they would stand beside the one
        // added next.
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        out += ' ';
        // Stops on the last blank after the newline, which the loop's own ++p then steps over.
        // Looking at p[1] is within bounds, as *p is the newline and not the terminator.
        while (p[1] == ' ')
            ++p;
    }
    return out;
}

}  // namespace

// The title is passed as an argument and not as the format, so a percent sign in it prints as it
// stands.
void print_banner(std::FILE* out, const char* title)
{
    std::fprintf(out, "\n%s\n", title);
}

// Three shapes of output come out of here: the counts line with one newline, nothing at all for an
// empty text, and a message followed by an empty line. A message is put together as text, then
// name and advice, or text, then " - " and the reason. read_report takes these same shapes apart,
// so a change to the order or the separators has to be made in both.
int report(std::FILE* out, const run_result& result)
{
    // Handled before the lookup because `packed` has no row: its line is built from the counts.
    if (result.what == outcome::packed) {
        std::fprintf(out, NORVEX_COUNTS_FORMAT "\n", static_cast<long long>(result.kept),
                     static_cast<long long>(result.removed));
        return status_ok;
    }
    // `no_failure` ends up here as well: it is a step's success and not the end of a run, so
    // passing it on as a result gives status_file_error.
    const message* m = find_message(result.what);
    if (m == nullptr) {
        std::fputs("Internal error - unknown outcome\n\n", out);
        return status_file_error;
    }
    // An empty text, as nothing_to_do has, prints nothing, not even the closing newlines;
    // read_report recognises that outcome by the empty line.
    if (m->text[0] == '\0')
        return m->status;
    // fputs and not fprintf, so that no character of a text is taken for a conversion.
    std::fputs(m->text, out);
    // No blank is added around the name: it comes from the end of the text or from `named` itself.
    // With an empty name the advice follows the text directly, which read_report still accepts.
    if (m->names) {
        // A name is shown as the system's reason is: in a console's code
        // page where it goes to one.
        std::fputs(os_console_text(out, result.named.c_str()).c_str(), out);
        std::fputs(m->advice, out);
    }
    // With an error code of 0 there is no reason to give and the line ends after the text;
    // read_report therefore takes a with_reason row with or without one.
    if (m->with_reason && result.error != 0)
        std::fprintf(out, " - %s", os_console_text(out, os_error_text(result.error)).c_str());
    std::fputs("\n\n", out);
    return m->status;
}

// Tries the counts line first, under status_ok only, then compares the line with the rows that
// carry the given status. *kept and *removed are written for `packed` alone and otherwise left as
// the caller had them.
outcome read_report(std::string_view line, int status, std::int64_t* kept, std::int64_t* removed)
{
    if (status == status_ok) {
        long long k = 0;
        long long r = 0;
        // sscanf needs a terminated string, which a string_view does not promise.
        const std::string text(line);
        // Catches anything behind the second count. "Records Kept: 12   Removed: 3" converts two
        // values and is accepted; with "3x" the x becomes a third, and the line is not taken for a
        // packed run. Negative counts are turned down as well. A line that fails here still goes
        // on to the table, where nothing_to_do and missing_parameter also end with status_ok.
        char end = 0;
        if (std::sscanf(text.c_str(), NORVEX_COUNTS_FORMAT "%c", &k, &r, &end) == 2 && k >= 0 && r >= 0) {
            *kept = k;
            *removed = r;
            return outcome::packed;
        }
    }
    // The longest text that fits wins: "Error in checking CRC.DAT" opens
    // several others.
    const message* best = nullptr;
    // Means something only once `best` is set. The null test below is what lets the empty text of
    // nothing_to_do, of size 0, become the first match.
    std::size_t best_size = 0;
    for (const message& m : messages) {
        // The status has to agree as well as the text, so a known text under another exit status
        // is not recognised.
        if (m.status != status)
            continue;
        // The line arrives joined, so the row's text is joined the same way before they are
        // compared; otherwise the one text with a newline in it could not match.
        const std::string text = joined_text(m.text);
        bool fits = false;
        if (m.names) {
            // The name between text and advice is unknown, so the line is checked at both ends.
            // The size test keeps the two from overlapping, and it stands before the last substr
            // because line.size() - advice.size() would wrap round on a shorter line.
            const std::string_view advice = m.advice;
            fits = line.substr(0, text.size()) == text && line.size() >= text.size() + advice.size() &&
                   line.substr(line.size() - advice.size()) == advice;
        } else if (line == text)
            fits = true;
        else if (m.with_reason && line.substr(0, text.size()) == text)
            fits = line.substr(text.size(), 3) == " - ";
        // For "Error in checking CRC.DAT - it belongs to ann; run as ..." the row of
        // cannot_check_crc_file fits with 25 characters, taking the rest for a reason, and
        // crc_file_not_owned fits with 42, so the latter wins whichever row comes first.
        if (fits && (best == nullptr || text.size() >= best_size)) {
            best = &m;
            best_size = text.size();
        }
    }
    // `no_failure` here means that the line was not recognised, not that the run went well.
    return best != nullptr ? best->what : outcome::no_failure;
}

// The class cannot be worked out from the exit status: missing_parameter ends with status_ok and
// is a failure, while another_run_active shares status_file_error with the failures and is busy.
// An outcome without a row, `no_failure` from an unrecognised line included, counts as a failure,
// so that it is not passed over.
outcome_class class_of(outcome what)
{
    if (what == outcome::packed)
        return outcome_class::packed;
    const message* m = find_message(what);
    return m != nullptr ? m->kind : outcome_class::failure;
}

// Gives the text as the table holds it, without name, advice or reason, and not joined: the one of
// cannot_open_output still has its newline. The result is not null; it is empty for nothing_to_do
// and for outcomes without a row, `packed` among them.
const char* outcome_text(outcome what)
{
    const message* m = find_message(what);
    return m != nullptr ? m->text : "";
}
