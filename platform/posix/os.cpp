// SPDX-License-Identifier: MIT
// The operating system layer on POSIX (Linux first). What the platform
// guarantees, and what this file relies on:
// - rename(2) replaces the target name in one atomic step, and link(2) adds
//   a name to a file without touching its data;
// - a rename or unlink is durable only once the directory is fsynced, and
//   data only once the file is fsynced;
// - writes through an O_APPEND descriptor land at the end of the file as it
//   is at that moment, whoever else appends;
// - a flock(2) lock dies with the descriptor, so a killed run leaves no lock;
// - an open file stays readable through its descriptor after its name is
//   replaced;
// - on Linux a read lease is granted only while nobody has the file open
//   for writing, a write lease only while nobody else has it open at all,
//   and an open that conflicts with a lease waits until it is released;
// - extended attributes (the access list among them) are kept with the
//   file and made durable by fsync like its data.
// Every call is retried on EINTR, every descriptor is opened close-on-exec.
#include "platform/os.h"
#include "platform/posix/describe.h"
#include "platform/termination.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <vector>

namespace {

int fd_of(os_handle file)
{
    return static_cast<int>(file);
}

os_kind kind_of(mode_t mode)
{
    if (S_ISREG(mode))
        return os_kind::regular;
    if (S_ISDIR(mode))
        return os_kind::directory;
    if (S_ISLNK(mode))
        return os_kind::symbolic_link;
    if (S_ISFIFO(mode))
        return os_kind::fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return os_kind::device;
    if (S_ISSOCK(mode))
        return os_kind::socket;
    return os_kind::other;
}

}  // namespace

void os_describe_stat(const struct stat& st, os_file_info* info)
{
    info->kind = kind_of(st.st_mode);
    info->device = static_cast<std::uint64_t>(st.st_dev);
    info->inode = static_cast<std::uint64_t>(st.st_ino);
    info->size = static_cast<std::int64_t>(st.st_size);
    info->mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    info->owner = static_cast<std::uint32_t>(st.st_uid);
    info->group = static_cast<std::uint32_t>(st.st_gid);
}

namespace {

bool open_fd(const char* name, int flags, mode_t mode, os_handle* file, int* error)
{
    int fd = -1;
    do
        fd = open(name, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    *file = fd;
    return true;
}

// Opens a file for reading and describes what it opened; should that
// fail, the file is closed again.
bool open_described(const char* name, int flags, os_handle* file, os_file_info* info, int* error)
{
    if (!open_fd(name, flags, 0, file, error))
        return false;
    if (!os_describe(*file, info, error)) {
        (void)close(fd_of(*file));  // only opened: nothing to lose
        *file = no_handle;
        return false;
    }
    return true;
}

bool fsync_fd(int fd, int* error)
{
    int rc = 0;
    do
        rc = fsync(fd);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        *error = errno;
        return false;
    }
    return true;
}

// The names a termination signal acts on, by os_name, and what it does
// with them.
const char* undo_names[2] = {};
volatile std::sig_atomic_t undo_now = static_cast<std::sig_atomic_t>(os_undo::nothing);

constexpr int termination_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

sigset_t termination_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : termination_signals)
        sigaddset(&set, sig);
    return set;
}

// Holds nest: only the outermost release lets the signals through again.
sigset_t held_mask{};
int held_depth = 0;

extern "C" void undo_and_end(int sig)
{
    undo_at_termination(static_cast<os_undo>(undo_now));
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);  // delivered once the handler returns
}

}  // namespace

bool os_probe(const char* name, os_file_info* info, int* error)
{
    struct stat st {};
    if (lstat(name, &st) < 0) {
        if (errno == ENOENT) {
            *info = os_file_info{};
            return true;
        }
        *error = errno;
        return false;
    }
    os_describe_stat(st, info);
    return true;
}

bool os_identify(const char* name, os_file_info* info, int* error)
{
    return os_probe(name, info, error);
}

bool os_open_for_reading(const char* name, os_handle* file, os_file_info* info, int* error)
{
    // O_NOFOLLOW: the file opened is the one the name itself holds.
    // O_NONBLOCK: a FIFO put there since the probe opens at once instead of
    // waiting for a writer; on a regular file it changes nothing.
    return open_described(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, file, info, error);
}

