// SPDX-License-Identifier: MIT
// The POSIX layer: whose files the run may carry over, the names of users
// and groups, and the access a new file takes over from the old one: owner,
// group, mode, the inode flags and the extended attributes with the access
// list.
#include "platform/os.h"
#include "platform/posix/layer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

bool os_may_carry_access(os_handle, const os_file_info& of, int* error)
{
    *error = 0;
    const uid_t me = geteuid();
    return me == 0 || me == static_cast<uid_t>(of.owner);
}

bool os_may_carry_group(const os_file_info& of)
{
    const auto wanted = static_cast<gid_t>(of.group);
    if (geteuid() == 0 || getegid() == wanted)
        return true;
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int got = getgroups(count, groups.data());
        for (int i = 0; i < got; ++i)
            if (groups[static_cast<std::size_t>(i)] == wanted)
                return true;
    }
    struct stat dir {};
    return stat(".", &dir) == 0 && (dir.st_mode & S_ISGID) != 0 && dir.st_gid == wanted;
}


bool os_may_change_here(int* error)
{
    if (faccessat(AT_FDCWD, ".", W_OK | X_OK, AT_EACCESS) == 0)
        return true;
    *error = errno;
    return false;
}

std::string os_group_name(std::uint32_t group)
{
    struct group entry {};
    struct group* found = nullptr;
    char lines[4096];
    if (getgrgid_r(static_cast<gid_t>(group), &entry, lines, sizeof lines, &found) == 0 && found != nullptr)
        return found->gr_name;
    return std::to_string(group);
}

std::string os_owner_name(os_handle, const os_file_info& of)
{
    passwd entry {};
    passwd* found = nullptr;
    char lines[1024];
    if (getpwuid_r(static_cast<uid_t>(of.owner), &entry, lines, sizeof lines, &found) == 0 && found != nullptr)
        return found->pw_name;
    return std::to_string(of.owner);
}

bool os_owned_alike(os_handle, const os_file_info& of, const char*, const os_file_info& other_info, bool* alike,
                    int*)
{
    *alike = of.owner == other_info.owner || of.owner == 0;
    return true;
}

namespace {

// The errors of a file system that keeps no such thing: FAT has no owner,
// no permission bits and no extended attributes.
bool not_kept(int e)
{
    return e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP || e == EPERM;
}

// The note of a run is the run's own and is never carried.
constexpr const char acl_name[] = "system.posix_acl_access";

// The attributes a new file takes over: the user's and the access list;
// as root, which alone may read and set them, the trusted ones too.
bool carried(const char* name)
{
    return std::strcmp(name, note_name) != 0 &&
           (std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, acl_name) == 0 ||
            (std::strncmp(name, "trusted.", 8) == 0 && geteuid() == 0));
}

// The inode flags (chattr) that a new file takes over: those that say how
// the file is kept, not those that would keep the next run from replacing
// it (immutable, append-only) or that need the file empty and are set
// before the first write anyway.
bool copy_inode_flags(int to, int from, int* error)
{
#ifdef FS_IOC_GETFLAGS
    constexpr int carried_flags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL |
                                  FS_NOCOW_FL | FS_PROJINHERIT_FL;
    int flags = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &flags) < 0)
        return true;  // a file system without such flags
    int now = 0;
    if ((flags & carried_flags) == 0 || ioctl(to, FS_IOC_GETFLAGS, &now) < 0)
        return true;
    const int wanted = (now & ~carried_flags) | (flags & carried_flags);
    if (wanted != now && ioctl(to, FS_IOC_SETFLAGS, &wanted) < 0) {
        *error = errno;
        return false;
    }
    return true;
#else
    (void)to;
    (void)from;
    (void)error;
    return true;
#endif
}

// Copies the user's extended attributes and the access list of `from` to
// `to`; a new file that took an access list from the directory's default
// loses it when the old file had none.
// Reads a list or a value of any size: the size first, then the bytes,
// again while another writer makes it grow in between.
template <typename Read>
bool read_sized(std::vector<char>* out, Read read)
{
    for (int tries = 0; tries < 8; ++tries) {
        const ssize_t size = read(nullptr, 0);
        if (size < 0)
            return false;
        out->resize(static_cast<std::size_t>(size));
        const ssize_t got = read(out->data(), out->size());
        if (got >= 0) {
            out->resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
    return false;
}

bool copy_attributes(int to, int from, int* error)
{
    std::vector<char> names;
    if (!read_sized(&names, [from](char* buf, std::size_t len) { return flistxattr(from, buf, len); })) {
        if (errno == ENOTSUP || errno == EOPNOTSUPP)
            return true;  // a file system without them: nothing to carry
        *error = errno;
        return false;
    }
    bool has_acl = false;
    std::vector<char> value;
    for (const char* name = names.data(); name < names.data() + names.size(); name += std::strlen(name) + 1) {
        if (!carried(name))
            continue;
        has_acl = has_acl || std::strcmp(name, acl_name) == 0;
        if (!read_sized(&value, [from, name](char* buf, std::size_t len) { return fgetxattr(from, name, buf, len); }) ||
            fsetxattr(to, name, value.data(), value.size(), 0) < 0) {
            *error = errno;
            return false;
        }
    }
    if (!has_acl && fremovexattr(to, acl_name) < 0 && errno != ENODATA && errno != ENOTSUP &&
        errno != EOPNOTSUPP) {
        *error = errno;
        return false;
    }
    return true;
}

// Runs one change of `to`; where the file system refuses it as something it
// does not keep, the change is good if `to` already matches.
template <typename Change, typename Matches>
bool change_or_match(int to, Change change, Matches matches, int* error)
{
    if (change())
        return true;
    const int e = errno;
    struct stat now {};
    if (not_kept(e) && fstat(to, &now) == 0 && matches(now))
        return true;
    *error = e;
    return false;
}

}  // namespace

bool os_copy_access(os_handle to, os_handle from, const os_file_info& from_info, int* error)
{
    const int fd = fd_of(to);
    const auto uid = static_cast<uid_t>(from_info.owner);
    const auto gid = static_cast<gid_t>(from_info.group);
    const auto mode = static_cast<mode_t>(from_info.mode & 07777);
    struct stat st {};
    if (fstat(fd, &st) < 0) {
        *error = errno;
        return false;
    }
    // Owner and group each on its own: the owner of a file may give the new
    // one any group it belongs to, and only root may give it away.
    if (st.st_uid != uid &&
        !change_or_match(fd, [&] { return fchown(fd, uid, static_cast<gid_t>(-1)) == 0; },
                         [&](const struct stat& now) { return now.st_uid == uid; }, error))
        return false;
    if (st.st_gid != gid &&
        !change_or_match(fd, [&] { return fchown(fd, static_cast<uid_t>(-1), gid) == 0; },
                         [&](const struct stat& now) { return now.st_gid == gid; }, error))
        return false;
    if (!copy_attributes(fd, fd_of(from), error) || !copy_inode_flags(fd, fd_of(from), error))
        return false;
    // The bits last: a change of owner clears the set-user-ID bit, and the
    // group bits of a file with an access list are its mask.
    return change_or_match(fd, [&] { return fchmod(fd, mode) == 0; },
                           [&](const struct stat& now) { return (now.st_mode & 07777) == mode; }, error);
}
