// SPDX-License-Identifier: MIT
#include "batch/record.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>

#include "batch/config.h"
#include "batch/report.h"
#include "platform/os.h"
#include "text/show.h"

namespace {

// Turns a finished batch into two files: metrics text for a collector, and a JSON state file with
// one row per directory. Each outcome passes through record_line first, and the writers then work
// from that record. Both can take history from the file they are about to replace: the last
// success, or since when a directory fails. So busy_again, which compares the batch with the
// previous state, has to run before write_state puts this batch in its place. Both files go out
// through write_atomically.
constexpr result_kind kinds[] = {result_kind::packed,  result_kind::nothing_to_do, result_kind::failed,
                                 result_kind::refused, result_kind::needs_person,  result_kind::busy};

// The whole of a file that may be absent, or cannot be read ("" then).
std::string read_if_there(const std::string& path)
{
    std::string text;
    std::string problem;
    // The problem text is dropped: an unreadable old file only means that there is no history to
    // carry over, and does not stop the new one from being written.
    return read_whole_file(path, &text, &problem) ? text : std::string();
}

// A reading of a state row, from its start on, in the order the writer
// wrote it.
struct row_reader {
    const std::string& text;
    std::size_t at = 0;
    // Once false it stays false: later calls return "" or do nothing, so a caller can read a whole
    // row straight through and test once at the end.
    bool good = true;

    // The literal `word`, next.
    void expect(const char* word)
    {
        const std::size_t n = std::strlen(word);
        // `good` is tested first because compare throws when `at` lies past the end, and json can
        // leave it there after a closing backslash.
        good = good && text.compare(at, n, word) == 0;
        if (good)
            at += n;
    }
    // Everything up to the next `end`, which is passed over.
    std::string until(char end)
    {
        // word stops on `end` itself; the step over it is taken only if it was found.
        std::string taken = word(end);
        at += good ? 1 : 0;
        return taken;
    }
    // A JSON string, quotes included, as json_string writes one.
    std::string json()
    {
        const std::size_t from = at;
        expect("\"");
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. In "a\"b" `at` goes 1, 2, 4, 5 and stops at the last quote; six characters are
        // returned.
        while (good && at < text.size() && text[at] != '"')
            at += text[at] == '\\' ? std::size_t{2} : std::size_t{1};
        good = good && at < text.size();
        if (!good)
            return "";
        ++at;
        return text.substr(from, at - from);
    }
    // Everything up to the next `end`, which stays: a number or `null`.
    std::string word(char end)
    {
        const std::size_t found = good ? text.find(end, at) : std::string::npos;
        good = good && found != std::string::npos;
        if (!good)
            return "";
        std::string taken = text.substr(at, found - at);
        at = found;
        return taken;
    }
};

bool to_number(const std::string& text, std::int64_t* n)
{
    // Digits only, without a sign; *n is left alone on failure.
    if (text.empty() || text.size() > 19)
        return false;
    std::uint64_t value = 0;  // 19 digits fit, and are checked against the largest count below
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Nineteen nines stay below 2^64, so the loop cannot wrap, but they exceed INT64_MAX and are
    // refused here.
    if (value > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    *n = static_cast<std::int64_t>(value);
    return true;
}

// Takes lowercase digits only. An empty string gives empty bytes and true; after a false, *bytes
// may hold the part decoded so far.
bool from_hex(const std::string& hex, std::string* bytes)
{
    if (hex.size() % 2 != 0)
        return false;
    bytes->clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int value = 0;
        for (std::size_t j = i; j < i + 2; ++j) {
            const char c = hex[j];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0)
                return false;
            // The high digit comes first: "c3" gives 12, then 12 * 16 + 3 = 195.
            value = value * 16 + digit;
        }
        bytes->push_back(static_cast<char>(value));
    }
    return true;
}

// Writes `text` under a name of its own beside `path`, makes it durable
// and moves it onto `path` in one step.
bool write_atomically(const std::string& path, const std::string& text, std::string* problem)
{
    // In the same directory, so the rename stays within one file system and can replace `path` in
    // one step.
    const std::string temp = path + ".tmp";
    os_handle f = no_handle;
    int error = 0;
    bool good = os_remove(temp.c_str(), &error) && os_create_readable(temp.c_str(), &f, &error);
    if (good) {
        // The sync comes before the rename; otherwise a crash could leave `path` naming a file
        // whose contents never reached the disk.
        good = os_write_all(f, text.data(), text.size(), &error) && os_sync(f, &error);
        int closing = 0;
        // The file is closed even after a failed write, but a closing error is reported only if
        // nothing failed earlier, so the first cause is the one told.
        if (!os_close(f, &closing) && good) {
            error = closing;
            good = false;
        }
        good = good && os_rename(temp.c_str(), path.c_str(), &error);
        // The old file at `path` is still in place here. The error of this removal goes to a
        // variable of its own, to keep the one that matters.
        if (!good) {
            int ignored = 0;
            (void)os_remove(temp.c_str(), &ignored);
        }
    }
    if (!good)
        *problem = path + ": " + os_error_text(error);
    return good;
}

}  // namespace

