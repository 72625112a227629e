// SPDX-License-Identifier: MIT
#include "batch/plan.h"

#include <algorithm>

#include "crcfile/crc_file.h"
#include "platform/os.h"

namespace {

// Whether a directory met on the walk holds a CRC file, or what is left of
// one.
bool holds_crc_file(const os_walk_dir& dir)
{
    os_file_info info;
    int error = 0;
    for (const char* name : {crc_file_name, backup_file_name})
        if (!os_probe_in(dir, name, &info, &error) || info.kind != os_kind::absent)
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

plan::plan(std::vector<entry> entries, bool one_file_system) : one_file_system_(one_file_system)
{
    for (entry& e : entries) {
        known_entry k;
        // Each entry's path is judged and resolved here: a link on the way
        // that another user may change is not followed, and what the path
        // led to is what its turn packs.
        k.id = identify(e.path, &k.untrusted_link);
        k.e = std::move(e);
        entries_.push_back(std::move(k));
    }
}

plan::~plan() = default;

bool plan::next(target* t)
{
    for (;;) {
        // A termination ends the walk at once, however far it has to go.
        if (os_noted_signal() != 0)
            return false;
        if (!stack_.empty()) {
            if (walk_next(t))
                return true;
            continue;
        }
        if (at_ >= entries_.size())
            return false;
        const known_entry& k = entries_[at_++];
        const entry& e = k.e;
        if (e.excluded)
            continue;  // it only keeps what it reaches out of the other entries
        *t = target{e.path, e.days, {}, {}, {}, e.optional, k.untrusted_link, false};
        if (!k.untrusted_link.empty())
            return true;
        // Judged again as it is opened, by the same rule: a link that
        // another user put on the way since is not followed either.
        os_walk_dir root;
        int error = 0;
        if (!os_open_entry(e.path.c_str(), &root, &t->untrusted_link, &error)) {
            t->walk_error = os_error_text(error);
            return true;
        }
        if (!t->untrusted_link.empty())
            return true;
        if (k.id.known != (root.handle != no_handle) ||
            (k.id.known && !is(k, identity{root.info.device, root.info.inode}))) {
            t->moved = true;
            return true;
        }
        if (root.handle == no_handle) {
            t->opened = std::move(root);  // absent or no directory: the run's start says so
            return true;
        }
        if (!e.tree) {
            offer(std::move(root), e.days, t);
            return true;
        }
        // A tree: its root, unless an exact entry claims it, then what
        // lies below it.
        days_ = e.days;
        root_ = identity{root.info.device, root.info.inode};
        device_ = root.info.device;
        tree_one_file_system_ = one_file_system_ || e.one_file_system;
        os_walk_dir for_run;
        const bool copied = os_copy_walk_dir(root, &for_run, &error);
        if (!enter(std::move(root), t))
            return true;
        if (!claimed_exactly(root_)) {
            if (!copied) {
                t->walk_error = os_error_text(error);
                return true;
            }
            offer(std::move(for_run), e.days, t);
            return true;
        }
    }
}

// Hands `dir` over in *t, or, where this batch offered that directory
// already under another name, says so instead.
void plan::offer(os_walk_dir dir, std::int32_t days, target* t)
{
    const identity id{dir.info.device, dir.info.inode};
    t->dir = dir.path;
    t->days = days;
    const auto [first, fresh] = packed_.emplace(id, dir.path);
    if (!fresh) {
        t->packed_as = first->second;
        return;
    }
    t->opened = std::move(dir);
}

bool plan::is(const known_entry& k, const identity& id)
{
    return k.id.known && k.id.device == id.first && k.id.inode == id.second;
}

bool plan::claimed_exactly(const identity& id) const
{
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const known_entry& k) { return !k.e.tree && is(k, id); });
}

bool plan::claimed_by_deeper_tree(const identity& id) const
{
    return id != root_ &&
           std::any_of(entries_.begin(), entries_.end(), [&](const known_entry& k) { return k.e.tree && is(k, id); });
}

bool plan::on_stack(const identity& id) const
{
    return std::any_of(stack_.begin(), stack_.end(), [&](const frame& f) {
        return identity{f.dir.info.device, f.dir.info.inode} == id;
    });
}

// Lists an open directory onto the stack, which then holds it; false with
// t->walk_error set when it cannot be read.
bool plan::enter(os_walk_dir dir, target* t)
{
    frame f;
    int error = 0;
    if (!os_list_walk_dir(dir, &f.names, &error, true)) {
        *t = target{dir.path, days_, os_error_text(error), {}, {}};
        return false;
    }
    std::sort(f.names.begin(), f.names.end());
    f.dir = std::move(dir);
    stack_.push_back(std::move(f));
    // However deep the tree, the walk holds a bounded number of
    // descriptors: a directory this far up is closed, and opened again by
    // ".." from its child when the walk comes back to it.
    if (stack_.size() > open_frames)
        os_close_walk_dir(&stack_[stack_.size() - 1 - open_frames].dir);
    return true;
}

bool plan::walk_next(target* t)
{
    frame& top = stack_.back();
    while (top.next < top.names.size() && os_noted_signal() == 0) {
        const std::string& name = top.names[top.next++];
        os_walk_dir child;
        int error = 0;
        // Opened inside its parent without following: a link to a
        // directory is not walked, and nothing can be swapped in later.
        if (!os_open_walk_child(top.dir, name.c_str(), &child, &error)) {
            *t = target{joined(top.dir.path, name), days_, os_error_text(error), {}, {}};
            return true;
        }
        if (child.handle == no_handle)
            continue;
        const identity id{child.info.device, child.info.inode};
        if ((tree_one_file_system_ && child.info.device != device_) || claimed_by_deeper_tree(id) || on_stack(id))
            continue;  // another file system, packed where that entry stands, or a loop
        const bool packs_here = !claimed_exactly(id) && holds_crc_file(child);
        os_walk_dir for_run;
        const bool copied = packs_here && os_copy_walk_dir(child, &for_run, &error);
        const std::string path = child.path;
        if (!enter(std::move(child), t))
            return true;
        if (packs_here) {
            if (!copied) {
                *t = target{path, days_, os_error_text(error), {}, {}};
                return true;
            }
            offer(std::move(for_run), days_, t);
            return true;
        }
        return false;
    }
    if (os_noted_signal() != 0)
        return false;  // next() ends the walk
    if (stack_.size() >= 2 && stack_[stack_.size() - 2].dir.handle == no_handle) {
        frame& parent = stack_[stack_.size() - 2];
        int error = 0;
        if (!os_reopen_walk_parent(top.dir, &parent.dir, &error)) {
            // Moved away during the walk: what is left of it is not walked
            // by a name that may lead elsewhere now.
            *t = target{parent.dir.path, days_,
                        error != 0 ? os_error_text(error) : "it was moved during the walk; the rest of it is not walked",
                        {}, {}};
            stack_.pop_back();
            stack_.pop_back();
            return true;
        }
    }
    stack_.pop_back();
    return false;
}
