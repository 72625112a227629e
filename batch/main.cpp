// SPDX-License-Identifier: MIT
// Entry point of norvex-batch: packs the CRC files of many directories,
// each by a run of norvex in that directory, and says in one line per
// directory and one summary line what became of them. A failure anywhere
// ends the batch with status 3 and a line on standard error, so that cron
// mails it and systemd marks the service failed.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crcfile/crc_file.h"
#include "crcfile/cutoff.h"
#include "norvex_version.h"
#include "platform/os.h"
#include "platform/process.h"
#include "text/show.h"

namespace {

enum batch_status : int {
    batch_ok = 0,
    batch_usage = 1,
    batch_refused = 2,
    batch_failed = 3,
};

constexpr const char usage[] =
    "Usage: norvex-batch [OPTIONS] DAYS DIR...        pack CRC.DAT in each DIR\n"
    "       norvex-batch [OPTIONS] --config PATH...   pack what the configuration lists\n"
    "  -r, --recursive        with DIR...: each DIR and every directory below it that holds a CRC file\n"
    "  -x, --one-file-system  do not descend into other file systems\n"
    "  -j, --jobs N           up to N directories at once (default 1)\n"
    "  -n, --dry-run          say what each run would do now; change nothing\n"
    "      --json             one JSON object per line instead of text\n"
    "      --help, --version\n";

constexpr const char backup_name[] = "CRC.BAK";
constexpr int max_jobs = 64;

struct options {
    bool recursive = false;
    bool one_file_system = false;
    int jobs = 1;
    bool dry_run = false;
    bool json = false;
    std::vector<std::string> configs;
    std::int32_t days = 0;
    std::vector<std::string> dirs;
};

// One entry of what to pack: a directory, or a directory and every one
// below it (a tree), with the days to keep and where it was given.
struct entry {
    std::int32_t days = 0;
    std::string path;
    bool tree = false;
    std::string origin;  // "FILE:LINE", or "argument N"
};

[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(int status, const char* format, ...)
{
    std::fputs("norvex-batch: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::exit(status);
}

[[noreturn]] void usage_error(const char* what, const char* arg)
{
    fail(batch_usage, "%s%s%s\n%s", what, arg != nullptr ? ": " : "", arg != nullptr ? arg : "", usage);
}

// A path without the separators that end it, but for the root itself.
std::string trimmed(std::string path)
{
    while (path.size() > 1 && path.back() == os_path_separator)
        path.pop_back();
    return path;
}

options parse_options(int argc, char** argv)
{
    options o;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> const char* {
            const std::string prefix = std::string(name) + "=";
            if (arg.rfind(prefix, 0) == 0)
                return argv[i] + prefix.size();
            if (i + 1 >= argc)
                usage_error("a value is needed", name);
            return argv[++i];
        };
        if (arg == "--help" || (os_help_switch != nullptr && arg == os_help_switch)) {
            std::fputs(usage, stdout);
            std::exit(std::fflush(stdout) == 0 ? batch_ok : batch_failed);
        } else if (arg == "--version") {
            std::printf("norvex-batch %s\n", norvex_version);
            std::exit(std::fflush(stdout) == 0 ? batch_ok : batch_failed);
        } else if (arg == "-r" || arg == "--recursive") {
            o.recursive = true;
        } else if (arg == "-x" || arg == "--one-file-system") {
            o.one_file_system = true;
        } else if (arg == "-n" || arg == "--dry-run") {
            o.dry_run = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "-j" || arg == "--jobs" || arg.rfind("--jobs=", 0) == 0) {
            const char* v = value("--jobs");
            std::int32_t n = 0;
            if (!parse_day_count(v, &n) || n > max_jobs)
                usage_error("--jobs takes a whole number from 1 to 64", v);
            o.jobs = n;
        } else if (arg == "--config" || arg.rfind("--config=", 0) == 0) {
            o.configs.emplace_back(value("--config"));
        } else if (arg == "--") {
            for (++i; i < argc; ++i)
                positional.push_back(argv[i]);
        } else if (arg.size() > 1 && arg[0] == '-') {
            usage_error("unknown option", argv[i]);
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (!o.configs.empty()) {
        if (!positional.empty())
            usage_error("DAYS and DIR are not given with --config", positional[0]);
        if (o.recursive)
            usage_error("--recursive is for DIR...; a configuration says /** instead", nullptr);
        return o;
    }
    if (positional.empty())
        usage_error("DAYS and at least one DIR, or --config, are needed", nullptr);
    if (!parse_day_count(positional[0], &o.days))
        usage_error("DAYS takes a whole number from 1 to 2147483647", positional[0]);
    if (positional.size() < 2)
        usage_error("at least one DIR is needed", nullptr);
    for (std::size_t i = 1; i < positional.size(); ++i)
        o.dirs.push_back(trimmed(positional[i]));
    return o;
}

// Reads one configuration file into `entries`.
void read_config_file(const std::string& file, std::vector<entry>* entries)
{
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (f == nullptr)
        fail(batch_usage, "%s: %s\n", file.c_str(), std::strerror(errno));
    char line[8192];
    int number = 0;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        ++number;
        std::string text = line;
        if (text.empty() || text.back() != '\n') {
            if (!std::feof(f))
                fail(batch_usage, "%s:%d: line too long\n", file.c_str(), number);
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                                 text.back() == '\t'))
            text.pop_back();
        std::size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos || text[start] == '#')
            continue;
        const std::size_t days_end = text.find_first_of(" \t", start);
        if (days_end == std::string::npos)
            fail(batch_usage, "%s:%d: expected DAYS and a directory\n", file.c_str(), number);
        const std::string days_text = text.substr(start, days_end - start);
        const std::size_t path_start = text.find_first_not_of(" \t", days_end);
        entry e;
        e.origin = file + ":" + std::to_string(number);
        if (!parse_day_count(days_text.c_str(), &e.days))
            fail(batch_usage, "%s: DAYS takes a whole number from 1 to 2147483647: %s\n", e.origin.c_str(),
                 days_text.c_str());
        std::string path = text.substr(path_start);
        const std::string tree_mark = std::string(1, os_path_separator) + "**";
        if (path.size() >= tree_mark.size() && path.compare(path.size() - tree_mark.size(), tree_mark.size(),
                                                            tree_mark) == 0) {
            e.tree = true;
            path.resize(path.size() - tree_mark.size());
            if (path.empty())
                path = std::string(1, os_path_separator);
        }
        if (!os_path_is_absolute(path.c_str()))
            fail(batch_usage, "%s: the directory must be an absolute path: %s\n", e.origin.c_str(), path.c_str());
        e.path = trimmed(path);
        entries->push_back(e);
    }
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    if (read_error)
        fail(batch_usage, "%s: cannot be read\n", file.c_str());
}

// Reads every --config: a file, or a directory's *.conf files in name order.
std::vector<entry> read_configs(const std::vector<std::string>& configs)
{
    std::vector<entry> entries;
    for (const std::string& config : configs) {
        os_file_info info;
        int error = 0;
        if (!os_probe(config.c_str(), &info, &error))
            fail(batch_usage, "%s: %s\n", config.c_str(), os_error_text(error));
        if (info.kind == os_kind::absent)
            fail(batch_usage, "%s: no such file or directory\n", config.c_str());
        if (info.kind != os_kind::directory) {
            read_config_file(config, &entries);
            continue;
        }
        std::vector<std::string> names;
        if (!os_list_directory(config.c_str(), &names, &error))
            fail(batch_usage, "%s: %s\n", config.c_str(), os_error_text(error));
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
                read_config_file(trimmed(config) + os_path_separator + name, &entries);
    }
    // Two entries equally specific for one directory cannot both win.
    for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (entries[i].path == entries[j].path && entries[i].tree == entries[j].tree)
                fail(batch_usage, "%s: %s is given again; it was given at %s\n", entries[i].origin.c_str(),
                     entries[i].path.c_str(), entries[j].origin.c_str());
    return entries;
}

std::string joined(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == os_path_separator)
        return dir + name;
    return dir + os_path_separator + name;
}

