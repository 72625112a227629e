// SPDX-License-Identifier: MIT
#include "batch/config.h"

#include <algorithm>
#include <cstring>

#include "batch/options.h"
#include "crcfile/days.h"
#include "platform/os.h"
#include "platform/process.h"

namespace {

// A word of a line as a message shows it: a NUL byte in it, which would
// end the message unseen, as \000.
std::string shown_word(const std::string& word)
{
    std::string shown;
    for (const char c : word) {
        if (c == '\0')
            shown += "\\000";
        else
            shown += c;
    }
    return shown;
}

// The longest line a configuration may hold, its end included.
constexpr std::size_t line_limit = 8191;

// Reads one configuration file onto `entries`.
bool read_config_file(const std::string& file, std::vector<entry>* entries, batch_settings* settings,
                      std::string* problem)
{
    // This starts empty because read_whole_file appends to what it is given.
    std::string whole;
    if (!read_whole_file(file, &whole, problem))
        return false;
    // Notepad and PowerShell begin UTF-8 with a byte-order mark; UTF-16 is
    // not read, and said so.
    if (whole.rfind("\xEF\xBB\xBF", 0) == 0) {
        whole.erase(0, 3);
    } else if (whole.rfind("\xFF\xFE", 0) == 0 || whole.rfind("\xFE\xFF", 0) == 0) {
        *problem = file + ":1: the file is UTF-16; save it as UTF-8";
        return false;
    }
    // Blank lines and comments are counted too, so that the number in a message is the one an
    // editor shows.
    int number = 0;
    // Each turn starts just past the last newline, so a file that ends in one gives no extra empty
    // line, and an empty file gives no entries and no error.
    for (std::size_t at = 0; at < whole.size();) {
        ++number;
        const std::string origin = file + ":" + std::to_string(number);
        std::size_t end = whole.find('\n', at);
        // The newline belongs to its line; a last line without one runs to the end of the file. In
        // "7 /a\n8 /b" the first line is bytes 0 to 4 with end at 5, and the second ends at 9, the
        // size.
        end = end == std::string::npos ? whole.size() : end + 1;
        if (end - at > line_limit) {
            *problem = origin + ": line too long";
            return false;
        }
        // A new entry for each line: read_config_line takes a word already set in it for a
        // repeated one, so flags left from the line before would be misread.
        entry e;
        bool is_entry = false;
        if (!read_config_line(origin, whole.substr(at, end - at), &e, &is_entry, problem, settings))
            return false;
        // Blank lines, comments and jobs lines are good lines too, but leave nothing to pack.
        if (is_entry)
            entries->push_back(e);
        at = end;
    }
    return true;
}

}  // namespace

// Appends to *text without clearing it. Where a read fails partway, the bytes read before it stay
// there, so the text is of use only after true.
bool read_whole_file(const std::string& file, std::string* text, std::string* problem)
{
    os_handle f = no_handle;
    os_file_info info;
    int error = 0;
    if (!os_open_to_inspect(file.c_str(), &f, &info, &error)) {
        *problem = file + ": " + os_error_text(error);
        return false;
    }
    // The open can succeed and still give no handle: the name was found, but it is no regular
    // file, and there is no system error to show.
    if (f == no_handle) {
        *problem = file + ": not a regular file";
        return false;
    }
    char buf[64 * 1024];
    std::int64_t got = 0;
    // Zero ends the loop at the end of the file and a negative count at an error; `got` keeps
    // which one it was for the test after the close.
    while ((got = os_read_full(f, buf, sizeof buf, &error)) > 0)
        text->append(buf, static_cast<std::size_t>(got));
    // The close gets an error variable of its own, so that `error` still holds the reason of a
    // failed read for the message below.
    int ignored = 0;
    (void)os_close(f, &ignored);  // only read
    if (got < 0) {
        *problem = file + ": cannot be read - " + os_error_text(error);
        return false;
    }
    return true;
}

