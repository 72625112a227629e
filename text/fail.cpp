// SPDX-License-Identifier: MIT
#include "text/fail.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/os.h"
#include "text/show.h"

namespace {

// Used until set_program_name is called. Both variables hold only a pointer, so the strings given
// to the setters must outlive the last message.
const char* program_name = "norvex";
const char* priority = "";

// A message in UTF-8 (the system's reasons and names included), shown in
// a console's code page where standard error is one.
__attribute__((format(printf, 1, 0))) void print_formatted(const char* format, std::va_list args)
{
    std::va_list again;
    // The first vsnprintf uses up args, so the copy for the second pass has to be made before it.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    // One more byte for the terminator. When the length is 0 or negative, a single byte remains
    // and the message comes out empty.
    std::string text(n > 0 ? static_cast<std::size_t>(n) + 1 : 1, '\0');
    (void)std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    std::fputs(os_console_text(stderr, text.c_str()).c_str(), stderr);
}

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
    // No line break is added, so the format must bring its own.
    print_formatted(format, args);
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
    print_formatted(format, args);
    va_end(args);
    std::exit(status);
}

void usage_error(int status, const char* what, const char* arg)
{
    // Without an argument both the colon and the name are empty strings. fail puts the priority
    // before the first line only, so the second line carries it again: with "<3>" both lines start
    // with it.
    fail(status, "%s%s%s\n%sTry '%s --help'.\n", what, arg != nullptr ? ": " : "", arg != nullptr ? arg : "",
         priority, program_name);
}
