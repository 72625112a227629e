// SPDX-License-Identifier: MIT
#include "batch/options.h"

#include "crcfile/days.h"
#include "platform/os.h"
#include "platform/process.h"

namespace {

// A new option needs a value here, a row in options_table and a case in the switch of
// parse_options, which has no default to catch one that is left out.
enum class option_id { recursive, one_file_system, jobs, dry_run, json, config, check, time_limit, metrics, state, help, version };

// Whether `value` is null decides how the option is read as well as how it is shown: only a row
// with a value name matches "--name=..." in find_option or makes parse_options take the next
// argument. So "--json=x" matches no row and is reported as an unknown option.
struct option_row {
    option_id id;
    const char* short_name;  // "-r", or nullptr
    const char* long_name;   // "--recursive"
    const char* value;       // the name of the value it takes, or nullptr
    const char* help;        // its line in the usage text; nullptr where the synopsis shows it
};

// The options in the order the usage text lists them.
const option_row options_table[] = {
    {option_id::recursive, "-r", "--recursive", nullptr,
     "with DIR...: each DIR and every directory below it that holds a CRC file"},
    {option_id::one_file_system, "-x", "--one-file-system", nullptr, "do not descend into other file systems"},
    {option_id::jobs, "-j", "--jobs", "N", os_max_jobs == 64 ? "up to N directories at once (1 to 64, default 1)"
                                                            : "up to N directories at once (1 to 63, default 1)"},
    {option_id::dry_run, "-n", "--dry-run", nullptr, "say what each run would do now; change nothing"},
    {option_id::json, nullptr, "--json", nullptr, "one JSON object per line instead of text"},
    {option_id::config, nullptr, "--config", "PATH", nullptr},
    {option_id::check, nullptr, "--check", nullptr,
     "check the configuration and exit; walk nothing"},
    {option_id::time_limit, nullptr, "--time-limit", "TIME",
     "start no directory after TIME (seconds, or with m or h); the rest fail as not done"},
    {option_id::metrics, nullptr, "--metrics", "FILE",
     "write the batch's metrics to FILE at its end, in the text format of node exporters"},
    {option_id::state, nullptr, "--state", "FILE",
     "keep in FILE the last result of each directory and since when it fails"},
    {option_id::help, "-h", "--help", nullptr, "print this help and exit"},
    {option_id::version, nullptr, "--version", nullptr, "print the version and exit"},
};

constexpr const char synopsis[] =
    "Usage: norvex-batch [OPTIONS] DAYS DIR...       pack CRC.DAT in each DIR\n"
    "       norvex-batch [OPTIONS] --config PATH...  pack what a configuration lists\n";

// Where the help of each option begins, and where every line ends.
constexpr std::size_t help_column = 25;
// Only text passed through wrapped() is held to this width; the synopsis and the epilogue carry
// their own line breaks and have to be kept short by hand.
constexpr std::size_t line_width = 80;

// Below the options: where the service's configuration lives, and what
// the exit statuses mean.
std::string make_epilogue()
{
#ifdef NORVEX_CONFIG_DIR
    const std::string where = std::string("\nThe nightly service reads ") + NORVEX_CONFIG_DIR + "/batch.conf and\n" +
                              NORVEX_CONFIG_DIR + "/batch.d/*.conf; see norvex-batch(1).\n";
#else
    const std::string where = "\nA scheduled task names its configuration with --config; see norvex-batch.txt.\n";
#endif
    // Status 4 is listed only where os_locks_paths is true; elsewhere the sentence about status 3
    // ends the text.
    return where +
           "\n"
           "Exit status: 0 every directory packed or had nothing to do; 1 a wrong\n"
           "command line or configuration; 2 a count of days or the clock refused;\n"
           "3 a directory failed or needs a person (see standard error)" +
           (os_locks_paths ? std::string("; 4 another\n"
                                         "batch with the same configuration is running, and this one did nothing.\n")
                           : std::string(".\n"));
}

// `text` in lines that end by `line_width`, each after `indent` blanks but
// the first, which continues `line`.
std::string wrapped(std::string line, const std::string& text, std::size_t indent)
{
    // `line` and `indent` must not exceed line_width, because `room` is unsigned and would wrap
    // round to a huge number. Empty `text` gives an empty result, without `line`.
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t room = line_width - line.size();
        std::size_t end = text.size();
        if (end - at > room) {
            // With a 25-character start, `room` is 55 and the search begins at at + 55, one past
            // the last character that fits. A blank found there is still good, since it is dropped
            // and the line is then exactly 80 long.
            end = text.rfind(' ', at + room);
            // No blank lies within the room, so the word is kept whole and runs past the width up
            // to the next blank or the end of the text. The test end <= at also rejects a blank
            // before this piece, which would leave it empty and stop the loop from advancing.
            if (end == std::string::npos || end <= at)
                end = text.find(' ', at + room);
            if (end == std::string::npos)
                end = text.size();
        }
        out += line + text.substr(at, end - at) + "\n";
        // Steps over the blank the line was broken at, so that the next line does not begin with
        // it after the indent.
        at = end < text.size() ? end + 1 : end;
        line = std::string(indent, ' ');
    }
    return out;
}

