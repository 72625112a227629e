// The operating system layer on POSIX (Linux first). What the platform
// guarantees, and what this file relies on:
// - rename(2) replaces the target name in one atomic step, and link(2) adds
//   a name to a file without touching its data;
// - a rename or unlink is durable only once the directory is fsynced, and
//   data only once the file is fsynced;
// - writes through an O_APPEND descriptor land at the end of the file as it
//   is at that moment, whoever else appends;
// - a flock(2) lock dies with the descriptor, so a killed run leaves no lock.
// Every call is retried on EINTR, every descriptor is opened close-on-exec.
#include "platform/os.h"
#include "platform/termination.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

void describe_stat(const struct stat& st, os_file_info* info)
{
    info->kind = kind_of(st.st_mode);
    info->device = static_cast<std::uint64_t>(st.st_dev);
    info->inode = static_cast<std::uint64_t>(st.st_ino);
    info->size = static_cast<std::int64_t>(st.st_size);
    info->mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    info->owner = static_cast<std::uint32_t>(st.st_uid);
    info->group = static_cast<std::uint32_t>(st.st_gid);
}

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
const char* undo_names[3] = {};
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
    describe_stat(st, info);
    return true;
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
    describe_stat(st, info);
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
    describe_stat(st, info);
    return true;
}

bool os_copy_access(os_handle file, const os_file_info& from, int* error)
{
    const auto uid = static_cast<uid_t>(from.owner);
    const auto gid = static_cast<gid_t>(from.group);
    if (uid != geteuid() || gid != getegid()) {
        // Only root may give a file away; others keep their own ownership,
        // as a copy made by hand would.
        (void)fchown(fd_of(file), uid, gid);
    }
    if (fchmod(fd_of(file), static_cast<mode_t>(from.mode & 0777)) < 0) {
        *error = errno;
        return false;
    }
    return true;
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

bool os_link(const char* existing, const char* second_name, int* error)
{
    // link(2) does not follow a symbolic link at `existing` on Linux.
    if (link(existing, second_name) < 0) {
        *error = errno;
        return false;
    }
    return true;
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

void os_catch_termination(const char* crc_name, const char* backup_name, const char* temp_name)
{
    undo_names[static_cast<int>(os_name::crc)] = crc_name;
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
}

// unlink and rename are async-signal-safe; errno is not looked at again.
void os_remove_at_termination(os_name name)
{
    (void)unlink(undo_names[static_cast<int>(name)]);
}

void os_rename_at_termination(os_name from, os_name to)
{
    (void)rename(undo_names[static_cast<int>(from)], undo_names[static_cast<int>(to)]);
}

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

const char* os_error_text(int error)
{
    return std::strerror(error);
}
