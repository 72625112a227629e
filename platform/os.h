// SPDX-License-Identifier: MIT
// Everything the programs ask of the operating system, in one header. Each
// platform implements it in a file of its own, chosen by the build, never
// by the preprocessor in the callers: the files of posix/ for Linux and the
// other Unix systems, those of win/ for Windows, one file a concern on
// both, by the same names.
//
// A failing call returns false (or -1) and leaves the platform's own error
// code in *error: on POSIX an errno value; on Windows a GetLastError code.
// os_error_text turns that code into the system's words for the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// Inside the programs every name and argument is a string of bytes: on
// POSIX as the system gives it, on Windows in UTF-8, converted to UTF-16
// at each call, so that any name of any length reaches the system whole.

// The program's arguments as the programs read them. Returns the argument
// vector and sets *argc to its length.
// On POSIX: argv itself.
// On Windows: the UTF-16 command line in UTF-8, whatever the code pages.
char** os_arguments(int* argc, char** argv);

// A text as it is to be written to `to`.
// On POSIX: the bytes as they are.
// On Windows: to a console, UTF-8 turned into its output code page, with ?
// for a character that the code page lacks; to a file or a pipe (a log, a
// scheduled task's redirection), UTF-8 as it is, so that every name stays
// whole.
std::string os_console_text(std::FILE* to, const char* text);

// Whether a name shown to a person may hold bytes as the system gave them,
// which the showing must tell apart: on POSIX a name is any bytes but '/'
// and NUL (a backslash, bytes that are not UTF-8); on Windows names are
// UTF-16 made UTF-8, or the console's code page, and a backslash separates.
// On POSIX: true. On Windows: false.
extern const bool os_names_are_bytes;

// The switch that asks for help besides --help.
// On POSIX: none (nullptr). On Windows: "/?".
extern const char* const os_help_switch;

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
    // On Windows: the file attributes, of which read-only, hidden, system
    // and not-content-indexed are carried.
    std::uint32_t mode = 0;
    // On POSIX: the owner's user id. On Windows: 0 (os_owned_alike reads
    // and compares the owners there).
    std::uint32_t owner = 0;
    // On POSIX: the group id. On Windows: 0.
    std::uint32_t group = 0;
};

// Looks at a name without following a symbolic link and without opening
// what it names. A name that does not exist is no failure: kind is absent.
bool os_probe(const char* name, os_file_info* info, int* error);

// Looks at a name without following a symbolic link, as os_probe does, and
// tells the file it holds by device and inode, so that the caller can see
// whether it is still the file it opened. On Windows the name is opened
// for no access at all, which no other program's sharing blocks.
bool os_identify(const char* name, os_file_info* info, int* error);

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
// symbolic link. On POSIX it is made 0600, open to its creator alone until
// os_copy_access; on Windows it takes the access list that its directory
// gives new files.
bool os_create_exclusive(const char* name, os_handle* file, int* error);

// Opens an existing regular file for writing at its end only: every write
// lands after whatever other writers appended meanwhile.
bool os_open_for_appending(const char* name, os_handle* file, int* error);

// As os_create_exclusive, for a report that others read: readable by every
// user, whatever the umask.
bool os_create_readable(const char* name, os_handle* file, int* error);

// The current facts of an open file; its size grows as others append.
bool os_describe(os_handle file, os_file_info* info, int* error);

// Whether this process may give a new file everything the open file
// `file` (described by `of`) has: its owner and group above all, so that
// the writers of the old file can write the new one. On POSIX: when it
// runs as root or as the file's owner. On Windows: when it runs as the
// file's owner (the user, or the owner its new files get), or may make
// another user the owner of a file (the restore privilege of
// administrators and SYSTEM), or where files have no owner (FAT). False
// with *error 0 where it may not; false with *error the reason where the
// owner or this process's own identity cannot be read, which is never
// taken for leave to go on.
bool os_may_carry_access(os_handle file, const os_file_info& of, int* error);

// Whether a new file made here by this process can be given the group of
// `of`: on POSIX when it runs as root, when the group is one of its own,
// or when the directory gives new files that group (set-group-ID). On
// Windows: always; files have no group of their own there.
bool os_may_carry_group(const os_file_info& of);

