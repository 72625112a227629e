// SPDX-License-Identifier: MIT
// The Windows layer: the clocks and sleeping.
#include "platform/win/layer.h"



std::int64_t os_monotonic_ms()
{
    return static_cast<std::int64_t>(GetTickCount64());
}

void os_sleep(int ms)
{
    Sleep(static_cast<DWORD>(ms));
}

std::int64_t seconds_since_1970(std::int64_t filetime_ticks)
{
    // 100-nanosecond intervals since 1601-01-01 UTC; a time before 1970
    // rounds towards it, and is refused as any time before 1970 is.
    constexpr std::int64_t ticks_1601_to_1970 = 116444736000000000LL;
    return (filetime_ticks - ticks_1601_to_1970) / 10000000LL;
}

os_clock_result os_now(std::int64_t* seconds, int*)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    *seconds = seconds_since_1970(to_64(ft.dwHighDateTime, ft.dwLowDateTime));
    return os_clock_result::ok;
}
