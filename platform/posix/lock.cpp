// SPDX-License-Identifier: MIT
// The POSIX layer: the directory of a run, locked with flock(2), which dies
// with the descriptor, so that a killed run leaves no lock.
#include "platform/os.h"
#include "platform/posix/layer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
