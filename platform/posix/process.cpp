// SPDX-License-Identifier: MIT
#include "platform/process.h"
#include "platform/posix/layer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

const char os_program_suffix[] = "";
const char os_path_separator = '/';
const bool os_starts_program_files = false;
const int os_no_start_name = -1;  // never: a run starts in the open directory

namespace {

// The last termination signal caught, 0 while there was none. Nothing here sets it back, so once
// it is set, os_wait_any reports an interruption on each call that passes `interrupted`.
volatile std::sig_atomic_t noted = 0;

// The terminations that os_note_termination notes; with SIGCHLD, every
// signal this process handles.
constexpr int terminations[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void child_ended(int) {}

extern "C" void note_signal(int sig)
{
    noted = sig;
}

}  // namespace

bool os_path_is_absolute(const char* path)
{
    return path[0] == '/';
}

bool os_list_directory(const char* path, std::vector<std::string>* names, int* error)
{
    os_walk_dir dir;
    if (!os_open_walk_root(path, &dir, error))
        return false;
    // Opening the root counts a missing path or a non-directory as an answer; a caller who wants
    // names needs it turned back into an error.
    if (dir.handle == no_handle) {
        *error = dir.info.kind == os_kind::absent ? ENOENT : ENOTDIR;
        return false;
    }
    return os_list_walk_dir(dir, names, error);
}


namespace {

// Keeps the open directory `fd` in *dir, described; closes it where it
// cannot be described.
bool described(int fd, os_walk_dir* dir, int* error)
{
    dir->handle = static_cast<os_handle>(fd);
    if (os_describe(dir->handle, &dir->info, error))
        return true;
    (void)close(fd);
    dir->handle = no_handle;
    return false;
}

}  // namespace

bool os_open_walk_root(const char* path, os_walk_dir* dir, int* error)
{
    *dir = os_walk_dir{};
    dir->path = path;
    // Without O_NOFOLLOW: a root that is a symbolic link is followed, unlike the children below
    // it.
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        // These two return true with no handle and only the kind set; *error still holds the
        // errno, so the return value decides, not *error.
        if (errno == ENOENT)
            dir->info.kind = os_kind::absent;
        else if (errno == ENOTDIR)
            dir->info.kind = os_kind::other;
        else
            return false;
        return true;
    }
    return described(fd, dir, error);
}

