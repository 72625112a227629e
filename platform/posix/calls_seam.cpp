// SPDX-License-Identifier: MIT
// The calls of calls_list.h with faults, for the tests' seam build only:
// the shipped programs never link this file. It reads the same settings
// as the Windows seam.
//
// NORVEX_SEAM lists faults, separated by commas, each CALL:N:ACTION[:ARG...]
// with CALL a name of calls_list.h (or open64, fcntl64, setlease) and N the
// use of that call (from 1):
//   fail[:ERROR[:TIMES]]  the call fails with errno ERROR (default EIO), on
//                         TIMES uses from the Nth on (default 1), unmade
//   short:BYTES[:TIMES]   a read or a write moves at most BYTES bytes
//   delay:MS[:TIMES]      the call is made MS milliseconds late
//   exit                  the process ends there by SIGKILL, before the call
//   pause                 the process waits before the call for as long as
//                         the file NORVEX_SEAM_PAUSE exists (it makes it)
// NORVEX_SEAM_TRACE names a file to which every use is appended as a line
// "CALL N". A fault that cannot be read ends the process with status 125.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

extern "C" {
#define NORVEX_POSIX_CALL(result, name, parameters, arguments) result __real_##name parameters;
#include "platform/posix/calls_list.h"
#undef NORVEX_POSIX_CALL
int __real_open64(const char* name, int flags, ...);
int __real_fcntl64(int fd, int cmd, ...);
}

namespace {

enum class call {
#define NORVEX_POSIX_CALL(result, name, parameters, arguments) name,
#include "platform/posix/calls_list.h"
#undef NORVEX_POSIX_CALL
    open64,
    fcntl64,
    setlease,
    count,
};

constexpr const char* const call_names[] = {
#define NORVEX_POSIX_CALL(result, name, parameters, arguments) #name,
#include "platform/posix/calls_list.h"
#undef NORVEX_POSIX_CALL
    "open64",
    "fcntl64",
    "setlease",
};

enum class action { fail, shorten, delay, exit, pause };

struct fault {
    call which = call::count;
    long nth = 0;
    action what = action::fail;
    long arg = EIO;
    long times = 1;
};

constexpr int max_faults = 8;
fault faults[max_faults];
int fault_count = 0;
long uses[static_cast<int>(call::count)];
std::FILE* trace = nullptr;
const char* pause_file = nullptr;
bool ready = false;

bool parse_fault(char* text, fault* f)
{
    char* parts[5] = {};
    int n = 0;
    char* save = nullptr;
    for (char* p = strtok_r(text, ":", &save); p != nullptr && n < 5; p = strtok_r(nullptr, ":", &save))
        parts[n++] = p;
    if (n < 3)
        return false;
    for (int i = 0; i < static_cast<int>(call::count); ++i)
        if (std::strcmp(parts[0], call_names[i]) == 0)
            f->which = static_cast<call>(i);
    f->nth = std::atol(parts[1]);
    const char* what = parts[2];
    if (std::strcmp(what, "fail") == 0)
        f->what = action::fail;
    else if (std::strcmp(what, "short") == 0 && n > 3)
        f->what = action::shorten;
    else if (std::strcmp(what, "delay") == 0 && n > 3)
        f->what = action::delay;
    else if (std::strcmp(what, "exit") == 0)
        f->what = action::exit;
    else if (std::strcmp(what, "pause") == 0)
        f->what = action::pause;
    else
        return false;
    if (n > 3)
        f->arg = std::atol(parts[3]);
    if (n > 4)
        f->times = std::atol(parts[4]);
    return f->which != call::count && f->nth > 0 && f->times > 0;
}

void read_faults()
{
    ready = true;
    if (const char* path = std::getenv("NORVEX_SEAM_TRACE"))
        trace = std::fopen(path, "ae");
    pause_file = std::getenv("NORVEX_SEAM_PAUSE");
    const char* given = std::getenv("NORVEX_SEAM");
    if (given == nullptr)
        return;
    static char text[512];
    std::snprintf(text, sizeof text, "%s", given);
    char* save = nullptr;
    for (char* one = strtok_r(text, ",", &save); one != nullptr; one = strtok_r(nullptr, ",", &save)) {
        if (fault_count == max_faults || !parse_fault(one, &faults[fault_count])) {
            std::fprintf(stderr, "NORVEX_SEAM: cannot read %s\n", one);
            _exit(125);
        }
        ++fault_count;
    }
}

// What happens to this use of `c`: 0 bytes of limit where none.
struct verdict {
    int error = 0;
    std::size_t limit = 0;
};

verdict decide(call c)
{
    const int saved = errno;
    if (!ready)
        read_faults();
    const long use = ++uses[static_cast<int>(c)];
    if (trace != nullptr) {
        std::fprintf(trace, "%s %ld\n", call_names[static_cast<int>(c)], use);
        std::fflush(trace);
    }
    verdict v;
    for (int i = 0; i < fault_count; ++i) {
        const fault& f = faults[i];
        if (f.which != c || use < f.nth || use >= f.nth + f.times)
            continue;
        switch (f.what) {
        case action::fail:
            v.error = static_cast<int>(f.arg);
            break;
        case action::shorten:
            v.limit = static_cast<std::size_t>(f.arg);
            break;
        case action::delay: {
            const timespec wait{f.arg / 1000, (f.arg % 1000) * 1000000L};
            (void)nanosleep(&wait, nullptr);
            break;
        }
        case action::exit:
            (void)std::raise(SIGKILL);
            break;
        case action::pause:
            if (pause_file != nullptr) {
                if (std::FILE* made = std::fopen(pause_file, "we"))
                    std::fclose(made);
                const timespec step{0, 2000000L};
                while (access(pause_file, F_OK) == 0)
                    (void)nanosleep(&step, nullptr);
            }
            break;
        }
    }
    errno = saved;
    return v;
}

}  // namespace

