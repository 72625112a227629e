// SPDX-License-Identifier: MIT
// The POSIX layer: the note kept with a file (an extended attribute), the
// leases (taken as the file's owner where this process may not take them
// as itself) that tell whether anybody still writes a file, the look at
// other processes' open files that names who does, and random bytes.
#include "platform/os.h"
#include "platform/posix/layer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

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

// F_SETLEASE as the file's owner where this process may not take leases as
// itself (root without CAP_LEASE, as many containers start it): a lease
// goes to the file's owner or to CAP_LEASE, judged by the file-system user
// id, which root may set with CAP_SETUID alone. The id is set back at once;
// the process is single-threaded, and nothing else runs meanwhile.
int set_lease_as_owner(int fd, int type)
{
    struct stat st{};
    if (fstat(fd, &st) < 0)
        return -1;
    const uid_t own = geteuid();
    if (st.st_uid == own)
        return -1;  // the owner already: the refusal stands
    (void)setfsuid(st.st_uid);
    if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != st.st_uid) {
        (void)setfsuid(own);
        errno = EACCES;
        return -1;
    }
    const int rc = fcntl(fd, F_SETLEASE, type);
    const int e = errno;
    (void)setfsuid(own);
    errno = e;
    return rc;
}

// F_SETLEASE as this process, or else as the file's owner.
int set_lease(int fd, int type)
{
    if (fcntl(fd, F_SETLEASE, type) == 0)
        return 0;
    if (errno != EACCES && errno != EPERM)
        return -1;
    const int refused = errno;
    if (set_lease_as_owner(fd, type) == 0)
        return 0;
    if (errno == EACCES || errno == EPERM)
        errno = refused;
    return -1;
}

// Takes a lease, trying again while another process stands in the way.
os_wait_result take_lease(int fd, int type, int ms, int* error)
{
    constexpr int step_ms = 1;
    const std::int64_t deadline = os_monotonic_ms() + ms;
    for (;;) {
        if (set_lease(fd, type) == 0)
            return os_wait_result::granted;
        const int e = errno;
        if (e != EAGAIN && e != EBUSY && e != EINTR) {
            *error = e;
            // Refused as such by the file system (NFS, some FUSE ones), or
            // to a process that may not take leases.
            if (e == EACCES || e == EPERM)
                return os_wait_result::refused;  // not the file's owner, no CAP_LEASE and no CAP_SETUID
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

namespace {

// Looks among the others' open files for one that has the file `own`
// open for writing: some, with *writer its process as /proc numbers it;
// none; or unknown where some process or descriptor could not be looked
// at, or processes may be hidden from this one (below another PID
// namespace, unless only one writer is looked for, to name it).
os_writers scan_for_writers(const struct stat& own, long* writer, bool every_process)
{
    if (every_process && below_another_pid_namespace())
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
                *writer = pid;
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

}  // namespace

os_writers os_writers_elsewhere(os_handle file)
{
    struct stat own{};
    if (fstat(fd_of(file), &own) < 0)
        return os_writers::unknown;
    long writer = 0;
    return scan_for_writers(own, &writer, true);
}

std::string os_writer_named(const char* name)
{
    struct stat own{};
    long writer = 0;
    if (lstat(name, &own) < 0 || !S_ISREG(own.st_mode) || scan_for_writers(own, &writer, false) != os_writers::some)
        return {};
    const std::string command = process_command(writer);
    return " (process " + std::to_string(writer) + (command.empty() ? "" : ", " + command) + ")";
}

std::string process_command(long pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    char comm[32] = {};
    if (std::FILE* in = std::fopen(path, "r")) {
        if (std::fgets(comm, sizeof comm, in) == nullptr)
            comm[0] = '\0';
        std::fclose(in);
    }
    // The command name is the process's own to choose: only plain
    // characters of it are shown.
    std::string shown;
    for (const char* c = comm; *c != '\0' && *c != '\n'; ++c) {
        const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                           *c == '.' || *c == '_' || *c == '-' || *c == '+';
        shown += plain ? *c : '?';
    }
    return shown;
}

void os_release_lease(os_handle file)
{
    // Let go as it was taken: the release is judged as the lease was.
    (void)set_lease(fd_of(file), F_UNLCK);
}

os_wait_result os_test_no_writers(const char* name, const os_file_info& of, int ms, int* error)
{
    os_handle probe = no_handle;
    if (!open_fd(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, &probe, error))
        // Another process holds a write lease on it: it is not left alone.
        return *error == EWOULDBLOCK ? os_wait_result::timed_out : os_wait_result::failed;
    struct stat st{};
    os_wait_result result = os_wait_result::failed;
    if (fstat(fd_of(probe), &st) < 0) {
        *error = errno;
    } else if (!S_ISREG(st.st_mode) || st.st_dev != of.device || st.st_ino != of.inode) {
        *error = 0;  // another file took the name
    } else {
        result = take_lease(fd_of(probe), F_RDLCK, ms, error);
        if (result == os_wait_result::granted)
            (void)set_lease(fd_of(probe), F_UNLCK);
    }
    int ignored = 0;
    (void)os_close(probe, &ignored);
    return result;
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