bool os_open_to_inspect(const char* name, os_handle* file, os_file_info* info, int* error)
{
    *file = no_handle;
    struct stat st {};
    if (stat(name, &st) < 0) {
        *error = errno;
        return false;
    }
    os_describe_stat(st, info);
    if (info->kind != os_kind::regular)
        return true;
    // O_NONBLOCK: should a FIFO take the name's place since the stat, the
    // open returns at once, and the check below refuses it.
    if (!open_described(name, O_RDONLY | O_NONBLOCK, file, info, error))
        return false;
    if (info->kind != os_kind::regular) {
        int ignored = 0;
        (void)os_close(*file, &ignored);
        *file = no_handle;
    }
    return true;
}

bool os_create_exclusive(const char* name, os_handle* file, int* error)
{
    // O_EXCL refuses an existing name, a symbolic link included, so nothing
    // planted under the name can redirect the write.
    return open_fd(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, file, error);
}

bool os_create_readable(const char* name, os_handle* file, int* error)
{
    if (!open_fd(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644, file, error))
        return false;
    // Readable by every user whatever the umask: monitoring reads it as
    // another user.
    if (fchmod(fd_of(*file), 0644) < 0) {
        *error = errno;
        (void)close(fd_of(*file));
        *file = no_handle;
        return false;
    }
    return true;
}

bool os_open_for_appending(const char* name, os_handle* file, int* error)
{
    return open_fd(name, O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK, 0, file, error);
}

bool os_describe(os_handle file, os_file_info* info, int* error)
{
    struct stat st {};
    if (fstat(fd_of(file), &st) < 0) {
        *error = errno;
        return false;
    }
    os_describe_stat(st, info);
    return true;
}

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

bool os_may_remove(const char* name, int* error)
{
    struct stat st {};
    if (lstat(name, &st) < 0)
        return errno == ENOENT || os_may_change_here(error);
    if (S_ISDIR(st.st_mode)) {
        *error = EISDIR;  // what unlink says of a directory
        return false;
    }
    return os_may_change_here(error);
}

void os_group_name(std::uint32_t group, char* buf, std::size_t len)
{
    struct group entry {};
    struct group* found = nullptr;
    char lines[4096];
    if (getgrgid_r(static_cast<gid_t>(group), &entry, lines, sizeof lines, &found) == 0 && found != nullptr)
        (void)std::snprintf(buf, len, "%s", found->gr_name);
    else
        (void)std::snprintf(buf, len, "%lu", static_cast<unsigned long>(group));
}

void os_user_name(std::uint32_t owner, char* buf, std::size_t len)
{
    passwd entry {};
    passwd* found = nullptr;
    char lines[1024];
    if (getpwuid_r(static_cast<uid_t>(owner), &entry, lines, sizeof lines, &found) == 0 && found != nullptr)
        (void)std::snprintf(buf, len, "%s", found->pw_name);
    else
        (void)std::snprintf(buf, len, "%u", static_cast<unsigned>(owner));
}

