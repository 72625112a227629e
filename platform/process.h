// SPDX-License-Identifier: MIT
// What norvex-batch asks of the operating system beyond os.h: the
// directories it walks, the programs it starts in them, and a termination
// that stops it starting more. Implemented in posix/process.cpp and
// win/process.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os.h"

// The separator of the names in a path.
// On POSIX: '/'. On Windows: '\\'.
extern const char os_path_separator;

// What the file name of a program ends in.
// On POSIX: "". On Windows: ".exe".
extern const char os_program_suffix[];

// Whether `path` names a directory from the root, not from the current one.
// On POSIX: it begins with '/'. On Windows: with a drive letter and a
// backslash, or with two backslashes.
bool os_path_is_absolute(const char* path);

// The names in the directory `path`, without "." and "..", in no order.
bool os_list_directory(const char* path, std::vector<std::string>* names, int* error);

// A directory held open by the walk, known by what it is, not by its
// spelling: a rename or a link swapped in after it was opened changes
// nothing the walk does in it. `path` is how the walk names it. It owns
// its handle: moved, never copied, and closed when it goes.
struct os_walk_dir;
void os_close_walk_dir(os_walk_dir* dir);
struct os_walk_dir {
    os_handle handle = no_handle;
    std::string path;
    os_file_info info;  // device and inode (volume serial and file index)
    std::string native;  // Windows: its full \\?\ name, by which reserved
                         // names (CON, NUL) and names that end in a dot or
                         // a blank are reached; empty elsewhere

    os_walk_dir() = default;
    ~os_walk_dir() { os_close_walk_dir(this); }
    os_walk_dir(const os_walk_dir&) = delete;
    os_walk_dir& operator=(const os_walk_dir&) = delete;
    os_walk_dir(os_walk_dir&& from) noexcept
        : handle(from.handle), path(std::move(from.path)), info(from.info), native(std::move(from.native))
    {
        from.handle = no_handle;
    }
    os_walk_dir& operator=(os_walk_dir&& from) noexcept
    {
        if (this != &from) {
            os_close_walk_dir(this);
            handle = from.handle;
            path = std::move(from.path);
            info = from.info;
            native = std::move(from.native);
            from.handle = no_handle;
        }
        return *this;
    }
};

// Opens a directory that a person named, following a symbolic link as
// `find -H` does; *kind says why not where it is absent or no directory.
// On POSIX: open with O_DIRECTORY. On Windows: CreateFileW with backup
// semantics.
bool os_open_walk_root(const char* path, os_walk_dir* dir, int* error);

// Opens the directory that an entry of a batch names, as
// os_open_walk_root does, following only the links that this process may
// follow without letting another user aim it elsewhere: as root, a link
// that lies in a directory a user other than root owns (whatever its mode
// bits, which that user may change), or that group or others may write
// (unless root owns both it and its sticky directory), is not followed.
// There *link is its path and dir->info.kind symbolic_link, and true is
// returned with nothing open. The directory judged is the directory
// opened: nothing is looked up by name again after its look.
// On POSIX, as root: each part opened inside the one before without
// following (O_PATH, O_NOFOLLOW), the links read and followed by hand;
// for any other user, os_open_walk_root, as the kernel then keeps the
// user to their own rights. On Windows: os_open_walk_root.
bool os_open_entry(const char* path, os_walk_dir* dir, std::string* link, int* error);

// Opens the directory `name` inside `parent` without following a link:
// false with *error, or true with dir->info.kind saying what it is (only a
// directory is opened; anything else leaves dir->handle at no_handle).
// On POSIX: openat with O_NOFOLLOW | O_DIRECTORY. On Windows: the joined
// path, a reparse point refused.
bool os_open_walk_child(const os_walk_dir& parent, const char* name, os_walk_dir* dir, int* error);

// Opens again `parent`, the directory that holds the open directory
// `child`, after the walk closed it to stay within its descriptors: by
// "..", never by name, and only where it is still the directory it was
// (device and inode); false with *error otherwise (0 where another
// directory holds `child` now, which was moved during the walk).
// On POSIX: openat(child, ".."). On Windows, where a walk holds no
// descriptors that run short: by its name, its identity checked.
bool os_reopen_walk_parent(const os_walk_dir& child, os_walk_dir* parent, int* error);

// The names in an open directory, without "." and "..", in no order. With
// `directories_only`, those that the listing says are no directory (files,
// links) are left out, so that the walk looks no closer at them; a name
// whose kind the listing does not give stays.
// On POSIX: by d_type. On Windows: every name stays.
bool os_list_walk_dir(const os_walk_dir& dir, std::vector<std::string>* names, int* error,
                      bool directories_only = false);

// Looks at `name` inside an open directory without following a link.
bool os_probe_in(const os_walk_dir& dir, const char* name, os_file_info* info, int* error);

