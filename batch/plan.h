// SPDX-License-Identifier: MIT
// The directories a batch packs, in a fixed order: the entries in the order
// given, each tree walked in sorted order, each directory once, by the most
// specific entry that reaches it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "batch/config.h"

// A directory to pack, or one that cannot be walked.
struct target {
    std::string dir;
    std::int32_t days = 0;
    std::string walk_error;  // why the walk could not read it, else empty
};

// `dir` and `name` joined by one separator.
std::string joined(const std::string& dir, const std::string& name);

class plan {
public:
    plan(std::vector<entry> entries, bool one_file_system);

    // The next directory; false when there is none left.
    bool next(target* t);

private:
    struct frame {
        std::string dir;
        std::vector<std::string> names;
        std::size_t next = 0;
    };

    bool claimed_exactly(const std::string& dir) const;
    bool claimed_by_deeper_tree(const std::string& dir) const;
    bool enter(const std::string& dir, target* t);
    bool walk_next(target* t);

    std::vector<entry> entries_;
    bool one_file_system_;
    std::size_t at_ = 0;
    std::vector<frame> stack_;
    std::int32_t days_ = 0;
    std::string root_;
    std::uint64_t device_ = 0;
};