bool holds_crc_file(const std::string& dir)
{
    os_file_info info;
    int error = 0;
    for (const char* name : {crc_file_name, backup_name})
        if (!os_probe(joined(dir, name).c_str(), &info, &error) || info.kind != os_kind::absent)
            return true;
    return false;
}

// A directory to pack, or one that cannot be walked.
struct target {
    std::string dir;
    std::int32_t days = 0;
    std::string walk_error;  // why the walk could not read it, else empty
};

// Yields the directories to pack in the fixed order: the entries in the
// order given, each tree in sorted walk order, each directory once, by the
// most specific entry that reaches it.
class plan {
public:
    plan(std::vector<entry> entries, bool one_file_system)
        : entries_(std::move(entries)), one_file_system_(one_file_system)
    {
    }

    bool next(target* t)
    {
        for (;;) {
            if (!stack_.empty()) {
                if (walk_next(t))
                    return true;
                continue;
            }
            if (at_ >= entries_.size())
                return false;
            const entry& e = entries_[at_++];
            if (!e.tree) {
                *t = target{e.path, e.days, {}};
                return true;
            }
            // A tree: its root, unless an exact entry claims it, then what
            // lies below it.
            days_ = e.days;
            root_ = e.path;
            os_file_info info;
            int error = 0;
            device_ = os_probe(e.path.c_str(), &info, &error) ? info.device : 0;
            target failed_walk;
            if (!enter(e.path, &failed_walk)) {
                *t = failed_walk;
                return true;
            }
            if (!claimed_exactly(e.path)) {
                *t = target{e.path, e.days, {}};
                return true;
            }
        }
    }

private:
    struct frame {
        std::string dir;
        std::vector<std::string> names;
        std::size_t next = 0;
    };

