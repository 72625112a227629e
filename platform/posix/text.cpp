// SPDX-License-Identifier: MIT
// The POSIX layer: the texts of errors, the command line and the console,
// all bytes as they come.
#include "platform/os.h"

#include <cstdio>
#include <cstring>
#include <string>

const char* os_error_text(int error)
{
    return std::strerror(error);
}

char** os_arguments(int*, char** argv)
{
    return argv;
}

std::string os_console_text(std::FILE*, const char* text)
{
    return text;
}

const char* const os_help_switch = nullptr;
const bool os_names_are_bytes = true;