void record_line(batch_record* r, const outcome_line& l)
{
    tally(&r->sum, l);
    // Without keep_lines the lines stay empty, and then busy_again finds nothing and write_state
    // has no rows of this batch to write.
    if (r->keep_lines)
        r->lines.push_back(l);
}

bool write_metrics(const std::string& path, const batch_record& r, int status, bool interrupted, std::string* problem)
{
    // One reading of the clock serves the end time, the duration and the last success, so the
    // three agree.
    const std::int64_t ended = now_seconds();
    // The last success is carried over from the file until there is a new one.
    // A directory that another run kept busy to the end was not packed:
    // no success, though nothing failed.
    const bool succeeded = status == 0 && !interrupted && count_of(r.sum, result_kind::busy) == 0;
    std::string last_success = succeeded ? std::to_string(ended) : "0";
    // "0" stands for no success, and also for a success whose clock could not be read, since
    // now_seconds returns 0 then; both keep the old time.
    if (last_success == "0") {
        const std::string old = read_if_there(path);
        // The leading newline and trailing space match only the sample line: in the HELP and TYPE
        // lines other text stands before the name.
        const std::string mark = "\nnorvex_batch_last_success_time_seconds ";
        const std::size_t at = old.find(mark);
        // The value is copied as text up to the end of its line. If the file has no such line, "0"
        // stays.
        if (at != std::string::npos)
            last_success = old.substr(at + mark.size(), old.find('\n', at + mark.size()) - at - mark.size());
    }
    std::string text;
    // Appends one metric to `text`; `samples` must already end in a newline, as those from
    // `sample` do.
    const auto metric = [&](const char* name, const char* help, const std::string& samples) {
        text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + samples;
    };
    const auto sample = [](const char* name, const std::string& labels, std::int64_t value) {
        return std::string(name) + labels + " " + std::to_string(value) + "\n";
    };
    metric("norvex_batch_end_time_seconds", "When the last batch ended, in seconds since 1970.",
           sample("norvex_batch_end_time_seconds", "", ended));
    metric("norvex_batch_last_success_time_seconds",
           "When a batch last ended with every directory packed or with nothing to do.",
           std::string("norvex_batch_last_success_time_seconds ") + last_success + "\n");
    metric("norvex_batch_duration_seconds", "How long the last batch took.",
           sample("norvex_batch_duration_seconds", "", ended - r.began));
    metric("norvex_batch_exit_status", "The status the last batch ended with (3 a directory failed).",
           sample("norvex_batch_exit_status", "", status));
    metric("norvex_batch_interrupted", "Whether a signal ended the last batch.",
           sample("norvex_batch_interrupted", "", interrupted ? 1 : 0));
    std::string by_result;
    // Results with a count of zero get a sample too, so no series disappears between batches. A
    // result absent from `kinds` would not be shown.
    for (const result_kind k : kinds)
        by_result += sample("norvex_batch_directories", std::string("{result=\"") + result_name(k) + "\"}",
                            count_of(r.sum, k));
    metric("norvex_batch_directories", "Directories of the last batch, by result.", by_result);
    metric("norvex_batch_past_time_limit", "Directories the last batch did not start, its time limit past.",
           sample("norvex_batch_past_time_limit", "", r.sum.past_time_limit));
    metric("norvex_batch_records", "Records the runs of the last batch kept and removed.",
           sample("norvex_batch_records", "{kind=\"kept\"}", r.sum.kept) +
               sample("norvex_batch_records", "{kind=\"removed\"}", r.sum.removed));
    return write_atomically(path, text, problem);
}

// read_state_row expects these exact keys, spaces and order, so the two must change together. Time
// and result are not escaped and must hold no quote; message_json is already a quoted JSON string.
std::string state_row_text(const state_row& row)
{
    // The name is written twice: readable in "dir", and in hex in "dir_bytes", which gives back
    // the exact bytes even where the name is not UTF-8.
    std::string text = "{\"dir\": " + json_string(row.dir.c_str()) + ", \"dir_bytes\": \"" + hex_text(row.dir) +
                       "\", \"time\": \"" + row.time + "\", \"result\": \"" + row.result +
                       "\", \"status\": " + std::to_string(row.status);
    text += row.counted ? ", \"kept\": " + std::to_string(row.kept) + ", \"removed\": " + std::to_string(row.removed)
                        : std::string(", \"kept\": null, \"removed\": null");
    text += ", \"message\": " + row.message_json + ", \"failing_since\": " +
            (row.failing_since.empty() ? std::string("null") : "\"" + row.failing_since + "\"") + "}";
    return text;
}

