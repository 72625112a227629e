#include "sys_io.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

ssize_t read_full(int fd, void* buf, std::size_t len)
{
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < len) {
        const ssize_t n = read(fd, p + done, len - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int write_all(int fd, const void* buf, std::size_t len)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0) {
            // A regular file never accepts nothing without an error;
            // treat it as a full device rather than spin.
            errno = ENOSPC;
            return -1;
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int open_for_reading(const char* path)
{
    int fd = -1;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int create_exclusive(const char* path)
{
    // O_EXCL refuses an existing name, a symbolic link included, so nothing
    // planted under the temporary name can redirect the write.
    int fd = -1;
    do
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int sync_file(int fd)
{
    int rc = 0;
    do
        rc = fsync(fd);
    while (rc < 0 && errno == EINTR);
    return rc;
}

int close_file(int fd)
{
    const int rc = close(fd);
    // On Linux the descriptor is released even when close reports EINTR;
    // nothing is lost that fsync has not already reported.
    if (rc < 0 && errno == EINTR)
        return 0;
    return rc;
}

int sync_current_directory()
{
    int fd = -1;
    do
        fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    int rc = sync_file(fd);
    // Some file systems cannot sync a directory and say EINVAL; their
    // directory updates are as durable as they get.
    if (rc < 0 && errno == EINVAL)
        rc = 0;
    const int saved = errno;
    if (close_file(fd) < 0 && rc == 0)
        return -1;
    errno = saved;
    return rc;
}
