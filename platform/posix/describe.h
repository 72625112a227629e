// SPDX-License-Identifier: MIT
// What the POSIX files of the platform layer share: a file's facts as
// os_file_info holds them, from what stat(2) says.
#pragma once

#include <sys/stat.h>

#include "platform/os.h"

void os_describe_stat(const struct stat& st, os_file_info* info);
