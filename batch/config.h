// SPDX-License-Identifier: MIT
// What a batch packs: the entries of its configuration files, or of its
// command line. Each line of a configuration is "DAYS /absolute/dir" for
// one directory or "DAYS /absolute/dir/**" for it and every directory
// below it, "exclude" for what is kept out, and the words "optional" and
// "one-file-system" before DAYS; blank lines and lines that begin with #
// are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One entry of what to pack: a directory, or a directory and every one
// below it (a tree), with the days to keep and where it was given.
struct entry {
    std::int32_t days = 0;
    std::string path;
    bool tree = false;
    std::string origin;  // "FILE:LINE", or "argument N"
    bool excluded = false;         // "exclude PATH": what it reaches is not packed
    bool optional = false;         // "optional ...": a path absent on this host is no failure
    bool one_file_system = false;  // "one-file-system ...": its tree stays on its file system
    bool days_argument = false;    // its days are the command line's DAYS
};

// What a configuration sets for the whole batch: "jobs N".
struct batch_settings {
    int jobs = 0;  // 0: not set
    std::string jobs_origin;
};

// Reads one line of a configuration, given at `origin`: an entry
// "[optional] [one-file-system] DAYS PATH[/**]", an exclusion
// "exclude PATH[/**]", a setting "jobs N", a comment or a blank line.
// Returns false with *problem set when it is wrong; *is_entry says
// whether it holds an entry (or an exclusion); a setting goes into
// *settings, with the error of a second, different value.
bool read_config_line(const std::string& origin, std::string text, entry* e, bool* is_entry, std::string* problem,
                      batch_settings* settings = nullptr);

// The whole of a regular file, read through the platform layer so that
// its name may be in any language; false with *problem set (the file and
// the reason).
bool read_whole_file(const std::string& file, std::string* text, std::string* problem);

// Whether a file in a configuration directory is read: a *.conf that is
// neither hidden nor an editor's or a package manager's leftover.
bool is_config_name(const std::string& name);

// Reads every configuration path: a file, or a directory's *.conf files in
// name order; then checks that no two entries are equally specific for
// one directory. False with *problem set at the first error.
bool read_configs(const std::vector<std::string>& configs, std::vector<entry>* entries, batch_settings* settings,
                  std::string* problem);

// Which directory a path names, by device and inode (volume serial and
// file index); not known where it names no directory that can be opened,
// and then only its spelling can tell.
struct directory_id {
    bool known = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const directory_id&) const = default;
};

// What `path` leads to, opened as a batch's entry is (os_open_entry);
// unknown where it leads to no directory, or goes through a link that
// another user may change, which *untrusted_link then names.
directory_id identify(const std::string& path, std::string* untrusted_link = nullptr);

// Of two entries equally specific for one directory, neither can win:
// false with *problem naming both places.
bool check_distinct(const std::vector<entry>& entries, std::string* problem);
