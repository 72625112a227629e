// SPDX-License-Identifier: MIT
#include "batch/record.h"

#include <cinttypes>
#include <cstdio>
#include <map>

#include "batch/config.h"
#include "batch/report.h"
#include "platform/os.h"
#include "text/show.h"

namespace {

constexpr result_kind kinds[] = {result_kind::packed,  result_kind::nothing_to_do, result_kind::failed,
                                 result_kind::refused, result_kind::needs_person,  result_kind::busy};

// The whole of a file that may be absent, or cannot be read ("" then).
std::string read_if_there(const std::string& path)
{
    std::string text;
    std::string problem;
    return read_whole_file(path, &text, &problem) ? text : std::string();
}

// The string value of `key` in one line of a file this program wrote, or
// "" where the key is absent or null.
std::string value_of(const std::string& line, const char* key)
{
    const std::string mark = std::string("\"") + key + "\": \"";
    const std::size_t at = line.find(mark);
    if (at == std::string::npos)
        return "";
    const std::size_t from = at + mark.size();
    const std::size_t end = line.find('"', from);
    return end == std::string::npos ? "" : line.substr(from, end - from);
}

// Writes `text` under a name of its own beside `path`, makes it durable
// and moves it onto `path` in one step.
bool write_atomically(const std::string& path, const std::string& text, std::string* problem)
{
    const std::string temp = path + ".tmp";
    os_handle f = no_handle;
    int error = 0;
    bool good = os_remove(temp.c_str(), &error) && os_create_readable(temp.c_str(), &f, &error);
    if (good) {
        good = os_write_all(f, text.data(), text.size(), &error) && os_sync(f, &error);
        int closing = 0;
        if (!os_close(f, &closing) && good) {
            error = closing;
            good = false;
        }
        good = good && os_rename(temp.c_str(), path.c_str(), &error);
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
    if (!l.again)
        ++r->by_result[static_cast<int>(l.kind)];
    r->kept += l.kept;
    r->removed += l.removed;
    if (r->keep_lines)
        r->lines.push_back(l);
}

bool write_metrics(const std::string& path, const batch_record& r, int status, bool interrupted, std::string* problem)
{
    const std::int64_t ended = now_seconds();
    // The last success is carried over from the file until there is a new one.
    std::string last_success = status == 0 && !interrupted ? std::to_string(ended) : "0";
    if (last_success == "0") {
        const std::string old = read_if_there(path);
        const std::string mark = "\nnorvex_batch_last_success_time_seconds ";
        const std::size_t at = old.find(mark);
        if (at != std::string::npos)
            last_success = old.substr(at + mark.size(), old.find('\n', at + mark.size()) - at - mark.size());
    }
    std::string text;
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
    for (const result_kind k : kinds)
        by_result += sample("norvex_batch_directories", std::string("{result=\"") + result_name(k) + "\"}",
                            r.by_result[static_cast<int>(k)]);
    metric("norvex_batch_directories", "Directories of the last batch, by result.", by_result);
    metric("norvex_batch_records", "Records the runs of the last batch kept and removed.",
           sample("norvex_batch_records", "{kind=\"kept\"}", r.kept) +
               sample("norvex_batch_records", "{kind=\"removed\"}", r.removed));
    return write_atomically(path, text, problem);
}

bool write_state(const std::string& path, const batch_record& r, int status, bool interrupted, std::string* problem)
{
    // What the state there says of each directory, by its bytes.
    std::map<std::string, std::string> failing_since;
    std::map<std::string, std::string> old_lines;
    const std::string old = read_if_there(path);
    for (std::size_t at = 0; at < old.size();) {
        std::size_t end = old.find('\n', at);
        end = end == std::string::npos ? old.size() : end;
        const std::string line = old.substr(at, end - at);
        const std::string bytes = value_of(line, "dir_bytes");
        if (line.rfind("{\"dir\": ", 0) == 0 && !bytes.empty()) {
            failing_since[bytes] = value_of(line, "failing_since");
            std::string bare = line;
            if (!bare.empty() && bare.back() == ',')
                bare.pop_back();
            old_lines[bytes] = bare;
        }
        at = end + 1;
    }
    std::vector<std::string> rows;
    for (const outcome_line& l : r.lines) {
        const std::string bytes = hex_text(l.dir);
        std::string since;
        if (is_failure(l.kind)) {
            since = failing_since.count(bytes) != 0 && !failing_since[bytes].empty() ? failing_since[bytes]
                                                                                      : utc(l.time);
        }
        std::string row = "{\"dir\": " + json_string(l.dir.c_str()) + ", \"dir_bytes\": \"" + bytes + "\", \"time\": \"" +
                          utc(l.time) + "\", \"result\": \"" + result_name(l.kind) +
                          "\", \"status\": " + std::to_string(l.status);
        row += l.counted ? ", \"kept\": " + std::to_string(l.kept) + ", \"removed\": " + std::to_string(l.removed)
                         : std::string(", \"kept\": null, \"removed\": null");
        row += ", \"message\": " + json_string(l.message.c_str()) + ", \"failing_since\": " +
               (since.empty() ? std::string("null") : "\"" + since + "\"") + "}";
        rows.push_back(row);
        old_lines.erase(bytes);
    }
    // A batch cut short keeps what the one before said of the rest.
    if (interrupted)
        for (const auto& [bytes, line] : old_lines)
            rows.push_back(line);
    std::string text = "{\"end\": \"" + utc(now_seconds()) + "\", \"status\": " + std::to_string(status) +
                       ", \"interrupted\": " + (interrupted ? "true" : "false") + ", \"directories\": [\n";
    for (std::size_t i = 0; i < rows.size(); ++i)
        text += rows[i] + (i + 1 < rows.size() ? ",\n" : "\n");
    text += "]}\n";
    return write_atomically(path, text, problem);
}