namespace {

// Whether a user other than root may change where the link `link` in the
// directory `dir` leads. A directory that a user owns is theirs to change
// whenever they like, whatever its mode bits say now (they may give the
// write bit back at any time); one that group or others may write is
// changed by them too, unless it is root's and sticky and root owns the
// link, which then only root may remove.
bool others_may_change(const struct stat& dir, const struct stat& link)
{
    if (dir.st_uid != 0)
        return true;
    if ((dir.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return false;
    return (dir.st_mode & S_ISVTX) == 0 || link.st_uid != 0;
}

// The parts of `p` between slashes, pushed last first onto `parts`, so
// that the next to go is parts.back().
void push_parts(std::vector<std::string>* parts, const std::string& p)
{
    std::vector<std::string> got;
    std::size_t at = 0;
    while (at <= p.size()) {
        const std::size_t end = std::min(p.find('/', at), p.size());
        if (end > at)
            got.push_back(p.substr(at, end - at));
        at = end + 1;
    }
    parts->insert(parts->end(), got.rbegin(), got.rend());
}

// Ends os_open_entry with the directory's kind set from the errno of the
// step that met no directory: true for "absent" and "no directory", which
// the caller reports; false with *error for anything else.
bool no_directory(int e, os_walk_dir* dir, int* error)
{
    *error = e;
    if (e == ENOENT)
        dir->info.kind = os_kind::absent;
    else if (e == ENOTDIR)
        dir->info.kind = os_kind::other;
    else
        return false;
    return true;
}

}  // namespace

bool os_open_entry(const char* path, os_walk_dir* dir, std::string* link, int* error)
{
    link->clear();
    if (geteuid() != 0)
        return os_open_walk_root(path, dir, error);
    // As root, the path is gone along part by part, each opened inside
    // the one before without following a link; a link is judged where it
    // lies, then read and followed by hand. What is judged is what is
    // opened: nothing is looked up by name again.
    *dir = os_walk_dir{};
    dir->path = path;
    std::vector<std::string> parts;
    push_parts(&parts, path);
    int fd = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    // The path of what is met, as a person would find it: where a link
    // leads elsewhere, from its target on.
    std::string met = path[0] == '/' ? "" : ".";
    int links = 0;
    while (!parts.empty()) {
        const std::string part = parts.back();
        parts.pop_back();
        struct stat dir_st{};
        struct stat st{};
        if (fstat(fd, &dir_st) < 0 || fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
            const int e = errno;
            (void)close(fd);
            return no_directory(e, dir, error);
        }
        if (S_ISLNK(st.st_mode)) {
            if (others_may_change(dir_st, st)) {
                *link = met + "/" + part;
                (void)close(fd);
                dir->info.kind = os_kind::symbolic_link;
                return true;
            }
            char target[4096];
            const ssize_t n = readlinkat(fd, part.c_str(), target, sizeof target - 1);
            if (n <= 0 || ++links > 40) {
                const int e = n < 0 ? errno : ELOOP;
                (void)close(fd);
                *error = e;
                return false;
            }
            target[n] = '\0';
            push_parts(&parts, target);
            if (target[0] == '/') {
                (void)close(fd);
                fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                met.clear();
                if (fd < 0) {
                    *error = errno;
                    return false;
                }
            }
            continue;
        }
        met += "/" + part;
        const int next = openat(fd, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const int e = errno;
        (void)close(fd);
        if (next < 0)
            return no_directory(e, dir, error);
        fd = next;
    }
    // What was reached must be a directory: a link put in the last part's
    // place after its look is opened as the link itself, and is none.
    const int opened = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int e = errno;
    (void)close(fd);
    if (opened < 0)
        return no_directory(e, dir, error);
    return described(opened, dir, error);
}

bool os_open_walk_child(const os_walk_dir& parent, const char* name, os_walk_dir* dir, int* error)
{
    *dir = os_walk_dir{};
    dir->path = parent.path;
    if (dir->path.empty() || dir->path.back() != '/')
        dir->path += '/';
    dir->path += name;
    const int fd = openat(static_cast<int>(parent.handle), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        return described(fd, dir, error);
    }
    // Kept now, because the fstatat below may overwrite errno.
    const int e = errno;
    struct stat st {};
    // The kind is taken from the name itself rather than from the errno of the open. A directory
    // that could not be opened, for lack of permission say, falls through and is reported as a
    // failure.
    if (fstatat(static_cast<int>(parent.handle), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        dir->info.kind = S_ISLNK(st.st_mode) ? os_kind::symbolic_link : os_kind::other;
        return true;  // not a directory: nothing to walk
    }
    if (e == ENOENT) {
        dir->info.kind = os_kind::absent;  // gone meanwhile
        return true;
    }
    *error = e;
    return false;
}

bool os_list_walk_dir(const os_walk_dir& dir, std::vector<std::string>* names, int* error, bool directories_only)
{
    names->clear();
    // closedir closes the descriptor that fdopendir was given, so the listing works on a duplicate
    // and dir.handle stays open.
    const int fd = fcntl(static_cast<int>(dir.handle), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    DIR* listing = fdopendir(fd);
    if (listing == nullptr) {
        *error = errno;
        (void)close(fd);
        return false;
    }
    // A duplicate shares its read position with the original; without this a second listing of the
    // same directory would start at the end.
    rewinddir(listing);
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr)
            break;
        // Some file systems do not report a type. Such entries are kept, so even with
        // directories_only the caller may get names that are not directories.
        if (directories_only && entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)
            continue;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->emplace_back(entry->d_name);
    }
    const int e = errno;
    (void)closedir(listing);
    if (e != 0) {
        *error = e;
        return false;
    }
    return true;
}

// An absent name is a success that leaves *info at its default.
bool os_probe_in(const os_walk_dir& dir, const char* name, os_file_info* info, int* error)
{
    *info = os_file_info{};
    struct stat st {};
    if (fstatat(static_cast<int>(dir.handle), name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno == ENOENT)
            return true;
        *error = errno;
        return false;
    }
    os_describe_stat(st, info);
    return true;
}

bool os_reopen_walk_parent(const os_walk_dir& child, os_walk_dir* parent, int* error)
{
    const int fd = openat(static_cast<int>(child.handle), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) < 0 || st.st_dev != parent->info.device || st.st_ino != parent->info.inode) {
        *error = 0;
        (void)close(fd);
        return false;
    }
    os_close_walk_dir(parent);
    parent->handle = static_cast<os_handle>(fd);
    return true;
}

// `to` must not be `from`, as its handle is closed first. The copy gets a descriptor of its own,
// so each of the two is closed separately; if duplicating fails, `to` has the path but no handle.
bool os_copy_walk_dir(const os_walk_dir& from, os_walk_dir* to, int* error)
{
    os_close_walk_dir(to);
    to->path = from.path;
    to->info = from.info;
    to->native = from.native;
    if (from.handle == no_handle)
        return true;
    const int fd = fcntl(static_cast<int>(from.handle), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    to->handle = static_cast<os_handle>(fd);
    return true;
}

void os_close_walk_dir(os_walk_dir* dir)
{
    if (dir->handle != no_handle)
        (void)close(static_cast<int>(dir->handle));
    dir->handle = no_handle;
}

bool os_program_directory(std::string* dir, int* error)
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) {
        *error = errno;
        return false;
    }
    buf[n] = '\0';
    char* slash = std::strrchr(buf, '/');
    if (slash != nullptr)
        *slash = '\0';
    *dir = buf;
    return true;
}

namespace {

// In the child, before its main function: what starting a program by
// exec would give it. Handled signals back to their defaults (SIGINT and
// SIGTERM even where ignored, as the batch passes them on), none blocked,
// input from the null device, output and errors into the pipe, the open
// directory as the working one, and no descriptor of the batch's but
// those. Returns 0, or the error of the step that failed.
int become_child(int out, const os_walk_dir& dir, const char* name)
{
    // Ignored signals stay ignored, as across an exec.
    for (const int sig : terminations) {
        struct sigaction old {};
        if (sig == SIGINT || sig == SIGTERM || (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN))
            (void)signal(sig, SIG_DFL);
    }
    (void)signal(SIGCHLD, SIG_DFL);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
        return errno;
    if (fchdir(static_cast<int>(dir.handle)) != 0)
        return errno;
    // Named as the program it runs, for ps and for a run that names the
    // holder of a lock.
    (void)prctl(PR_SET_NAME, name, 0, 0, 0);
    // Whatever the batch's streams held is the batch's, not the run's.
    (void)__fpurge(stdout);
    (void)__fpurge(stderr);
    std::clearerr(stdout);
    std::clearerr(stderr);
    return 0;
}

}  // namespace

bool os_spawn(const char* program, os_program_main entry, const char* const* argv, const os_walk_dir& dir,
              os_child* child, int* error)
{
    (void)program;  // run in this process's child: nothing to load
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        *error = errno;
        return false;
    }
    // Told the child's setup failed, or closed once it is done; read once
    // the child has ended.
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0) {
        *error = errno;
        (void)close(fds[0]);
        (void)close(fds[1]);
        return false;
    }
    // No signal reaches the child until its handlers are its own.
    sigset_t all;
    sigfillset(&all);
    sigset_t before;
    (void)sigprocmask(SIG_BLOCK, &all, &before);
    const pid_t pid = fork();
    if (pid == 0) {
        (void)close(fds[0]);
        (void)close(report[0]);
        int e = become_child(fds[1], dir, argv[0]);
        if (e == 0) {
            // Every descriptor of the batch's goes, the report's last.
            (void)close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
            (void)close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
            (void)close(report[1]);
            sigset_t none;
            sigemptyset(&none);
            (void)sigprocmask(SIG_SETMASK, &none, nullptr);
            int argc = 0;
            while (argv[argc] != nullptr)
                ++argc;
            const int status = entry(argc, const_cast<char**>(argv));
            (void)std::fflush(stdout);
            (void)std::fflush(stderr);
            _exit(status);
        }
        (void)!write(report[1], &e, sizeof e);
        _exit(127);
    }
    const int forked = errno;
    (void)sigprocmask(SIG_SETMASK, &before, nullptr);
    (void)close(fds[1]);
    (void)close(report[1]);
    if (pid < 0) {
        (void)close(fds[0]);
        (void)close(report[0]);
        *error = forked;
        return false;
    }
    child->process = pid;
    child->output = fds[0];
    child->report = report[0];
    return true;
}

