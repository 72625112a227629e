// SPDX-License-Identifier: MIT
// The POSIX layer: the directory of a run, locked with flock(2), which dies
// with the descriptor, so that a killed run leaves no lock.
#include "platform/os.h"
#include "platform/posix/layer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

namespace {

// The effective user of process `pid`; false where it cannot be read.
bool user_of(long pid, unsigned long* uid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/status", pid);
    std::FILE* in = std::fopen(path, "r");
    if (in == nullptr)
        return false;
    bool found = false;
    char line[256];
    unsigned long real = 0;
    while (!found && std::fgets(line, sizeof line, in) != nullptr)
        found = std::sscanf(line, "Uid: %lu %lu", &real, uid) == 2;
    std::fclose(in);
    return found;
}

}  // namespace

bool os_lock_held_by_stranger(const os_directory& dir, std::uint32_t owner, std::string* holder)
{
    return flock_held_by_stranger(fd_of(dir.handle), owner, holder);
}

bool flock_held_by_stranger(int fd, std::uint32_t owner, std::string* holder)
{
    struct stat st{};
    if (fstat(fd, &st) < 0)
        return false;
    std::FILE* locks = std::fopen("/proc/locks", "r");
    if (locks == nullptr)
        return false;
    bool stranger = false;
    bool legitimate = false;
    char line[256];
    while (std::fgets(line, sizeof line, locks) != nullptr) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's
        // line carries "->" and holds nothing.
        char kind[16] = {};
        long pid = 0;
        unsigned int major_number = 0;
        unsigned int minor_number = 0;
        unsigned long long inode = 0;
        if (std::strstr(line, "->") != nullptr ||
            std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &major_number, &minor_number,
                        &inode) != 5 ||
            std::strcmp(kind, "FLOCK") != 0 || inode != st.st_ino || major_number != major(st.st_dev) ||
            minor_number != minor(st.st_dev))
            continue;
        unsigned long uid = 0;
        if (pid <= 0 || !user_of(pid, &uid) || uid == 0 || uid == owner) {
            legitimate = true;  // a run's, or one that cannot be told from one
            break;
        }
        if (!stranger) {
            stranger = true;
            const std::string command = process_command(pid);
            *holder = " (process " + std::to_string(pid) + (command.empty() ? "" : ", " + command) + ", user " +
                      std::to_string(uid) + ")";
        }
    }
    std::fclose(locks);
    return stranger && !legitimate;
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