// Whether this process may make and remove names in the current
// directory, as a run must; false with *error the reason (a read-only
// file system, or no write or search permission). On Windows: always
// true; the access list is judged only when a file is made.
bool os_may_change_here(int* error);

// Whether the open file `file` in the current directory may be replaced
// by a rename, as far as its flags and the directory's tell; false with
// *error the reason the rename would give. On POSIX: neither may be
// immutable or append-only (chattr +i, +a). On Windows: always true.
bool os_may_replace(os_handle file, int* error);

// The room left on the file system of the current directory for this
// process: bytes, and files (-1 where the file system does not count
// them); *no_space the platform's code for a full device.
bool os_room_here(std::int64_t* bytes, std::int64_t* files, int* no_space, int* error);

// The room that removing `name` would give back to the file system of
// the current directory: its blocks and its inode where it is a regular
// file with no other name, else none (0 and 0).
// On POSIX: from lstat. On Windows: none, as a file's names are not counted.
void os_room_freed_by(const char* name, std::int64_t* bytes, std::int64_t* files);

// Whether os_remove would take `name` away (true when it is absent), as
// far as can be told without trying; false with *error the reason it
// would give (a directory, or a directory that may not be changed).
bool os_may_remove(const char* name, int* error);

// The name of the owner of the open file `file` (described by `of`).
// On POSIX: the name of the user of.owner, or its number where the system
// has no name for it. On Windows, where owners are no numbers: read from
// the file, as DOMAIN\\user, or its SID where it has no name.
std::string os_owner_name(os_handle file, const os_file_info& of);

// Whether the open file `file` (described by `of`) belongs to the owner of
// the file `other` (described by `other_info`), or to the system's own:
// *alike. On POSIX: by the owners' user ids, root's files alike to any. On
// Windows: by the owners' SIDs, read from both files, those of SYSTEM and
// of the Administrators group alike to any; alike where the volume keeps
// no owners (FAT). False with *error where an owner cannot be read.
bool os_owned_alike(os_handle file, const os_file_info& of, const char* other, const os_file_info& other_info,
                    bool* alike, int* error);

// The name of the group `group`, or its number where the system has no
// name for it. On Windows: empty, as files there keep no group that a run
// could lose.
std::string os_group_name(std::uint32_t group);

// Gives the new file `to` what the old file `from` (described as
// `from_info`) has: on POSIX the owner and the group, each on its own, the
// access list and the user's extended attributes, then the permission
// bits; on Windows the explicit entries of the access list, and the
// read-only, hidden, system and not-content-indexed attributes (the new
// file keeps the archive attribute of a file just written). Where the file system keeps no
// such thing and refuses to set it, the new file is checked to match the
// old one already (on FAT both carry the mount's defaults); only a
// difference that cannot be mended fails.
bool os_copy_access(os_handle to, os_handle from, const os_file_info& from_info, int* error);

// Reads until len bytes are in buf or the input ends. Returns the number of
// bytes read (less than len only at the end of the input), or -1.
std::int64_t os_read_full(os_handle file, void* buf, std::size_t len, int* error);

// Writes all len bytes, resuming after short writes.
bool os_write_all(os_handle file, const void* buf, std::size_t len, int* error);

// As os_write_all, on a file opened by os_open_for_appending, and tells in
// *end where the bytes written end in the file, so that the caller knows
// where they landed, whatever others appended before them.
// On POSIX: the position of the descriptor after the write.
// On Windows: the size of the file after the write.
bool os_append(os_handle file, const void* buf, std::size_t len, std::int64_t* end, int* error);

// Moves the position of an open file to `offset` bytes from its start.
bool os_seek(os_handle file, std::int64_t offset, int* error);

// Starts writing `length` bytes of the file from `offset` to disk,
// without waiting, so that a later os_sync finds less to do. It promises
// nothing: a failure, or a platform without it, only leaves the work to
// os_sync.
// On Linux: sync_file_range with SYNC_FILE_RANGE_WRITE. Elsewhere: nothing.
void os_start_writeback(os_handle file, std::int64_t offset, std::int64_t length);

// Makes the file's data durable.
bool os_sync(os_handle file, int* error);