namespace {

// The errors of a file system that keeps no such thing: FAT has no owner,
// no permission bits and no extended attributes.
bool not_kept(int e)
{
    return e == ENOSYS || e == ENOTSUP || e == EOPNOTSUPP || e == EPERM;
}

// The note of a run is the run's own and is never carried.
constexpr const char note_name[] = "user.norvex.late";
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

std::int64_t os_read_full(os_handle file, void* buf, std::size_t len, int* error)
{
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = read(fd_of(file), p + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(done);
}

bool os_append(os_handle file, const void* buf, std::size_t len, std::int64_t* end, int* error)
{
    if (!os_write_all(file, buf, len, error))
        return false;
    // With O_APPEND each write moves the position to the end of what it
    // wrote, wherever that was.
    const off_t at = lseek(fd_of(file), 0, SEEK_CUR);
    if (at < 0) {
        *error = errno;
        return false;
    }
    *end = static_cast<std::int64_t>(at);
    return true;
}

bool os_write_all(os_handle file, const void* buf, std::size_t len, int* error)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = write(fd_of(file), p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        if (n == 0) {
            // A regular file never accepts nothing without an error;
            // treat it as a full device rather than spin.
            *error = ENOSPC;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

bool os_seek(os_handle file, std::int64_t offset, int* error)
{
    if (lseek(fd_of(file), static_cast<off_t>(offset), SEEK_SET) < 0) {
        *error = errno;
        return false;
    }
    return true;
}

bool os_truncate(os_handle file, std::int64_t size, int* error)
{
    if (ftruncate(fd_of(file), static_cast<off_t>(size)) < 0) {
        *error = errno;
        return false;
    }
    return true;
}

bool os_sync(os_handle file, int* error)
{
    return fsync_fd(fd_of(file), error);
}

bool os_close(os_handle file, int* error)
{
    // On Linux the descriptor is released even when close reports EINTR;
    // nothing is lost that fsync has not already reported.
    if (close(fd_of(file)) < 0 && errno != EINTR) {
        *error = errno;
        return false;
    }
    return true;
}

bool os_remove(const char* name, int* error)
{
    if (unlink(name) < 0 && errno != ENOENT) {
        *error = errno;
        return false;
    }
    return true;
}

bool os_link_open(os_handle file, const char* name, const char* second_name, int* error)
{
    // Through /proc the link names the open file itself.
    char self[64];
    (void)std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_of(file));
    if (linkat(AT_FDCWD, self, AT_FDCWD, second_name, AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno != ENOENT) {
        *error = errno;
        return false;
    }
    // Without /proc: the name is linked, then checked to hold the open file;
    // link(2) does not follow a symbolic link at `name` on Linux.
    if (link(name, second_name) < 0) {
        *error = errno;
        return false;
    }
    struct stat linked {};
    struct stat opened {};
    if (lstat(second_name, &linked) == 0 && fstat(fd_of(file), &opened) == 0 &&
        linked.st_dev == opened.st_dev && linked.st_ino == opened.st_ino)
        return true;
    (void)unlink(second_name);
    *error = ESTALE;
    return false;
}

os_replace_result os_replace(const char* from, const char* to, os_handle*, int* error)
{
    // An open file never keeps a name from changing here.
    return os_rename(from, to, error) ? os_replace_result::replaced : os_replace_result::failed;
}

bool os_set_note(os_handle file, const char*, const char* text, int* error)
{
    if (fsetxattr(fd_of(file), note_name, text, std::strlen(text), 0) < 0) {
        *error = errno;
        return false;
    }
    return true;
}

os_note_result os_get_note(os_handle file, const char*, char* buf, int* error)
{
    const ssize_t n = fgetxattr(fd_of(file), note_name, buf, os_note_size - 1);
    if (n < 0) {
        // A note too long for the buffer is none that a run wrote: read as
        // a failure, so that the file is kept for a person.
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP)
            return os_note_result::none;
        *error = errno;
        return os_note_result::failed;
    }
    buf[n] = '\0';
    return os_note_result::found;
}

bool os_sync_note(os_handle file, int* error)
{
    return os_sync(file, error);
}

bool os_note_follows_the_file()
{
    return true;
}

void os_clear_note_of(const char* name)
{
    (void)lremovexattr(name, note_name);
}

void os_clear_note(os_handle file, const char*)
{
    // Absent, or on a file system without attributes: nothing to clear.
    // Without a descriptor there is nothing either: the attribute lives
    // on the file and goes with its last name.
    if (file != no_handle)
        (void)fremovexattr(fd_of(file), note_name);
}

namespace {

// Takes a lease, trying again while another process stands in the way.
os_wait_result take_lease(int fd, int type, int ms, int* error)
{
    constexpr int step_ms = 1;
    const std::int64_t deadline = os_monotonic_ms() + ms;
    for (;;) {
        if (fcntl(fd, F_SETLEASE, type) == 0)
            return os_wait_result::granted;
        const int e = errno;
        if (e != EAGAIN && e != EBUSY && e != EINTR) {
            *error = e;
            // Refused as such by the file system (NFS, some FUSE ones), or
            // to a process that may not take leases.
            if (e == EACCES || e == EPERM)
                return os_wait_result::refused;  // not the file's owner, and no CAP_LEASE
            return e == EINVAL || e == ENOLCK || e == ENOSYS || e == ENOTSUP ? os_wait_result::unsupported
                                                                             : os_wait_result::failed;
        }
        if (os_monotonic_ms() >= deadline)
            return os_wait_result::timed_out;
        os_sleep(step_ms);
    }
}

}  // namespace

os_wait_result os_wait_for_no_writers(os_handle file, int ms, int* error)
{
    return take_lease(fd_of(file), F_RDLCK, ms, error);
}

os_wait_result os_wait_until_alone(os_handle file, int ms, int* error)
{
    return take_lease(fd_of(file), F_WRLCK, ms, error);
}

namespace {

// Whether this process lies in a PID namespace below another: then /proc
// may show only some of the processes that have a file open, whichever
// namespace it was mounted for. The system's first PID namespace has an
// inode number of its own (PROC_PID_INIT_INO).
bool below_another_pid_namespace()
{
    constexpr ino_t first_pid_namespace = 0xEFFFFFFCU;
    struct stat ns{};
    return stat("/proc/self/ns/pid", &ns) < 0 || ns.st_ino != first_pid_namespace;
}

// Whether the descriptor `fd` of process `pid` is open for writing: its
// open flags, in octal, on the line "flags:" of its fdinfo. One that cannot
// be read counts as a writer.
bool open_for_writing(long pid, const char* fd)
{
    char info[320];
    std::snprintf(info, sizeof info, "/proc/%ld/fdinfo/%s", pid, fd);
    std::FILE* in = std::fopen(info, "r");
    if (in == nullptr)
        return true;
    unsigned long flags = O_WRONLY;
    char line[128];
    while (std::fgets(line, sizeof line, in) != nullptr)
        if (std::sscanf(line, "flags: %lo", &flags) == 1)
            break;
    std::fclose(in);
    return (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace

os_writers os_writers_elsewhere(os_handle file)
{
    struct stat own{};
    if (fstat(fd_of(file), &own) < 0 || below_another_pid_namespace())
        return os_writers::unknown;
    // This process as /proc numbers it, which need not be getpid() where
    // /proc belongs to another PID namespace.
    char self_link[32] = {};
    if (readlink("/proc/self", self_link, sizeof self_link - 1) < 0)
        return os_writers::unknown;
    const long self = std::strtol(self_link, nullptr, 10);
    DIR* procs = opendir("/proc");
    if (procs == nullptr)
        return os_writers::unknown;
    os_writers found = os_writers::none;
    while (const dirent* p = readdir(procs)) {
        char* end = nullptr;
        const long pid = std::strtol(p->d_name, &end, 10);
        if (end == p->d_name || *end != '\0' || pid == self)
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
        DIR* fds = opendir(path);
        if (fds == nullptr) {
            if (errno != ENOENT)
                found = os_writers::unknown;  // a process this one may not look at
            continue;
        }
        while (const dirent* f = readdir(fds)) {
            if (f->d_name[0] == '.')
                continue;
            char link[320];
            std::snprintf(link, sizeof link, "/proc/%ld/fd/%s", pid, f->d_name);
            struct stat st{};
            if (stat(link, &st) < 0) {
                // Closed meanwhile, or a descriptor this process may not
                // follow (root without CAP_SYS_PTRACE, another user's
                // process): what it is open on cannot be told.
                if (errno != ENOENT)
                    found = os_writers::unknown;
                continue;
            }
            if (st.st_dev != own.st_dev || st.st_ino != own.st_ino)
                continue;
            if (open_for_writing(pid, f->d_name)) {
                found = os_writers::some;
                break;
            }
        }
        closedir(fds);
        if (found == os_writers::some)
            break;
    }
    closedir(procs);
    return found;
}

void os_release_lease(os_handle file)
{
    (void)fcntl(fd_of(file), F_SETLEASE, F_UNLCK);
}

std::int64_t os_monotonic_ms()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void os_sleep(int ms)
{
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

bool os_rename(const char* from, const char* to, int* error)
{
    if (rename(from, to) < 0) {
        *error = errno;
        return false;
    }
    return true;
}

os_lock_result os_lock_directory(os_directory* dir, int* error)
{
    if (!open_fd(".", O_RDONLY | O_DIRECTORY, 0, &dir->handle, error))
        return os_lock_result::failed;
    // The lock sits on the directory, not on either file, so that the
    // programs that append to the CRC file are never held up by it.
    int rc = 0;
    do
        rc = flock(fd_of(dir->handle), LOCK_EX | LOCK_NB);
    while (rc < 0 && errno == EINTR);
    if (rc == 0)
        return os_lock_result::held;
    *error = errno;
    return errno == EWOULDBLOCK ? os_lock_result::busy : os_lock_result::unsupported;
}

bool os_sync_directory(const os_directory& dir, int* error)
{
    // Some file systems cannot sync a directory and say EINVAL; their
    // directory updates are as durable as they get.
    int e = 0;
    if (!fsync_fd(fd_of(dir.handle), &e) && e != EINVAL) {
        *error = e;
        return false;
    }
    return true;
}

void os_close_directory(os_directory* dir)
{
    if (dir->handle != no_handle) {
        (void)close(fd_of(dir->handle));  // read-only: nothing to lose
        dir->handle = no_handle;
    }
}

os_clock_result os_now(std::int64_t* seconds, int* error)
{
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) < 0) {
        *error = errno;
        // A 32-bit time_t cannot hold a clock past 2038.
        return errno == EOVERFLOW ? os_clock_result::past_limit : os_clock_result::unreadable;
    }
    *seconds = static_cast<std::int64_t>(ts.tv_sec);
    return os_clock_result::ok;
}

void os_catch_termination(const char* backup_name, const char* temp_name)
{
    undo_names[static_cast<int>(os_name::backup)] = backup_name;
    undo_names[static_cast<int>(os_name::temp)] = temp_name;
    struct sigaction sa {};
    sa.sa_handler = undo_and_end;
    sa.sa_mask = termination_set();
    for (const int sig : termination_signals) {
        struct sigaction old {};
        // A signal that the caller chose to ignore (nohup, a background
        // job) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            (void)sigaction(sig, &sa, nullptr);
    }
    (void)signal(SIGXFSZ, SIG_IGN);
    (void)signal(SIGIO, SIG_IGN);
}

// unlink and lremovexattr are async-signal-safe system calls; errno is not
// looked at again.
void os_remove_at_termination(os_name name)
{
    // A note on a name that goes is spent: the old file keeps its other
    // name, CRC.DAT, and no later run may act on the note.
    if (name == os_name::backup)
        (void)lremovexattr(undo_names[static_cast<int>(name)], note_name);
    (void)unlink(undo_names[static_cast<int>(name)]);
}

void os_outlive_logoff() {}

void os_set_undo(os_undo undo)
{
    undo_now = static_cast<std::sig_atomic_t>(undo);
}

void os_hold_termination()
{
    if (held_depth++ == 0) {
        const sigset_t set = termination_set();
        (void)sigprocmask(SIG_BLOCK, &set, &held_mask);
    }
}

void os_release_termination()
{
    if (--held_depth == 0)
        (void)sigprocmask(SIG_SETMASK, &held_mask, nullptr);
}

namespace {

// Whether the flags of `fd` forbid replacing or removing it.
bool flags_allow_replace(int fd)
{
#ifdef FS_IOC_GETFLAGS
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) < 0)
        return true;  // a file system without such flags
    return (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) == 0;
#else
    (void)fd;
    return true;
#endif
}

}  // namespace

bool os_may_replace(os_handle file, int* error)
{
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool dir_allows = dir < 0 || flags_allow_replace(dir);
    if (dir >= 0)
        (void)close(dir);
    if (!dir_allows || !flags_allow_replace(fd_of(file))) {
        *error = EPERM;
        return false;
    }
    return true;
}

bool os_room_here(std::int64_t* bytes, std::int64_t* files, int* no_space, int* error)
{
    *no_space = ENOSPC;
    struct statvfs fs {};
    if (statvfs(".", &fs) < 0) {
        *error = errno;
        return false;
    }
    const bool root = geteuid() == 0;
    *bytes = static_cast<std::int64_t>((root ? fs.f_bfree : fs.f_bavail) * fs.f_frsize);
    *files = fs.f_files == 0 ? -1 : static_cast<std::int64_t>(root ? fs.f_ffree : fs.f_favail);
    return true;
}

bool os_random(void* buf, std::size_t len, int* error)
{
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

const char* os_error_text(int error)
{
    return std::strerror(error);
}

char** os_arguments(int*, char** argv)
{
    return argv;
}

std::string os_console_text(std::FILE*, const char* text)
{
    return text;
}

const char* const os_help_switch = nullptr;
const bool os_names_are_bytes = true;

