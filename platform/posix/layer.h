// SPDX-License-Identifier: MIT
// What the POSIX files of the platform layer share: descriptors as
// os_handle holds them, a file's facts from what stat(2) says, the opening
// and syncing that retry on EINTR, and the name of the run's note. Only
// the layer's own files include it.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/os.h"

inline int fd_of(os_handle file)
{
    return static_cast<int>(file);
}

void os_describe_stat(const struct stat& st, os_file_info* info);

// open(2), close-on-exec, retried on EINTR.
bool open_fd(const char* name, int flags, mode_t mode, os_handle* file, int* error);

// fsync(2), retried on EINTR.
bool fsync_fd(int fd, int* error);

// The command of process `pid` as /proc numbers it, for a message: plain
// characters only, others as '?'; empty where it cannot be read.
std::string process_command(long pid);

// Whether every process that holds the flock of the file open as `fd`
// runs as neither root nor `owner`; then *holder names one, as
// " (process PID, COMMAND, user UID)". False where one could be a holder
// by right, or cannot be told.
bool flock_held_by_stranger(int fd, std::uint32_t owner, std::string* holder);

// The extended attribute that holds the note of a run.
inline constexpr const char note_name[] = "user.norvex.late";