std::string make_usage()
{
    std::string text = synopsis;
    for (const option_row& o : options_table) {
        if (o.help == nullptr)
            continue;
        // The six blanks are as wide as "  -r, ", which lines up the long names of options that
        // have no short form.
        std::string line = o.short_name != nullptr ? std::string("  ") + o.short_name + ", " : "      ";
        line += o.long_name;
        if (o.value != nullptr)
            line += std::string(" ") + o.value;
        // Pads to 24 so that the blank added below starts the help at column 25. A longer name is
        // not cut, and that same blank still parts it from its help.
        line.resize(line.size() < help_column - 1 ? help_column - 1 : line.size(), ' ');
        text += wrapped(line + " ", o.help, help_column);
    }
    return text + make_epilogue();
}

// Finds the row an argument names, or nullptr, which leaves the caller to tell an operand from an
// unknown option. For "--jobs=4" it returns the row of --jobs with *inline_value "4". A short
// option matches only when it stands alone, so "-j4" matches nothing.
const option_row* find_option(const std::string& arg, std::string* inline_value, bool* has_inline)
{
    *has_inline = false;
    for (const option_row& o : options_table) {
        if (arg == o.long_name || (o.short_name != nullptr && arg == o.short_name) ||
            (o.id == option_id::help && os_help_switch != nullptr && arg == os_help_switch))
            return &o;
        const std::string prefix = std::string(o.long_name) + "=";
        // *has_inline is reported apart from the value because "--state=" carries an empty one:
        // the caller must not then take the next argument instead.
        if (o.value != nullptr && arg.rfind(prefix, 0) == 0) {
            *inline_value = arg.substr(prefix.size());
            *has_inline = true;
            return &o;
        }
    }
    return nullptr;
}

// "90", "90s", "15m" or "5h" in seconds, more than 0.
bool parse_duration(const std::string& text, std::int64_t* seconds)
{
    // "15m" becomes the digits "15" and the unit 60, giving 900. *seconds is written only on
    // success.
    std::string digits = text;
    std::int64_t unit = 1;
    if (!digits.empty() && (digits.back() == 's' || digits.back() == 'm' || digits.back() == 'h')) {
        unit = digits.back() == 'h' ? 3600 : digits.back() == 'm' ? 60 : 1;
        digits.pop_back();
    }
    std::int32_t n = 0;
    // The limit applies to the number before its unit. 1000000h is 3600000000 seconds, more than
    // 32 bits signed can hold, so `unit` is 64 bits wide and the product is computed at that
    // width.
    if (!parse_count(digits.c_str(), 1000000, &n))
        return false;
    *seconds = n * unit;
    return true;
}

}  // namespace

const std::string& usage_text()
{
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid.
    static const std::string text = make_usage();
    return text;
}

std::vector<std::string> long_options()
{
    std::vector<std::string> names;
    for (const option_row& o : options_table)
        names.emplace_back(o.long_name);
    return names;
}

// Several separators go at once: where the separator is "/", "/data//" becomes "/data" and "//"
// becomes "/". An empty path comes back empty.
std::string trimmed(std::string path)
{
    // The root stays a root: "/" and, on Windows, a drive's "X:\\".
    while (path.size() > 1 && path.back() == os_path_separator &&
           !(path.size() == 3 && path[1] == ':' && os_path_separator == '\\'))
        path.pop_back();
    return path;
}

