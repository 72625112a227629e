// SPDX-License-Identifier: MIT
// The POSIX layer: the clocks, and waiting.
#include "platform/os.h"

#include <cerrno>
#include <ctime>

std::int64_t os_monotonic_ms()
{
    timespec ts{};
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void os_sleep(int ms)
{
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}

os_clock_result os_now(std::int64_t* seconds, int* error)
{
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) < 0) {
        *error = errno;
        // A 32-bit time_t cannot hold a clock past 2038.
        return errno == EOVERFLOW ? os_clock_result::past_limit : os_clock_result::unreadable;
    }
    *seconds = static_cast<std::int64_t>(ts.tv_sec);
    return os_clock_result::ok;
}
