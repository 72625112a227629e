// Everything the programs ask of the operating system, in one header. Each
// platform implements it in a file of its own, chosen by the build, never
// by the preprocessor in the callers: posix/os.cpp for Linux and the other
// Unix systems, win/os.cpp for Windows.
//
// A failing call returns false (or -1) and leaves the platform's own error
// code in *error: on POSIX an errno value; on Windows a GetLastError code.
// os_error_text turns that code into the system's words for the message.
#pragma once

#include <cstddef>
#include <cstdint>

// An open file or directory.
// On POSIX: a file descriptor.
// On Windows: a HANDLE.
using os_handle = std::intptr_t;
inline constexpr os_handle no_handle = -1;

enum class os_kind {
    absent,
    regular,
    directory,
    symbolic_link,
    fifo,
    device,
    socket,
    other,
};

// What the programs need to know of a file. Two infos with equal device and
// inode describe one file under two names.
struct os_file_info {
    os_kind kind = os_kind::absent;
    // The file system the file lies on.
    // On POSIX: st_dev.
    // On Windows: the volume serial number.
    std::uint64_t device = 0;
    // The file within its file system.
    // On POSIX: st_ino.
    // On Windows: the file index.
    std::uint64_t inode = 0;
    // Bytes in the file; it grows as others append.
    std::int64_t size = 0;
    // The access rights that a new file takes over from the old one.
    // On POSIX: the permission bits of st_mode.
    // On Windows: the file attributes, of which read-only is carried.
    std::uint32_t mode = 0;
    // On POSIX: the owner's user id. On Windows: 0.
    std::uint32_t owner = 0;
    // On POSIX: the group id. On Windows: 0.
    std::uint32_t group = 0;
};

// Looks at a name without following a symbolic link and without opening
// what it names. A name that does not exist is no failure: kind is absent.
bool os_probe(const char* name, os_file_info* info, int* error);

// Opens an existing file for reading, refusing a symbolic link and never
// waiting on a FIFO or a device, and describes what it opened, so that the
// caller can refuse anything but a regular file before reading a byte.
bool os_open_for_reading(const char* name, os_handle* file, os_file_info* info, int* error);

// Opens any file for reading only, following a symbolic link (reading
// through one changes nothing), but only once it is known to be a regular
// file: anything else is described and left unopened, with *file set to
// no_handle, so that nothing waits on a FIFO or opens a device.
bool os_open_to_inspect(const char* name, os_handle* file, os_file_info* info, int* error);

// Creates a file that must not exist yet, for writing, refusing to follow a
// symbolic link, with no access for anybody until os_copy_access.
bool os_create_exclusive(const char* name, os_handle* file, int* error);

// Opens an existing regular file for writing at its end only: every write
// lands after whatever other writers appended meanwhile.
bool os_open_for_appending(const char* name, os_handle* file, int* error);

// The current facts of an open file; its size grows as others append.
bool os_describe(os_handle file, os_file_info* info, int* error);

// Gives the new file the access rights of the old one, so that a private
// CRC file stays private and its writers can still append.
bool os_copy_access(os_handle file, const os_file_info& from, int* error);

// Reads until len bytes are in buf or the input ends. Returns the number of
// bytes read (less than len only at the end of the input), or -1.
std::int64_t os_read_full(os_handle file, void* buf, std::size_t len, int* error);

// Writes all len bytes, resuming after short writes.
bool os_write_all(os_handle file, const void* buf, std::size_t len, int* error);

// Moves the position of an open file to `offset` bytes from its start.
bool os_seek(os_handle file, std::int64_t offset, int* error);

// Makes the file's data durable.
bool os_sync(os_handle file, int* error);

// Closes without a retry: after a failed close the handle is gone.
bool os_close(os_handle file, int* error);

// Removes a name. A name that is already absent counts as removed.
bool os_remove(const char* name, int* error);

// Gives an existing file a second name that must not exist yet. Fails where
// the file system has no hard links.
bool os_link(const char* existing, const char* second_name, int* error);

// Moves a file to a new name in one atomic step, replacing a file there.
bool os_rename(const char* from, const char* to, int* error);

// The current directory, open for locking and for making its entries durable.
// On POSIX: a descriptor of ".", locked with flock.
// On Windows: a named mutex for the volume and the directory's file index.
struct os_directory {
    os_handle handle = no_handle;
};

enum class os_lock_result {
    held,         // this run alone works in the directory until it ends
    busy,         // another run holds the lock
    unsupported,  // the file system cannot lock; the run goes on without
    failed,       // the directory cannot be opened
};

// Takes the lock that keeps two runs out of one directory, without waiting.
// It lives as long as the directory stays open, or the process does.
os_lock_result os_lock_directory(os_directory* dir, int* error);

// Makes renames and removals in the directory survive a power cut.
bool os_sync_directory(const os_directory& dir, int* error);

// Closes the directory and releases its lock.
void os_close_directory(os_directory* dir);

enum class os_clock_result {
    ok,
    past_limit,  // the clock reads past what the platform's time can hold
    unreadable,
};

// The current time in seconds since 1970-01-01 00:00:00 UTC.
os_clock_result os_now(std::int64_t* seconds, int* error);

// What a termination (Ctrl-C, kill, the hang-up of a batch session) does
// to the files before the process ends as it would have without the packer.
enum class os_undo {
    nothing,
    // The old data is still under its name: the new file and the second
    // name go.
    drop_new_and_second_name,
    // The old data lies under the backup name alone: the new file goes and
    // the backup takes the name of the CRC file again.
    drop_new_and_put_back,
};

// Installs the handling of termination with the three fixed names; what it
// undoes is decided in termination.h, for both platforms.
// On POSIX: SIGHUP, SIGINT, SIGQUIT and SIGTERM; a signal that the caller
// chose to ignore stays ignored.
// On Windows: Ctrl-C, Ctrl-Break and the closing, logoff and shutdown of
// the console.
void os_catch_termination(const char* crc_name, const char* backup_name, const char* temp_name);

// Says what a termination does from now on.
void os_set_undo(os_undo undo);

// Holds back terminations while names change, so that the undo never sees
// a step half done; a held termination takes effect at the release.
// On POSIX: the signals are blocked. On Windows: a lock that the handler
// takes first.
void os_hold_termination();
void os_release_termination();

// The system's words for an error code.
const char* os_error_text(int error);