#define NORVEX_UNPAREN(...) __VA_ARGS__

extern "C" {

#define NORVEX_POSIX_CALL(result, name, parameters, arguments)  \
    result __wrap_##name parameters;                            \
    result __wrap_##name parameters                             \
    {                                                           \
        const verdict v = decide(call::name);                   \
        if (v.error != 0) {                                     \
            errno = v.error;                                    \
            return static_cast<result>(-1);                     \
        }                                                       \
        return shortened(__real_##name, v.limit, NORVEX_UNPAREN arguments); \
    }

}  // extern "C"

namespace {

// A read or a write moves at most `limit` bytes where one is given; any
// other call is made as it was asked.
template <typename F, typename... A>
auto shortened(F real, std::size_t limit, A... args)
{
    (void)limit;
    return real(args...);
}

template <typename R>
R shortened(R (*real)(int, void*, size_t), std::size_t limit, int fd, void* buf, size_t n)
{
    return real(fd, buf, limit != 0 && n > limit ? limit : n);
}

template <typename R>
R shortened(R (*real)(int, const void*, size_t), std::size_t limit, int fd, const void* buf, size_t n)
{
    return real(fd, buf, limit != 0 && n > limit ? limit : n);
}

}  // namespace

extern "C" {

#include "platform/posix/calls_list.h"
#undef NORVEX_POSIX_CALL

int __wrap_open64(const char* name, int flags, ...);
int __wrap_open64(const char* name, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned int));
        va_end(args);
    }
    const verdict v = decide(call::open64);
    if (v.error != 0) {
        errno = v.error;
        return -1;
    }
    return __real_open64(name, flags, mode);
}

int __wrap_fcntl64(int fd, int cmd, ...);
int __wrap_fcntl64(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    const long arg = va_arg(args, long);
    va_end(args);
    const verdict v = decide(cmd == F_SETLEASE ? call::setlease : call::fcntl64);
    if (v.error != 0) {
        errno = v.error;
        return -1;
    }
    return __real_fcntl64(fd, cmd, arg);
}

}  // extern "C"