// Options and operands may be mixed in any order; how they combine is judged only after the loop.
// Help and version return as soon as they are met, so a mistake before them is reported and one
// after them is never read. On any verdict but `run`, *o may be partly filled.
parse_verdict parse_options(int argc, char** argv, batch_options* o, std::string* problem, std::string* argument)
{
    const auto wrong = [&](const char* what, const char* arg) {
        *problem = what;
        *argument = arg != nullptr ? arg : "";
        return parse_verdict::wrong;
    };
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            // Everything after "--" is an operand, even when it begins with a dash. This loop uses
            // up the same `i`, so nothing is left for the outer one.
            for (++i; i < argc; ++i)
                positional.push_back(argv[i]);
            break;
        }
        std::string value;
        bool has_inline = false;
        const option_row* row = find_option(arg, &value, &has_inline);
        if (row == nullptr) {
            // A negative number is the days given wrong, not an option.
            const bool dashed = arg.size() > 1 && arg[0] == '-';
            // "-5" passes on as an operand and is judged as DAYS if it comes first, while "-5x"
            // stops here. A lone "-" is an operand too.
            if (dashed && arg.find_first_not_of("0123456789", 1) != std::string::npos)
                return wrong("unknown option", argv[i]);
            positional.push_back(argv[i]);
            continue;
        }
        if (row->value != nullptr && !has_inline) {
            if (i + 1 >= argc)
                return wrong("a value is needed", row->long_name);
            // The next argument is taken as it stands, even if it looks like an option, and
            // advancing `i` keeps it from being read a second time.
            value = argv[++i];
        }
        switch (row->id) {
        case option_id::help:
            return parse_verdict::help;
        case option_id::version:
            return parse_verdict::version;
        case option_id::recursive:
            o->recursive = true;
            break;
        case option_id::one_file_system:
            o->one_file_system = true;
            break;
        case option_id::dry_run:
            o->dry_run = true;
            break;
        case option_id::json:
            o->json = true;
            break;
        case option_id::jobs: {
            std::int32_t n = 0;
            if (!parse_count(value.c_str(), os_max_jobs, &n)) {
                *problem = "--jobs takes a whole number from 1 to " + std::to_string(os_max_jobs);
                *argument = value;
                return parse_verdict::wrong;
            }
            o->jobs = n;
            // Tells a given "--jobs 1" from the default 1, which a configuration may replace.
            o->jobs_given = true;
            break;
        }
        case option_id::config:
            // --config adds up when repeated, whereas for the other options with a value the last
            // one given holds.
            o->configs.push_back(value);
            break;
        case option_id::check:
            o->check = true;
            break;
        case option_id::time_limit:
            if (!parse_duration(value, &o->time_limit)) {
                *problem = "--time-limit takes a number of seconds, or of minutes or hours with m or h";
                *argument = value;
                return parse_verdict::wrong;
            }
            o->time_limit_text = value;
            break;
        case option_id::metrics:
            o->metrics = value;
            break;
        case option_id::state:
            o->state = value;
            break;
        }
    }
    // This must come before the test of o->configs below: filling it here sends a bare --check
    // down the configuration branch instead of being refused for lack of DAYS.
    if (o->check && o->configs.empty() && positional.empty()) {
#ifdef NORVEX_CONFIG_DIR
        // The names are joined as adjacent literals, so NORVEX_CONFIG_DIR has to be a string
        // literal.
        o->configs = {NORVEX_CONFIG_DIR "/batch.conf", NORVEX_CONFIG_DIR "/batch.d"};
        o->default_configs = true;
#else
        return wrong("--check needs --config", nullptr);
#endif
    }
    // The two forms of the command line exclude each other: with a configuration, o->days stays 0
    // and o->dirs stays empty.
    if (!o->configs.empty()) {
        if (!positional.empty())
            return wrong("DAYS and DIR are not given with --config", positional[0]);
        if (o->recursive)
            return wrong("--recursive is for DIR...; a configuration says /** instead", nullptr);
        return parse_verdict::run;
    }
    if (positional.empty())
        return wrong("DAYS and at least one DIR, or --config, are needed", nullptr);
    // DAYS is judged before the operands are counted, so a lone directory name is reported as a
    // wrong DAYS, not as a missing DIR.
    if (!parse_day_count(positional[0], &o->days))
        return wrong("DAYS takes a whole number from 1 to 2147483647", positional[0]);
    if (positional.size() < 2)
        return wrong("at least one DIR is needed", nullptr);
    // Starts at 1 because the first operand was DAYS. The order given is kept, and a directory
    // named twice stays in the list twice.
    for (std::size_t i = 1; i < positional.size(); ++i)
        o->dirs.push_back(trimmed(positional[i]));
    return parse_verdict::run;
}
