// SPDX-License-Identifier: MIT
#include "batch/plan.h"

#include <algorithm>

#include "crcfile/crc_file.h"
#include "platform/os.h"
#include "platform/process.h"

namespace {

// Whether a directory met on the walk holds a CRC file, or what is left of
// one.
bool holds_crc_file(const std::string& dir)
{
    os_file_info info;
    int error = 0;
    for (const char* name : {crc_file_name, backup_file_name})
        if (!os_probe(joined(dir, name).c_str(), &info, &error) || info.kind != os_kind::absent)
            return true;
    return false;
}

}  // namespace

std::string joined(const std::string& dir, const std::string& name)
{
    if (!dir.empty() && dir.back() == os_path_separator)
        return dir + name;
    return dir + os_path_separator + name;
}

plan::plan(std::vector<entry> entries, bool one_file_system)
    : entries_(std::move(entries)), one_file_system_(one_file_system)
{
}

bool plan::next(target* t)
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

bool plan::claimed_exactly(const std::string& dir) const
{
    return std::any_of(entries_.begin(), entries_.end(), [&](const entry& e) { return !e.tree && e.path == dir; });
}

bool plan::claimed_by_deeper_tree(const std::string& dir) const
{
    return dir != root_ &&
           std::any_of(entries_.begin(), entries_.end(), [&](const entry& e) { return e.tree && e.path == dir; });
}

// Lists a directory onto the stack; false with t->walk_error set when it
// cannot be read.
bool plan::enter(const std::string& dir, target* t)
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

bool plan::walk_next(target* t)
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