// A second handle to the same open directory, for a run started in it.
bool os_copy_walk_dir(const os_walk_dir& from, os_walk_dir* to, int* error);

// Closes a directory of the walk before it goes; closing again does nothing.

// The directory the running program's file lies in.
// On POSIX: from /proc/self/exe. On Windows: from GetModuleFileNameW.
bool os_program_directory(std::string* dir, int* error);

// The error of os_spawn where no name of a directory reaches it.
extern const int os_no_start_name;

// A program started by os_spawn.
// On POSIX: its process id and the reading end of its output pipe.
// On Windows: its process HANDLE and the reading end of its output pipe.
struct os_child {
    std::intptr_t process = -1;
    os_handle output = no_handle;
    os_handle report = no_handle;  // POSIX: what became of the child's start, read once it ends
};

// How a started program ended: its exit status (on Windows, the NTSTATUS
// of a program ended by Ctrl-C), or on POSIX the signal that ended it (0
// when it exited). On POSIX `start_error` is the error that kept the
// child from running the program at all (it could not enter the
// directory, say), 0 where it ran.
struct os_exit {
    int status = 0;
    int signal = 0;
    int start_error = 0;
};

// Whether os_spawn starts a program's file, which must then be there.
// On POSIX: no, a child of this process runs its main function. On
// Windows: yes, from the batch's own folder.
extern const bool os_starts_program_files;

// The main function of a program that the batch starts: norvex's, or
// norvex-info's.
using os_program_main = int (*)(int argc, char** argv);

// Starts the program `program`, whose main function is `entry`, with the
// arguments `argv` (argv[0] its name, ended by nullptr) in the directory
// `dir`, standard input from the null device, standard output and
// standard error both into a pipe read through child->output.
// On POSIX a child of this process runs `entry` itself, in the open
// directory (fchdir), with what an exec would give it: its handled
// signals back to their defaults, none blocked, no other descriptor of
// this process, and named argv[0]; a start costs a fork, not the loading of
// a program. This process does not wait for the child to settle in (which
// would keep every run on this process's CPU): where it cannot, it ends
// at once and os_wait_any gives the error as how->start_error.
// The child writes out no stream of this process's but standard output
// and standard error, whose buffers it drops: this process must keep no
// other stdio stream with unwritten data open across a start, as the
// child's end would write it into whatever file took its descriptor. On Windows `program` is started in the directory's path, once
// the path is checked to lead to it, or by its short name where the plain
// path leads elsewhere (Windows trims a dot or a blank at the end of a
// name) or is too long. Where no name that a program can start in reaches
// the directory, false with *error os_no_start_name.
bool os_spawn(const char* program, os_program_main entry, const char* const* argv, const os_walk_dir& dir,
              os_child* child, int* error);

// Waits until one of the `n` children ends and says which and how; its
// output handle stays open for the caller to read and close. Given
// `interrupted`, a termination noted by os_note_termination ends the wait
// early with *interrupted set; given nullptr, the wait goes on.
bool os_wait_any(const os_child* children, std::size_t n, std::size_t* which, os_exit* how, bool* interrupted,
                 int* error);

// Notes SIGINT and SIGTERM (on POSIX SIGHUP and SIGQUIT too) instead of
// ending at once; see os_noted_signal.
void os_note_termination();

// Whether standard error goes to the systemd journal, which then reads a
// "<3>" before a line as the priority of an error.
// On POSIX: JOURNAL_STREAM names standard error's device and inode. On
// Windows: never.
bool os_stderr_is_journal();

// The signal noted since os_note_termination, or 0.
int os_noted_signal();

// Passes the noted signal on to a running child.
void os_pass_on(const os_child& child, int sig);

// Ends the program by `sig` as if it had never been caught.
[[noreturn]] void os_end_by_signal(int sig);

// Sets a variable of the environment that the programs started from now
// on inherit.
void os_set_environment(const char* name, const char* value);

// A lock that one process at a time may hold, on the file or directory
// `path`, for as long as *held stays open (to the program's end): busy
// when another process holds it; held_by_stranger, with *holder naming
// one, when every holder runs as neither root nor this process's user,
// so that no batch could be holding it. Not passed on to the programs
// started. On Windows no such lock is taken: unsupported.
enum class os_path_lock { held, busy, held_by_stranger, failed, unsupported };
// Whether os_lock_path can ever be held.
extern const bool os_locks_paths;

// The most runs one os_wait_any can watch, and so the most directories one
// batch packs at once. On POSIX: 64. On Windows: 63, as many as one wait
// can watch beside the event of a Ctrl-C (64 handles in all).
extern const int os_max_jobs;
os_path_lock os_lock_path(const char* path, os_handle* held, std::string* holder, int* error);

// The exit status a shell sees for a program ended by `sig`: 128 + sig on
// POSIX; on Windows the status of a console program ended by Ctrl-C
// (0xC000013A, which cmd shows as -1073741510).
int os_status_of_signal(int sig);