    bool claimed_exactly(const std::string& dir) const
    {
        return std::any_of(entries_.begin(), entries_.end(),
                           [&](const entry& e) { return !e.tree && e.path == dir; });
    }

    bool claimed_by_deeper_tree(const std::string& dir) const
    {
        return dir != root_ && std::any_of(entries_.begin(), entries_.end(), [&](const entry& e) {
                   return e.tree && e.path == dir;
               });
    }

    // Lists a directory onto the stack; false with t->walk_error set when
    // it cannot be read.
    bool enter(const std::string& dir, target* t)
    {
        frame f;
        f.dir = dir;
        int error = 0;
        t->walk_error.clear();
        if (!os_list_directory(dir.c_str(), &f.names, &error)) {
            *t = target{dir, days_, os_error_text(error)};
            return false;
        }
        std::sort(f.names.begin(), f.names.end());
        stack_.push_back(std::move(f));
        return true;
    }

    bool walk_next(target* t)
    {
        frame& top = stack_.back();
        while (top.next < top.names.size()) {
            const std::string dir = joined(top.dir, top.names[top.next++]);
            os_file_info info;
            int error = 0;
            // Looked at without following: a link to a directory is not walked.
            if (!os_probe(dir.c_str(), &info, &error) || info.kind != os_kind::directory)
                continue;
            if (one_file_system_ && info.device != device_)
                continue;
            if (claimed_by_deeper_tree(dir))
                continue;  // packed where that entry stands
            target listed{dir, days_, {}};
            const bool packs_here = !claimed_exactly(dir) && holds_crc_file(dir);
            target failed_walk;
            if (!enter(dir, &failed_walk)) {
                *t = failed_walk;
                return true;
            }
            if (packs_here) {
                *t = listed;
                return true;
            }
            return false;
        }
        stack_.pop_back();
        return false;
    }

    std::vector<entry> entries_;
    bool one_file_system_;
    std::size_t at_ = 0;
    std::vector<frame> stack_;
    std::int32_t days_ = 0;
    std::string root_;
    std::uint64_t device_ = 0;
};

enum class result_kind { packed, nothing_to_do, failed, refused, needs_person };

const char* result_name(result_kind k)
{
    switch (k) {
    case result_kind::packed:
        return "packed";
    case result_kind::nothing_to_do:
        return "nothing_to_do";
    case result_kind::failed:
        return "failed";
    case result_kind::refused:
        return "refused";
    case result_kind::needs_person:
        break;
    }
    return "needs_person";
}

struct outcome_line {
    std::string dir;
    std::int32_t days = 0;
    std::int64_t time = 0;
    int status = 0;
    result_kind kind = result_kind::nothing_to_do;
    bool counted = false;
    std::int64_t kept = 0;
    std::int64_t removed = 0;
    std::string message;
};

// The lines of a program's output joined into one, blanks trimmed.
std::string one_line(const std::string& text)
{
    std::string out;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0)
            line.pop_back();
        const std::size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos) {
            if (!out.empty())
                out += ' ';
            out += line.substr(first);
        }
        at = end + 1;
    }
    return out;
}

bool read_counts(const std::string& text, std::int64_t* kept, std::int64_t* removed)
{
    long long k = 0;
    long long r = 0;
    if (std::sscanf(text.c_str(), "Records Kept: %lld   Removed: %lld", &k, &r) != 2)
        return false;
    *kept = k;
    *removed = r;
    return true;
}

