// SPDX-License-Identifier: MIT
// The POSIX layer (Linux first): the CRC files and their names. What the
// platform guarantees, and what the layer relies on:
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
#include "platform/posix/layer.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/ioctl.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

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

namespace {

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

bool os_may_remove(const char* name, int* error)
{
    struct stat st {};
    if (lstat(name, &st) < 0)
        return errno == ENOENT || os_may_change_here(error);
    if (S_ISDIR(st.st_mode)) {
        *error = EISDIR;  // what unlink says of a directory
        return false;
    }
    // An immutable or append-only file is not removed either; one that
    // cannot be opened to tell is left to the removal.
    if (S_ISREG(st.st_mode)) {
        const int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        const bool allowed = fd < 0 || flags_allow_replace(fd);
        if (fd >= 0)
            (void)close(fd);
        if (!allowed) {
            *error = EPERM;
            return false;
        }
    }
    return os_may_change_here(error);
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

void os_start_writeback(os_handle file, std::int64_t offset, std::int64_t length)
{
#ifdef SYNC_FILE_RANGE_WRITE
    (void)sync_file_range(fd_of(file), offset, length, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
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

bool os_rename(const char* from, const char* to, int* error)
{
    if (rename(from, to) < 0) {
        *error = errno;
        return false;
    }
    return true;
}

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

void os_room_freed_by(const char* name, std::int64_t* bytes, std::int64_t* files)
{
    *bytes = 0;
    *files = 0;
    struct stat st {};
    if (lstat(name, &st) < 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return;
    *bytes = static_cast<std::int64_t>(st.st_blocks) * 512;
    *files = 1;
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
