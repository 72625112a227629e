// SPDX-License-Identifier: MIT
// The calls of calls_list.h with faults, for the tests' seam build only:
// the shipped programs never link this file. It reads the same settings
// as the Windows seam.
//
// The faults are read as platform/seam_faults.h says, for the calls of
// calls_list.h and open64, fcntl64 and setlease (an fcntl64 that sets a
// lease); a failure's error is an errno, EIO where none is given, and an
// exit is a SIGKILL.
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

#include "platform/seam_faults.h"

extern "C" {
// The linker's --wrap option resolves __real_NAME to the C library's own function, so these names
// are declared here and defined nowhere in the program.
#define NORVEX_POSIX_CALL(result, name, parameters, arguments) result __real_##name parameters;
#include "platform/posix/calls_list.h"
#undef NORVEX_POSIX_CALL
int __real_open64(const char* name, int flags, ...);
int __real_fcntl64(int fd, int cmd, ...);
}

namespace {

// The values index call_names, uses and uses_at_pause. Enum and names expand the same list and
// then add the same three entries by hand, so a call added by hand goes in both at the same place,
// before `count`.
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

seam_fault faults[seam_max_faults];
int fault_count = 0;
long uses[static_cast<int>(call::count)];
long uses_at_pause[static_cast<int>(call::count)];
bool paused_once = false;
std::FILE* trace = nullptr;
const char* pause_file = nullptr;
bool ready = false;

// Run once, by the first wrapped call, through decide. Without NORVEX_SEAM, fault_count stays 0
// and calls are only counted and traced.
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
    const char* bad = nullptr;
    fault_count = read_seam_faults(text, call_names, static_cast<int>(call::count), EIO, faults, &bad);
    // Settings that do not parse end the process, so that a mistyped fault cannot pass for a run
    // without one.
    if (fault_count < 0) {
        std::fprintf(stderr, "NORVEX_SEAM: cannot read %s\n", bad);
        _exit(125);
    }
}

// Creates the pause file, then polls every 2 ms until somebody else removes it. If it cannot be
// created, access fails at once and the wait ends.
void wait_while_paused()
{
    if (pause_file == nullptr)
        return;
    if (std::FILE* made = std::fopen(pause_file, "we"))
        std::fclose(made);
    const timespec step{0, 2000000L};
    while (access(pause_file, F_OK) == 0)
        (void)nanosleep(&step, nullptr);
    // The use that paused is already in these counts, since decide adds to uses before it looks at
    // the faults.
    for (int c = 0; c < static_cast<int>(call::count); ++c)
        uses_at_pause[c] = uses[c];
    paused_once = true;
}

// What happens to this use of `c`: 0 bytes of limit where none.
struct verdict {
    int error = 0;
    std::size_t limit = 0;
};

// Counts and traces this use, then goes through the faults in order. Several may apply to one use:
// a delay or pause does not stop the search, and of two failures the later one's error stands.
verdict decide(call c)
{
    const int saved = errno;
    if (!ready)
        read_faults();
    const long use = ++uses[static_cast<int>(c)];
    if (trace != nullptr) {
        // Flushed before any fault acts, so that the trace still shows the use at which a SIGKILL
        // ends the process.
        std::fprintf(trace, "%s %ld\n", call_names[static_cast<int>(c)], use);
        std::fflush(trace);
    }
    verdict v;
    for (int i = 0; i < fault_count; ++i) {
        const seam_fault& f = faults[i];
        if (!seam_fault_applies(f, static_cast<int>(c), use, uses_at_pause[static_cast<int>(c)], paused_once))
            continue;
        switch (f.what) {
        case seam_action::fail:
            v.error = static_cast<int>(f.arg);
            break;
        case seam_action::shorten:
            v.limit = static_cast<std::size_t>(f.arg);
            break;
        case seam_action::delay: {
            // The argument is in milliseconds: 1500 gives 1 s and 500000000 ns.
            const timespec wait{f.arg / 1000, (f.arg % 1000) * 1000000L};
            (void)nanosleep(&wait, nullptr);
            break;
        }
        case seam_action::exit:
            (void)std::raise(SIGKILL);
            break;
        case seam_action::pause:
            wait_while_paused();
            break;
        case seam_action::event:
            break;  // Windows' alone
        }
    }
    // Reading the settings, tracing and waiting may all change errno; the caller must see only
    // what the call itself, or its fault, leaves there.
    errno = saved;
    return v;
}

}  // namespace

#define NORVEX_UNPAREN(...) __VA_ARGS__

extern "C" {

// Expanded only at the last include of the list, after the `shortened` templates it needs; those
// stand between the two extern "C" blocks because a template cannot have C linkage. A failed call
// never reaches the C library.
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

// Chosen over the general template for read, by its exact parameter types; the overload below does
// the same for write.
template <typename R>
R shortened(R (*real)(int, void*, size_t), std::size_t limit, int fd, void* buf, size_t n)
{
    // With a limit of 4, a request for 10 bytes asks for 4 and one for 3 stays 3. The count
    // returned is the true one, so a loop such as os_read_full goes on from the right place.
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
    // The mode may be fetched only where the flags call for one, as callers such as os_may_remove
    // pass none. O_TMPFILE shares a bit with O_DIRECTORY, hence the comparison with the whole
    // value: a plain test would take the open of a directory for one with a mode.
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
    // Lease calls have a count of their own, so other fcntl64 calls do not shift it. Taking,
    // retrying as the owner and releasing each count as one use.
    const verdict v = decide(cmd == F_SETLEASE ? call::setlease : call::fcntl64);
    if (v.error != 0) {
        errno = v.error;
        return -1;
    }
    return __real_fcntl64(fd, cmd, arg);
}

}  // extern "C"
