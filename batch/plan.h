// SPDX-License-Identifier: MIT
// The directories a batch packs, in a fixed order: the entries in the order
// given, each tree walked in sorted order, each directory once, by the most
// specific entry that reaches it. Directories are walked open, each opened
// inside its parent without following a link, and known by what they are
// (device and inode), so that two spellings, an alias or a bind mount of
// one directory are one directory, and nothing swapped in during the walk
// sends a run anywhere else.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "batch/config.h"
#include "platform/process.h"

// A directory to pack, or one that cannot be walked.
struct target {
    std::string dir;
    std::int32_t days = 0;
    std::string walk_error;  // why the walk could not read it, else empty
    os_walk_dir opened;      // the directory, open, for the run; closed by whoever takes the target
    std::string packed_as;   // where it was packed already in this batch, else empty
    bool optional = false;   // of an optional entry: absent is no failure
    std::string untrusted_link{};  // a link on the way to the entry that another user may change, else empty
    bool moved = false;      // the entry's path leads elsewhere than when the batch began
};

// `dir` and `name` joined by one separator.
std::string joined(const std::string& dir, const std::string& name);

class plan {
public:
    plan(std::vector<entry> entries, bool one_file_system);
    ~plan();
    plan(const plan&) = delete;
    plan& operator=(const plan&) = delete;

    // The next directory; false when there is none left.
    bool next(target* t);

private:
    using identity = std::pair<std::uint64_t, std::uint64_t>;

    // The directories of the walk that stay open at once, the deepest ones.
    static constexpr std::size_t open_frames = 16;

    struct frame {
        os_walk_dir dir;
        std::vector<std::string> names;
        std::size_t next = 0;
    };

    struct known_entry {
        entry e;
        directory_id id;           // what its path led to when the batch began
        std::string untrusted_link;  // a link on the way that another user may change
    };

    bool claimed_exactly(const identity& id) const;
    bool claimed_by_deeper_tree(const identity& id) const;
    static bool is(const known_entry& k, const identity& id);
    bool enter(os_walk_dir dir, target* t);
    bool walk_next(target* t);
    void offer(os_walk_dir dir, std::int32_t days, target* t);
    bool on_stack(const identity& id) const;

    std::vector<known_entry> entries_;
    bool one_file_system_;
    std::size_t at_ = 0;
    std::vector<frame> stack_;
    std::int32_t days_ = 0;
    identity root_;
    std::uint64_t device_ = 0;
    bool tree_one_file_system_ = false;  // the tree being walked stays on its file system
    std::map<identity, std::string> packed_;  // each directory offered, by where it was first
};
