// SPDX-License-Identifier: MIT
// The system calls of the POSIX layer that the tests' seam build can fail,
// shorten, delay or end the process at, one line each:
//   NORVEX_POSIX_CALL(result, name, parameters, arguments)
// `name` is the C library's symbol as the layer's code refers to it (the
// 64-bit file offset names). The seam build links the layer with
// -Wl,--wrap for each, so that a call goes to __wrap_NAME in
// calls_seam.cpp and from there to the C library; the shipped programs
// call the C library straight. open64 and fcntl64, which take a variable
// argument, are wrapped by hand there, and a fcntl64 of F_SETLEASE counts
// as its own call, `setlease`.
// NOLINTBEGIN
NORVEX_POSIX_CALL(ssize_t, read, (int fd, void* buf, size_t n), (fd, buf, n))
NORVEX_POSIX_CALL(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n))
NORVEX_POSIX_CALL(int, fsync, (int fd), (fd))
NORVEX_POSIX_CALL(int, ftruncate64, (int fd, off_t length), (fd, length))
NORVEX_POSIX_CALL(off_t, lseek64, (int fd, off_t offset, int whence), (fd, offset, whence))
NORVEX_POSIX_CALL(int, rename, (const char* from, const char* to), (from, to))
NORVEX_POSIX_CALL(int, unlink, (const char* name), (name))
NORVEX_POSIX_CALL(int, link, (const char* from, const char* to), (from, to))
NORVEX_POSIX_CALL(int, linkat, (int from_dir, const char* from, int to_dir, const char* to, int flags),
                  (from_dir, from, to_dir, to, flags))
NORVEX_POSIX_CALL(int, flock, (int fd, int operation), (fd, operation))
NORVEX_POSIX_CALL(int, fchmod, (int fd, mode_t mode), (fd, mode))
NORVEX_POSIX_CALL(int, fchown, (int fd, uid_t owner, gid_t group), (fd, owner, group))
NORVEX_POSIX_CALL(int, fstat64, (int fd, struct stat* st), (fd, st))
NORVEX_POSIX_CALL(int, fsetxattr, (int fd, const char* name, const void* value, size_t size, int flags),
                  (fd, name, value, size, flags))
NORVEX_POSIX_CALL(ssize_t, fgetxattr, (int fd, const char* name, void* value, size_t size), (fd, name, value, size))
NORVEX_POSIX_CALL(int, fremovexattr, (int fd, const char* name), (fd, name))
NORVEX_POSIX_CALL(int, lremovexattr, (const char* path, const char* name), (path, name))
NORVEX_POSIX_CALL(int, sync_file_range, (int fd, off64_t offset, off64_t nbytes, unsigned int flags),
                  (fd, offset, nbytes, flags))
// NOLINTEND