bool os_wait_any(const os_child* children, std::size_t n, std::size_t* which, os_exit* how, bool* interrupted,
                 int* error)
{
    if (interrupted != nullptr)
        *interrupted = false;
    // The terminations and SIGCHLD are blocked while the flag and the
    // children are looked at, and let through only inside sigsuspend: a
    // signal that lands between the look and the wait ends the wait at
    // once, rather than when a child happens to end.
    sigset_t watched;
    sigemptyset(&watched);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigaddset(&watched, sig);
    sigset_t before;
    (void)sigprocmask(SIG_BLOCK, &watched, &before);
    struct restore_mask {
        const sigset_t* mask;
        ~restore_mask() { (void)sigprocmask(SIG_SETMASK, mask, nullptr); }
    } restore{&before};
    sigset_t waiting = before;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
        sigdelset(&waiting, sig);
    for (;;) {
        if (noted != 0 && interrupted != nullptr) {
            *interrupted = true;
            return true;
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        if (pid == 0) {
            (void)sigsuspend(&waiting);  // returns once a handler has run
            continue;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (children[i].process == pid) {
                *which = i;
                *how = os_exit{};
                if (WIFEXITED(status))
                    how->status = WEXITSTATUS(status);
                else if (WIFSIGNALED(status))
                    how->signal = WTERMSIG(status);
                // The child is gone: its report is whole, or it has none.
                const int report = static_cast<int>(children[i].report);
                if (report >= 0) {
                    int e = 0;
                    ssize_t got = 0;
                    do
                        got = read(report, &e, sizeof e);
                    while (got < 0 && errno == EINTR);
                    if (got == static_cast<ssize_t>(sizeof e))
                        how->start_error = e;
                    (void)close(report);
                }
                return true;
            }
        }
    }
}

void os_note_termination()
{
    struct sigaction sa {};
    sa.sa_handler = note_signal;  // no SA_RESTART: a wait ends at once
    for (const int sig : terminations) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            (void)sigaction(sig, &sa, nullptr);
    }
    // A child's end must wake the wait: SIGCHLD is ignored by default,
    // which sigsuspend would sleep through.
    struct sigaction child {};
    child.sa_handler = child_ended;
    child.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    (void)sigaction(SIGCHLD, &child, nullptr);
}