// What norvex's output and status say about one directory.
void judge_norvex(const std::string& output, const os_exit& how, outcome_line* line)
{
    // The banner: an empty line and the title line.
    std::string message = output;
    for (int i = 0; i < 2; ++i) {
        const std::size_t nl = message.find('\n');
        message = nl == std::string::npos ? std::string() : message.substr(nl + 1);
    }
    line->message = one_line(message);
    line->status = how.signal != 0 ? 128 + how.signal : how.status;
    if (how.signal != 0) {
        line->kind = result_kind::failed;
        line->message = "norvex ended by signal " + std::to_string(how.signal);
    } else if (how.status == 0 && read_counts(line->message, &line->kept, &line->removed)) {
        line->kind = result_kind::packed;
        line->counted = true;
    } else if (how.status == 0 && line->message.empty()) {
        line->kind = result_kind::nothing_to_do;
    } else if (how.status == 3 && (line->message.rfind("Error in checking CRC.DAT", 0) == 0 ||
                                   line->message.rfind("Error in locking the directory", 0) == 0)) {
        line->kind = result_kind::refused;
    } else {
        line->kind = result_kind::failed;
        if (how.status == 127 && line->message.empty())
            line->message = "norvex could not be started in the directory";
    }
}

// What norvex-info's preview says a run would do now.
void judge_preview(const std::string& output, const os_exit& how, outcome_line* line)
{
    line->status = how.signal != 0 ? 128 + how.signal : how.status;
    long long kept = 0;
    long long removed = 0;
    const std::size_t k = output.find("\"kept\": ");
    const std::size_t r = output.find("\"removed\": ");
    if (how.signal == 0 && how.status == 0 && k != std::string::npos && r != std::string::npos &&
        std::sscanf(output.c_str() + k, "\"kept\": %lld", &kept) == 1 &&
        std::sscanf(output.c_str() + r, "\"removed\": %lld", &removed) == 1) {
        line->kind = result_kind::packed;
        line->counted = true;
        line->kept = kept;
        line->removed = removed;
        char text[128];
        std::snprintf(text, sizeof text, "Records Kept: %lld   Removed: %lld", kept, removed);
        line->message = text;
        return;
    }
    line->message = one_line(output);
    const std::string prefix = "norvex-info: ";
    if (line->message.rfind(prefix, 0) == 0)
        line->message = line->message.substr(prefix.size());
    line->kind = line->message.find("not a regular file") != std::string::npos ? result_kind::refused
                                                                              : result_kind::failed;
    if (line->status == 0)
        line->status = batch_failed;
}

bool is_failure(result_kind k)
{
    return k == result_kind::failed || k == result_kind::refused || k == result_kind::needs_person;
}

// The time of a line, as UTC.
std::string utc(std::int64_t seconds)
{
    char buf[64];
    format_utc(seconds, buf);
    return buf;
}

void print_line(const options& o, const outcome_line& l)
{
    if (o.json) {
        std::fputs("{\"time\": ", stdout);
        print_json_string(stdout, utc(l.time).c_str());
        std::fputs(", \"dir\": ", stdout);
        print_json_string(stdout, l.dir.c_str());
        std::printf(", \"days\": %" PRId32 ", \"status\": %d, \"result\": \"%s\", ", l.days, l.status,
                    result_name(l.kind));
        if (l.counted)
            std::printf("\"kept\": %" PRId64 ", \"removed\": %" PRId64, l.kept, l.removed);
        else
            std::fputs("\"kept\": null, \"removed\": null", stdout);
        std::fputs(", \"message\": ", stdout);
        print_json_string(stdout, l.message.c_str());
        std::fputs("}\n", stdout);
    } else {
        std::printf("%s ", utc(l.time).c_str());
        print_name(stdout, l.dir.c_str());
        std::printf(" %s\n", l.message.empty() ? "nothing to do" : l.message.c_str());
    }
    if (is_failure(l.kind)) {
        std::fputs("norvex-batch: ", stderr);
        print_name(stderr, l.dir.c_str());
        std::fprintf(stderr, ": %s\n", l.message.c_str());
    }
}

struct totals {
    std::int64_t directories = 0;
    std::int64_t packed = 0;
    std::int64_t nothing = 0;
    std::int64_t failed = 0;
    std::int64_t needs_person = 0;
    std::int64_t kept = 0;
    std::int64_t removed = 0;
};