// Closes without a retry: after a failed close the handle is gone.
bool os_close(os_handle file, int* error);

// Removes a name. A name that is already absent counts as removed. On
// Windows a removal that another program's open handle blocks is tried
// again for up to 2 seconds.
bool os_remove(const char* name, int* error);

// Gives the open file `file`, known as `name`, the second name
// `second_name`, which must not exist yet. The name is given to the open
// file itself, never to whatever `name` holds by now. Fails where the file
// system has no hard links.
bool os_link_open(os_handle file, const char* name, const char* second_name, int* error);

// How os_replace ended.
enum class os_replace_result {
    replaced,
    failed,          // *error says why
    old_not_closed,  // closing the old file before the move failed (*error); nothing moved
    new_held_open,   // another program holds `from` open, so it cannot move
    old_held_open,   // another program holds `to` open, so it cannot be replaced
};

// Moves `from` onto `to` in one atomic step, replacing the file there,
// which this process holds open through *old_file.
// On POSIX: a rename; *old_file stays open and can still be read.
// On Windows: a rename with POSIX semantics where the volume and the system
// can (NTFS, from Windows 10 1607), which keeps *old_file open; elsewhere
// *old_file is closed first (no_handle from then on) and the name is moved
// as os_rename moves it.
os_replace_result os_replace(const char* from, const char* to, os_handle* old_file, int* error);

// Moves a file to a new name in one atomic step, replacing a file there.
// On Windows a replace that another program's open handle blocks is tried
// again for up to 30 seconds, with terminations let through between the
// tries.
bool os_rename(const char* from, const char* to, int* error);

// A short note kept with a file, durable with it, that another run can
// read: how far the file was read, for instance. `file` is the open file
// and `name` one of its names.
// On POSIX: the extended attribute user.norvex.late, set through the
// descriptor (read-only will do); durable once the file is synced.
// On Windows: the alternate data stream "norvex.late" of the file, reached
// through `name`, written through to disk at once. A file system without
// such streams (FAT) keeps no note: os_set_note fails, os_get_note finds
// none.
inline constexpr std::size_t os_note_size = 512;
bool os_set_note(os_handle file, const char* name, const char* text, int* error);
enum class os_note_result { found, none, failed };
// Reads the note into buf (os_note_size bytes), ended by a zero byte.
os_note_result os_get_note(os_handle file, const char* name, char* buf, int* error);
// Makes the note of the open file durable.
// On POSIX: the file is synced. On Windows: the note was written through.
bool os_sync_note(os_handle file, int* error);
// Whether a note set on a file stays with it when the file is renamed, so
// that the new file can carry one from before the replace.
// On POSIX: yes. On Windows: no; a stream is reached by name, and wine keeps
// it beside the name.
bool os_note_follows_the_file();
// Removes the note, if there is one, once the late records it speaks of
// are in, or were never left, so that no later run acts on it.
// On POSIX: through `file`; with no_handle there is nothing to remove, as
// the note goes with the file's last name.
// On Windows: through `name`, also where `file` is no_handle: on a volume
// that keeps the stream as a file of its own beside the name (wine), it
// can outlive the name.
void os_clear_note(os_handle file, const char* name);
// Removes the note of whatever `name` holds, without following a link:
// the anchor of the new CRC.DAT once the note it vouches for is gone.
void os_clear_note_of(const char* name);

enum class os_wait_result {
    granted,      // the condition holds; release it with os_release_lease
    timed_out,    // it did not hold within the time given
    unsupported,  // the file system cannot tell
    refused,      // the file system can tell, but not to this process
    failed,
};

// Waits, up to `ms` milliseconds, until no process has the file open for
// writing, and keeps any from opening it for writing until the release.
// On Linux: a read lease on `file`, which must be open for reading only.
// On Windows: unsupported.
os_wait_result os_wait_for_no_writers(os_handle file, int ms, int* error);

// Waits, up to `ms` milliseconds, until no other process has the file open,
// and keeps any from opening it until the release, so that whatever is
// written meanwhile lands between whole writes of the others.
// On Linux: a write lease on `file`. On Windows: unsupported.
os_wait_result os_wait_until_alone(os_handle file, int ms, int* error);