bool is_config_name(const std::string& name)
{
    // As run-parts skips them: hidden files, editors' backups and locks,
    // and what the package manager leaves beside a changed file.
    const auto ends_with = [&](const char* end) {
        // The size is tested first, since name.size() - n would wrap around for a name shorter
        // than the ending.
        const std::size_t n = std::strlen(end);
        return name.size() >= n && name.compare(name.size() - n, n, end) == 0;
    };
    if (name.empty() || name[0] == '.' || name[0] == '#' || ends_with("~") || ends_with(".swp") ||
        name.find(".dpkg-") != std::string::npos || name.find(".rpm") != std::string::npos)
        return false;
    // The ending alone is five characters, so at least one must stand before it: "a.conf" is read,
    // and "a.conf.bak" is not. Case counts, so "a.CONF" is passed over.
    return name.size() > 5 && ends_with(".conf");
}

bool read_config_line(const std::string& origin, std::string text, entry* e, bool* is_entry, std::string* problem,
                      batch_settings* settings)
{
    *is_entry = false;
    // This takes off CR LF as well as LF. It also leaves a non-blank character last, which
    // next_word relies on: after any blank it finds, there is more text to move to.
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos || text[start] == '#')
        return true;
    e->origin = origin;
    // The words before the path, each ended by a blank.
    std::size_t at = start;
    // Takes a word only if a blank follows it. The last word of the line is left in place, with
    // `at` at its start, so a false return means that nothing is left to be the path or the value.
    const auto next_word = [&](std::string* word) {
        const std::size_t end = text.find_first_of(" \t", at);
        if (end == std::string::npos)
            return false;
        *word = text.substr(at, end - at);
        at = text.find_first_not_of(" \t", end);
        return true;
    };
    std::string word;
    // The two modifiers may come in either order, each once. A second "optional" ends the loop as
    // an ordinary word and is then refused where DAYS is expected.
    for (;;) {
        if (!next_word(&word)) {
            // The line ended before its path or value: "jobs" alone needs a number, "optional"
            // alone a directory, and "7" alone gets the general message.
            const std::string last = text.substr(at);
            if (last == "exclude" || last == "jobs" || last == "optional" || last == "one-file-system")
                *problem = origin + ": " + last + " needs " + (last == "jobs" ? "a number" : "a directory");
            else
                *problem = origin + ": expected DAYS and a directory";
            return false;
        }
        if (word == "optional" && !e->optional)
            e->optional = true;
        else if (word == "one-file-system" && !e->one_file_system)
            e->one_file_system = true;
        else
            break;
    }
    // Modifiers go with DAYS only. In "optional jobs 4" or "optional exclude /d" the next word is
    // therefore tried as DAYS and reported as unknown.
    const bool modified = e->optional || e->one_file_system;
    if (word == "jobs" && !modified) {
        // The whole rest of the line is the value. A NUL is looked for first, because c_str()
        // would let the number end there and hide what follows.
        const std::string value = text.substr(at);
        std::int32_t n = 0;
        if (value.find('\0') != std::string::npos || !parse_count(value.c_str(), os_max_jobs, &n)) {
            *problem = origin + ": jobs takes a whole number from 1 to " + std::to_string(os_max_jobs) + ": " +
                       shown_word(value);
            return false;
        }
        // Without settings the number is still checked, and then dropped.
        if (settings != nullptr) {
            // Zero means that no line has set it yet. The same number may be given again, in
            // another file too: after "jobs 4" twice, "jobs 8" fails and names the second of them,
            // as the origin moves along.
            if (settings->jobs != 0 && settings->jobs != n) {
                *problem = origin + ": jobs " + value + " differs from jobs " + std::to_string(settings->jobs) +
                           ", set at " + settings->jobs_origin;
                return false;
            }
            settings->jobs = n;
            settings->jobs_origin = origin;
        }
        return true;
    }
    // An exclusion has no DAYS, so its days stay 0 and must not be judged as a count.
    if (word == "exclude" && !modified) {
        e->excluded = true;
    } else if (word.find('\0') != std::string::npos || !parse_day_count(word.c_str(), &e->days)) {
        // A NUL would end the number where no one sees it end.
        if (word.find_first_of("0123456789") == std::string::npos)
            *problem = origin + ": unknown word " + shown_word(word) +
                       "; a line is DAYS DIR, exclude DIR or jobs N, and DAYS may follow optional or"
                       " one-file-system";
        else
            *problem = origin + ": DAYS takes a whole number from 1 to 2147483647: " + shown_word(word);
        return false;
    }
    // Blanks inside the path are kept: "7 /srv/my data" names the one directory "/srv/my data".
    std::string path = text.substr(at);
    // A comment after the path would be taken for a part of it, and a
    // pattern for a name: both are errors, with their place.
    if (path.find('#') != std::string::npos) {
        *problem = origin + ": a comment must stand on a line of its own: " + path;
        return false;
    }
    const std::string tree_mark = std::string(1, os_path_separator) + "**";
    e->tree = false;
    if (path.size() >= tree_mark.size() &&
        path.compare(path.size() - tree_mark.size(), tree_mark.size(), tree_mark) == 0) {
        e->tree = true;
        path.resize(path.size() - tree_mark.size());
        if (path.empty())
            path = std::string(1, os_path_separator);
    }
    if (path.find_first_of("*?[") != std::string::npos) {
        *problem = origin + ": only a trailing " + tree_mark + " is a pattern: " + path;
        return false;
    }
    if (!os_path_is_absolute(path.c_str())) {
        *problem = origin + ": the directory must be an absolute path: " + path;
        return false;
    }
    // A NUL would end the path where no one sees it end.
    if (path.find('\0') != std::string::npos) {
        *problem = origin + ": the directory holds a NUL byte";
        return false;
    }
    e->path = trimmed(path);
    *is_entry = true;
    return true;
}

