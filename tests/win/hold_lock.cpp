// SPDX-License-Identifier: MIT
// Holds the lock that keeps two runs out of the current directory, as a
// run of norvex holds it, until its standard input ends: the tests of the
// Windows build start a run beside it.
#include <cstdio>

#include "platform/os.h"

int main()
{
    os_directory dir;
    int error = 0;
    if (os_lock_directory(&dir, &error) != os_lock_result::held) {
        std::puts("not locked");
        return 1;
    }
    std::puts("locked");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    os_close_directory(&dir);
    return 0;
}