void count(totals* t, const outcome_line& l)
{
    ++t->directories;
    switch (l.kind) {
    case result_kind::packed:
        ++t->packed;
        break;
    case result_kind::nothing_to_do:
        ++t->nothing;
        break;
    case result_kind::failed:
    case result_kind::refused:
        ++t->failed;
        break;
    case result_kind::needs_person:
        ++t->needs_person;
        break;
    }
    t->kept += l.kept;
    t->removed += l.removed;
}

// A directory in progress: started, or judged without starting anything.
struct slot {
    bool busy = false;
    bool done = false;
    os_child child;
    outcome_line line;
    std::size_t index = 0;
};

std::int64_t now_seconds()
{
    std::int64_t now = 0;
    int error = 0;
    (void)os_now(&now, &error);
    return now;
}

// Judges what can be judged without a run, or starts the run; false when
// the slot is done already.
bool start(const options& o, const std::string& program_dir, const target& t, slot* s)
{
    s->line = outcome_line{};
    s->line.dir = t.dir;
    s->line.days = t.days;
    auto done_with = [&](result_kind k, int status, std::string message) {
        s->line.kind = k;
        s->line.status = status;
        s->line.message = std::move(message);
        s->line.time = now_seconds();
        s->done = true;
        return false;
    };
    if (!t.walk_error.empty())
        return done_with(result_kind::failed, batch_failed, "Error in reading directory - " + t.walk_error);
    os_file_info info;
    int error = 0;
    if (!os_probe(t.dir.c_str(), &info, &error))
        return done_with(result_kind::failed, batch_failed,
                         std::string("Error in entering directory - ") + os_error_text(error));
    if (info.kind != os_kind::directory)
        return done_with(result_kind::failed, batch_failed, "Error in entering directory - not a directory");
    os_file_info crc;
    os_file_info bak;
    if (os_probe(joined(t.dir, crc_file_name).c_str(), &crc, &error) &&
        os_probe(joined(t.dir, backup_name).c_str(), &bak, &error) && crc.kind == os_kind::absent &&
        bak.kind != os_kind::absent)
        return done_with(result_kind::needs_person, batch_failed,
                         "CRC.BAK holds the data and CRC.DAT is missing; rename CRC.BAK to CRC.DAT");
    if (o.dry_run && crc.kind == os_kind::absent)
        return done_with(result_kind::nothing_to_do, 0, "");
    const std::string days = std::to_string(t.days);
    std::string program;
    std::vector<const char*> argv;
    if (o.dry_run) {
        program = joined(program_dir, "norvex-info") + os_program_suffix;
        argv = {"norvex-info", "--json", "--days", days.c_str(), crc_file_name, nullptr};
    } else {
        program = joined(program_dir, "norvex") + os_program_suffix;
        argv = {"norvex", days.c_str(), nullptr};
    }
    if (!os_spawn(program.c_str(), argv.data(), t.dir.c_str(), &s->child, &error))
        return done_with(result_kind::failed, batch_failed,
                         std::string("Error in starting ") + argv[0] + " - " + os_error_text(error));
    s->busy = true;
    return true;
}

