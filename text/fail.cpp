// SPDX-License-Identifier: MIT
#include "text/fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "text/show.h"

namespace {

const char* program_name = "norvex";
const char* priority = "";

}  // namespace

void set_program_name(const char* name)
{
    program_name = name;
}

void set_message_priority(const char* prefix)
{
    priority = prefix;
}

const char* message_priority()
{
    return priority;
}

void fail(int status, const char* format, ...)
{
    std::fprintf(stderr, "%s%s: ", priority, program_name);
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::exit(status);
}

void fail_on(int status, const char* file, const char* format, ...)
{
    std::fprintf(stderr, "%s%s: ", priority, program_name);
    print_name(stderr, file);
    std::fputs(": ", stderr);
    std::va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::exit(status);
}

void usage_error(int status, const char* what, const char* arg)
{
    fail(status, "%s%s%s\n%sTry '%s --help'.\n", what, arg != nullptr ? ": " : "", arg != nullptr ? arg : "",
         priority, program_name);
}