// The variable is inherited even where stderr was redirected since, so it must match descriptor 2:
// "9:31042" counts only if that is device 9, inode 31042.
bool os_stderr_is_journal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    unsigned long long device = 0;
    unsigned long long inode = 0;
    struct stat st {};
    return stream != nullptr && std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && fstat(2, &st) == 0 &&
           static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

int os_noted_signal()
{
    return static_cast<int>(noted);
}

void os_pass_on(const os_child& child, int sig)
{
    // kill takes 0 as the caller's whole process group and -1 as every process it may signal, so
    // neither must get through.
    if (child.process > 0)
        (void)kill(static_cast<pid_t>(child.process), sig);
}

// os_spawn passes environ on, so the value reaches children started after this call.
void os_set_environment(const char* name, const char* value)
{
    (void)setenv(name, value, 1);
}

const bool os_locks_paths = true;
const int os_max_jobs = 64;

os_path_lock os_lock_path(const char* path, os_handle* held, std::string* holder, int* error)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = errno;
        return os_path_lock::failed;
    }
    int rc = 0;
    do
        rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        *error = errno;
        // A lock that only another batch of this user's, or of root's,
        // could hold is busy; one that a mere reader holds is said so.
        const bool stranger = *error == EWOULDBLOCK && flock_held_by_stranger(fd, geteuid(), holder);
        (void)close(fd);
        if (stranger)
            return os_path_lock::held_by_stranger;
        return *error == EWOULDBLOCK ? os_path_lock::busy : os_path_lock::failed;
    }
    *held = static_cast<os_handle>(fd);
    return os_path_lock::held;
}

// The shell's convention: SIGINT, 2, gives 130 and SIGTERM, 15, gives 143.
int os_status_of_signal(int sig)
{
    return 128 + sig;
}

void os_end_by_signal(int sig)
{
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);
    // Reached only if the raise did not end the process, for instance because the signal is
    // blocked; exit handlers are not run.
    std::_Exit(128 + sig);
}