// Fields are filled in as they are read, so *row is meaningful only after true.
bool read_state_row(const std::string& text, state_row* row)
{
    row_reader in{text};
    in.expect("{\"dir\": ");
    (void)in.json();  // shown for people; the bytes follow
    in.expect(", \"dir_bytes\": \"");
    const std::string bytes = in.until('"');
    in.expect(", \"time\": \"");
    row->time = in.until('"');
    in.expect(", \"result\": \"");
    row->result = in.until('"');
    in.expect(", \"status\": ");
    std::int64_t status = 0;
    // word leaves the comma in place, which is why the next literal begins with one.
    const bool status_read = to_number(in.word(','), &status) && status <= 255;
    row->status = static_cast<int>(status);
    in.expect(", \"kept\": ");
    const std::string kept = in.word(',');
    in.expect(", \"removed\": ");
    const std::string removed = in.word(',');
    // Both counts are numbers or both are null; a row that mixes them is refused.
    row->counted = kept != "null";
    const bool counts_read = row->counted ? to_number(kept, &row->kept) && to_number(removed, &row->removed)
                                          : removed == "null";
    in.expect(", \"message\": ");
    row->message_json = in.json();
    in.expect(", \"failing_since\": ");
    const std::string since = in.word('}');
    // More than two characters, so an empty quoted time is refused: the writer puts null for that.
    const bool quoted = since.size() > 2 && since.front() == '"' && since.back() == '"';
    row->failing_since = quoted ? since.substr(1, since.size() - 2) : "";
    in.good = in.good && (quoted || since == "null");
    in.expect("}");
    // Read as written, or not at all.
    return in.good && in.at == text.size() && status_read && counts_read && from_hex(bytes, &row->dir) &&
           state_row_text(*row) == text;
}

namespace {

// What the state at `path` says of each directory, by its bytes: its rows
// as this program wrote them, and nothing else.
std::map<std::string, state_row> read_state_rows(const std::string& path)
{
    std::map<std::string, state_row> rows;
    const std::string old = read_if_there(path);
    for (std::size_t at = 0; at < old.size();) {
        std::size_t end = old.find('\n', at);
        end = end == std::string::npos ? old.size() : end;
        std::string line = old.substr(at, end - at);
        // Every row but the last is followed by a comma, which is not part of the row's text.
        if (!line.empty() && line.back() == ',')
            line.pop_back();
        state_row row;
        // The opening line and the closing "]}" fail to read as rows and are passed over in the
        // same way as damaged ones. Of two rows for one directory the later wins.
        if (read_state_row(line, &row))
            rows[row.dir] = row;
        at = end + 1;
    }
    return rows;
}

// Whether `l` is busy, as the night before left the directory (`was`,
// its row in the state, nullptr where the state says nothing of it).
bool busy_once_more(const outcome_line& l, const state_row* was)
{
    return l.kind == result_kind::busy && was != nullptr && was->result == result_name(l.kind);
}

}  // namespace

std::vector<std::string> busy_again(const std::string& path, const batch_record& r)
{
    const std::map<std::string, state_row> old_rows = read_state_rows(path);
    std::vector<std::string> dirs;
    for (const outcome_line& l : r.lines) {
        // A directory new to the state has no earlier night to compare with, and is not reported.
        const auto was = old_rows.find(l.dir);
        if (busy_once_more(l, was != old_rows.end() ? &was->second : nullptr))
            dirs.push_back(l.dir);
    }
    return dirs;
}

bool write_state(const std::string& path, const batch_record& r, int status, bool interrupted, std::string* problem)
{
    std::map<std::string, state_row> old_rows = read_state_rows(path);
    std::vector<std::string> rows;
    for (const outcome_line& l : r.lines) {
        state_row row;
        row.dir = l.dir;
        row.time = utc(l.time);
        row.result = result_name(l.kind);
        row.status = l.status;
        row.counted = l.counted;
        row.kept = l.kept;
        row.removed = l.removed;
        row.message_json = json_string(l.message.c_str());
        const auto was = old_rows.find(l.dir);
        // Busy on a second night in a row is failing too, since the first.
        const bool still_busy = busy_once_more(l, was != old_rows.end() ? &was->second : nullptr);
        // An earlier start of failing wins, then the time of the first busy night, then this run's
        // time. Busy on Monday after a good night, and again on Tuesday: Tuesday's row says since
        // Monday, and Wednesday's carries that on. Otherwise the field stays empty, which ends the
        // streak.
        if (is_failure(l.kind) || still_busy)
            row.failing_since = was != old_rows.end() && !was->second.failing_since.empty() ? was->second.failing_since
                                : still_busy                                                ? was->second.time
                                                                                            : row.time;
        rows.push_back(state_row_text(row));
        // What is left in old_rows after the loop is what this batch did not reach.
        if (was != old_rows.end())
            old_rows.erase(was);
    }
    // A batch cut short keeps what the one before said of the rest.
    if (interrupted)
        for (const auto& [dir, row] : old_rows)
            rows.push_back(state_row_text(row));
    std::string text = "{\"end\": \"" + utc(now_seconds()) + "\", \"status\": " + std::to_string(status) +
                       ", \"interrupted\": " + (interrupted ? "true" : "false") + ", \"directories\": [\n";
    // One row to a line, since read_state_rows splits at newlines; no comma after the last, to
    // keep the whole valid JSON.
    for (std::size_t i = 0; i < rows.size(); ++i)
        text += rows[i] + (i + 1 < rows.size() ? ",\n" : "\n");
    text += "]}\n";
    return write_atomically(path, text, problem);
}