// Stops at the first error, with the entries read until then still in *entries.
bool read_configs(const std::vector<std::string>& configs, std::vector<entry>* entries, batch_settings* settings,
                  std::string* problem)
{
    for (const std::string& config : configs) {
        os_file_info info;
        int error = 0;
        if (!os_probe(config.c_str(), &info, &error)) {
            *problem = config + ": " + os_error_text(error);
            return false;
        }
        if (info.kind == os_kind::absent) {
            *problem = config + ": no such file or directory";
            return false;
        }
        // Whatever is not a directory is read as a file; read_whole_file refuses what is not a
        // regular one.
        if (info.kind != os_kind::directory) {
            if (!read_config_file(config, entries, settings, problem))
                return false;
            continue;
        }
        std::vector<std::string> names;
        if (!os_list_directory(config.c_str(), &names, &error)) {
            *problem = config + ": " + os_error_text(error);
            return false;
        }
        // The order is by bytes, not by number: "10-a.conf" comes before "9-b.conf". It decides
        // the order of the entries, and which of two equal ones is called the repeat.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            if (is_config_name(name) &&
                !read_config_file(trimmed(config) + os_path_separator + name, entries, settings, problem))
                return false;
    }
    // Checked once at the end, so that entries from different files are compared too.
    return check_distinct(*entries, problem);
}

directory_id identify(const std::string& path, std::string* untrusted_link)
{
    directory_id id;
    os_walk_dir dir;
    int error = 0;
    std::string link;
    // A failed open and an open without a handle both leave the id unknown; the error itself is
    // not passed on.
    if (os_open_entry(path.c_str(), &dir, &link, &error) && dir.handle != no_handle)
        id = directory_id{true, dir.info.device, dir.info.inode};
    if (untrusted_link != nullptr)
        *untrusted_link = link;
    return id;
}

bool check_distinct(const std::vector<entry>& entries, std::string* problem)
{
    // One directory however spelled: "/t/x", "/t//x", "/t/./x", an alias.
    std::vector<directory_id> ids;
    ids.reserve(entries.size());
    for (const entry& e : entries)
        ids.push_back(identify(e.path));
    // Device and inode decide only where both are known. Otherwise, as for an optional directory
    // absent here, the paths must be spelled the same to count as one.
    const auto same = [&](std::size_t i, std::size_t j) {
        if (ids[i].known && ids[j].known)
            return ids[i] == ids[j];
        return entries[i].path == entries[j].path;
    };
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (same(i, j) && entries[i].tree == entries[j].tree) {
                *problem = entries[i].origin + ": " + entries[i].path + " is given again; it was given at " +
                           entries[j].origin;
                return false;
            }
    return true;
}
