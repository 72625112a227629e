// SPDX-License-Identifier: MIT
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

const char os_program_suffix[] = "";
const char os_path_separator = '/';

namespace {

volatile std::sig_atomic_t noted = 0;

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
    names->clear();
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        *error = errno;
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names->emplace_back(entry->d_name);
    }
    const int e = errno;
    (void)closedir(dir);
    if (e != 0) {
        *error = e;
        return false;
    }
    return true;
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

bool os_spawn(const char* program, const char* const* argv, const char* dir, os_child* child, int* error)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) < 0) {
        *error = errno;
        return false;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        *error = errno;
        (void)close(fds[0]);
        (void)close(fds[1]);
        return false;
    }
    if (pid == 0) {
        // The child: only async-signal-safe calls until the exec.
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        (void)sigaction(SIGINT, &dfl, nullptr);
        (void)sigaction(SIGTERM, &dfl, nullptr);
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, 0) < 0 || dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0 || chdir(dir) < 0)
            _exit(127);
        execv(program, const_cast<char* const*>(argv));
        _exit(127);
    }
    (void)close(fds[1]);
    child->process = pid;
    child->output = fds[0];
    return true;
}

bool os_wait_any(const os_child* children, std::size_t n, std::size_t* which, os_exit* how, bool* interrupted,
                 int* error)
{
    if (interrupted != nullptr)
        *interrupted = false;
    for (;;) {
        if (noted != 0 && interrupted != nullptr) {
            *interrupted = true;
            return true;
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (children[i].process == pid) {
                *which = i;
                *how = os_exit{};
                if (WIFEXITED(status))
                    how->status = WEXITSTATUS(status);
                else if (WIFSIGNALED(status))
                    how->signal = WTERMSIG(status);
                return true;
            }
        }
    }
}

void os_note_termination()
{
    struct sigaction sa {};
    sa.sa_handler = note_signal;  // no SA_RESTART: a wait ends at once
    for (const int sig : {SIGINT, SIGTERM}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            (void)sigaction(sig, &sa, nullptr);
    }
}

int os_noted_signal()
{
    return static_cast<int>(noted);
}

void os_pass_on(const os_child& child, int sig)
{
    if (child.process > 0)
        (void)kill(static_cast<pid_t>(child.process), sig);
}

void os_end_by_signal(int sig)
{
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);
    std::_Exit(128 + sig);
}