// Ends what a granted wait holds.
void os_release_lease(os_handle file);

// Waits, up to `ms` milliseconds, until no process anywhere has the file
// that `name` holds open for writing (readers do not count), and returns
// without holding anything: a test, just before this process opens the
// file to write it itself. granted where nobody writes it; failed, with
// *error 0, where the name no longer holds the file described by `of`.
// On Linux: a read lease on a descriptor of its own, taken and let go at
// once; the kernel grants it only while no open file of any process, in
// any PID namespace and whatever /proc shows, is open for writing. Where
// this process may not take leases as itself they are taken as the file's
// owner (root without CAP_LEASE but with CAP_SETUID), in os_wait_* too.
// On Windows: unsupported.
os_wait_result os_test_no_writers(const char* name, const os_file_info& of, int ms, int* error);

enum class os_writers { none, some, unknown };

// Whether another process has the open file open for writing, as far as
// this process may see the others' open files, where no lease can be had:
// unknown where it may not look at some process or at one of its
// descriptors, or where processes may be hidden from it (it runs in a PID
// namespace below another).
// On Linux: the descriptors under /proc. On Windows: unknown.
os_writers os_writers_elsewhere(os_handle file);

// Who writes the file that `name` holds, for a message: " (process PID,
// COMMAND)" of one process that has it open for writing where one can be
// seen, else empty. The command shows plain characters only.
// On Linux: the descriptors under /proc. On Windows: empty.
std::string os_writer_named(const char* name);

// Cuts the file back to `size` bytes.
bool os_truncate(os_handle file, std::int64_t size, int* error);

// Sleeps for `ms` milliseconds.
void os_sleep(int ms);

// Milliseconds on a clock that only goes forward, for measuring waits.
std::int64_t os_monotonic_ms();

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

// Where os_lock_directory found the lock busy: whether every process that
// holds it runs as neither root nor `owner` (the CRC file's owner), so
// that no run of norvex could be holding it; then *holder names one, as
// " (process PID, COMMAND, user UID)". False where a holder could pack
// here, or cannot be told (a process hidden from this one).
// On Linux: /proc/locks and the holders' status. On Windows: false.
bool os_lock_held_by_stranger(const os_directory& dir, std::uint32_t owner, std::string* holder);

// Makes renames and removals in the directory survive a power cut. On
// Windows every move is written through when it is made, and this does
// nothing.
bool os_sync_directory(const os_directory& dir, int* error);

// Closes the directory. On POSIX that releases its lock; on Windows the
// lock, a mutex, is held until the process ends.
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
// The old data never leaves the name of the CRC file before the replace.
enum class os_undo {
    nothing,
    // The new file goes.
    drop_new,
    // The new file and the second name of the old file go.
    drop_new_and_second_name,
};

// Installs the handling of termination with the two names it may undo;
// what it undoes is decided in termination.h, for both platforms.
// On POSIX: SIGHUP, SIGINT, SIGQUIT and SIGTERM; a signal that the caller
// chose to ignore stays ignored. SIGXFSZ is ignored too, so that a file
// size limit fails the write instead of ending the run, and so is SIGIO,
// which a broken lease would otherwise end the run with.
// On Windows: Ctrl-C, Ctrl-Break and the closing, logoff and shutdown of
// the console.
void os_catch_termination(const char* backup_name, const char* temp_name);

// For a program that changes nothing: on Windows a logoff of any user,
// which reaches the console programs of services and scheduled tasks,
// does not end it; Ctrl-C and the rest end it as by default. On POSIX:
// nothing.
void os_outlive_logoff();

// Says what a termination does from now on.
void os_set_undo(os_undo undo);

// Holds back terminations while names change, so that the undo never sees
// a step half done; a held termination takes effect at the release.
// On POSIX: the signals are blocked. On Windows: a lock that the handler
// takes first.
void os_hold_termination();
void os_release_termination();

// Fills buf with len random bytes from the system, for a token that no
// other run can repeat.
bool os_random(void* buf, std::size_t len, int* error);

// The system's words for an error code, in UTF-8 (on Windows in English
// where the system has it), shown in a console's code page only where
// printed to one, as names are.
const char* os_error_text(int error);