std::string read_all(os_handle h)
{
    std::string out;
    char buf[4096];
    int error = 0;
    for (;;) {
        const std::int64_t n = os_read_full(h, buf, sizeof buf, &error);
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
        if (n < static_cast<std::int64_t>(sizeof buf))
            break;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    argv = os_arguments(&argc, argv);
    options o = parse_options(argc, argv);
    std::vector<entry> entries;
    if (!o.configs.empty()) {
        entries = read_configs(o.configs);
    } else {
        for (std::size_t i = 0; i < o.dirs.size(); ++i) {
            const bool again = std::any_of(entries.begin(), entries.end(),
                                           [&](const entry& e) { return e.path == o.dirs[i]; });
            if (!again)
                entries.push_back(entry{o.days, o.dirs[i], o.recursive, "argument " + std::to_string(i + 2)});
        }
    }

    // The cutoff and the clock are judged once for every count of days,
    // before anything is touched, as norvex judges them.
    for (const entry& e : entries) {
        std::int64_t now = 0;
        std::int64_t cutoff = 0;
        int error = 0;
        const cutoff_verdict verdict = judge_cutoff(e.days, &now, &cutoff, &error);
        if (verdict != cutoff_verdict::usable)
            fail(batch_refused, "%s: %s\n", e.origin.c_str(), cutoff_verdict_text(verdict));
    }

    std::string program_dir;
    int error = 0;
    if (!os_program_directory(&program_dir, &error))
        fail(batch_failed, "cannot find its own directory: %s\n", os_error_text(error));

    os_note_termination();
    plan walk(std::move(entries), o.one_file_system);
    std::vector<slot> slots(static_cast<std::size_t>(o.jobs));
    std::vector<os_child> running;
    std::size_t started = 0;
    std::size_t printed = 0;
    totals sum;
    bool more = true;
    int interrupted_by = 0;

    // Prints, in order, every finished directory the output has come to.
    auto flush_done = [&]() {
        for (;;) {
            auto it = std::find_if(slots.begin(), slots.end(),
                                   [&](const slot& s) { return s.done && s.index == printed; });
            if (it == slots.end())
                return;
            print_line(o, it->line);
            count(&sum, it->line);
            it->done = false;
            ++printed;
        }
    };

    for (;;) {
        if (os_noted_signal() != 0)
            interrupted_by = os_noted_signal();
        // Start directories while a slot is free.
        while (more && interrupted_by == 0) {
            auto free_slot = std::find_if(slots.begin(), slots.end(), [](const slot& s) { return !s.busy && !s.done; });
            if (free_slot == slots.end())
                break;
            target t;
            if (!walk.next(&t)) {
                more = false;
                break;
            }
            free_slot->index = started++;
            (void)start(o, program_dir, t, &*free_slot);
            flush_done();
        }
        const bool any_busy = std::any_of(slots.begin(), slots.end(), [](const slot& s) { return s.busy; });
        if (!any_busy)
            break;
        // Wait for one run to end.
        std::vector<std::size_t> busy_index;
        running.clear();
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (slots[i].busy) {
                running.push_back(slots[i].child);
                busy_index.push_back(i);
            }
        }
        std::size_t which = 0;
        os_exit how;
        bool interrupted = false;
        // Once interrupted, the runs under way are waited for to their end.
        if (!os_wait_any(running.data(), running.size(), &which, &how,
                         interrupted_by == 0 ? &interrupted : nullptr, &error))
            fail(batch_failed, "cannot wait for a run: %s\n", os_error_text(error));
        if (interrupted) {
            // They end as a signal ends norvex, with CRC.DAT whole.
            interrupted_by = os_noted_signal();
            for (const os_child& c : running)
                os_pass_on(c, interrupted_by);
            continue;
        }
        slot& s = slots[busy_index[which]];
        const std::string output = read_all(s.child.output);
        int ignored = 0;
        (void)os_close(s.child.output, &ignored);
        s.busy = false;
        s.done = true;
        s.line.time = now_seconds();
        if (o.dry_run)
            judge_preview(output, how, &s.line);
        else
            judge_norvex(output, how, &s.line);
        flush_done();
    }
    flush_done();

    const std::int64_t failures = sum.failed + sum.needs_person;
    int status = failures > 0 ? batch_failed : batch_ok;
    if (o.json) {
        std::printf("{\"summary\": {\"directories\": %" PRId64 ", \"packed\": %" PRId64
                    ", \"nothing_to_do\": %" PRId64 ", \"failed\": %" PRId64 ", \"needs_person\": %" PRId64
                    ", \"kept\": %" PRId64 ", \"removed\": %" PRId64 ", \"interrupted\": %s, \"status\": %d}}\n",
                    sum.directories, sum.packed, sum.nothing, sum.failed, sum.needs_person, sum.kept, sum.removed,
                    interrupted_by != 0 ? "true" : "false", interrupted_by != 0 ? 128 + interrupted_by : status);
    } else {
        std::printf("%s summary: %" PRId64 " directories, %" PRId64 " %s, %" PRId64 " nothing to do, %" PRId64
                    " failed, %" PRId64 " needing a person; records kept %" PRId64 ", removed %" PRId64 "%s\n",
                    utc(now_seconds()).c_str(), sum.directories, sum.packed, o.dry_run ? "would pack" : "packed",
                    sum.nothing, sum.failed, sum.needs_person, sum.kept, sum.removed,
                    interrupted_by != 0 ? "; interrupted" : "");
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)
        status = batch_failed;
    if (interrupted_by != 0)
        os_end_by_signal(interrupted_by);
    return status;
}
