// The thin layer over the system calls that touch the CRC files. Policy that
// every call shares lives here: EINTR is retried, descriptors are opened
// close-on-exec, and a failure comes back as -1 with errno set.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Reads until len bytes are in buf or the input ends. Returns the number of
// bytes read (less than len only at end of file), or -1 on a read error.
ssize_t read_full(int fd, void* buf, std::size_t len);

// Writes all len bytes, resuming after short writes. Returns 0 or -1.
int write_all(int fd, const void* buf, std::size_t len);

// Opens an existing file for reading. Returns the descriptor or -1.
int open_for_reading(const char* path);

// Creates a new file that must not exist yet, refusing to follow a symbolic
// link, with no permission bits until the caller sets them. Returns the
// descriptor or -1.
int create_exclusive(const char* path);

// fsync, and close without a retry: after a failed close the descriptor is
// gone and retrying could close a descriptor opened meanwhile.
int sync_file(int fd);
int close_file(int fd);

// Makes the directory entries of the current directory durable, so that a
// rename or unlink done before it survives a power cut.
int sync_current_directory();
