// SPDX-License-Identifier: MIT
/* Freezes CLOCK_REALTIME for a 32-bit wine process, as libfaketime does
 * for others: 32-bit wine reads the clock through __clock_gettime64, which
 * Debian's i386 libfaketime does not reach. Preloaded by the tests of the
 * 32-bit Windows build only. With FAKETIME set to a count of seconds, the
 * real-time clocks read that count; every other clock is left alone, as
 * wine waits on the monotonic one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

struct timespec64 {
    int64_t tv_sec;
    int32_t tv_nsec;
    int32_t padding;
};

typedef int (*clock_fn)(clockid_t, struct timespec64*);

int __clock_gettime64(clockid_t clock, struct timespec64* ts)
{
    static clock_fn real;
    if (real == NULL)
        real = (clock_fn)dlsym(RTLD_NEXT, "__clock_gettime64");
    const int rc = real(clock, ts);
    const char* frozen = getenv("FAKETIME");
    if (rc == 0 && frozen != NULL && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
        ts->tv_sec = strtoll(frozen, NULL, 10);
        ts->tv_nsec = 0;
    }
    return rc;
}
