// SPDX-License-Identifier: MIT
// The command line of norvex-batch: one table of its options, from which
// the usage text is made and by which the arguments are read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum batch_status : int {
    batch_ok = 0,
    batch_usage = 1,
    batch_refused = 2,
    batch_failed = 3,
    batch_busy = 4,
};

struct batch_options {
    bool recursive = false;
    bool one_file_system = false;
    int jobs = 1;
    bool jobs_given = false;
    bool dry_run = false;
    bool json = false;
    bool check = false;                   // check the configuration and stop
    std::int64_t time_limit = 0;          // seconds after which no directory is started; 0: none
    std::string time_limit_text;          // as given
    std::string metrics;                  // where to write the metrics, or empty
    std::string state;                    // where to keep the state of each directory, or empty
    std::vector<std::string> configs;
    bool default_configs = false;  // the service's, for --check: either may be absent
    std::int32_t days = 0;
    std::vector<std::string> dirs;
};

enum class parse_verdict { run, help, version, wrong };

// Reads the arguments into *o. On `wrong`, *problem and *argument (empty
// when there is none) say what is wrong with the command line.
parse_verdict parse_options(int argc, char** argv, batch_options* o, std::string* problem, std::string* argument);

// The usage text, made from the table of options.
const std::string& usage_text();

// Every long option of the table, such as "--jobs", in the table's order.
std::vector<std::string> long_options();

// A path without the separators that end it, but for the root itself.
std::string trimmed(std::string path);
