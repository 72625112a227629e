// SPDX-License-Identifier: MIT
// The whole of the C++ runtime that norvex, norvex2 and norvex-info call:
// the allocation operators and the failures that the library's containers
// raise where they would throw. Linked into those programs, these leave
// them needing nothing but the C library at run time, so that a start
// loads and relocates no libstdc++: a run over a small file, one per
// directory of a batch, starts about as fast as a C program.
//
// The programs throw nothing and catch nothing; a container asked for more
// than it can hold, or an allocation the system refuses, is a fault that
// no result of the run describes, and ends the program as an uncaught
// exception would: a line on standard error and an abort.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
// Declares the calls below, as the containers' headers see them.
#include <bits/functexcept.h>

#include <unistd.h>

namespace {

[[noreturn]] void give_up(const char* what, const char* detail)
{
    // Written straight to the descriptor: the stream may be what failed.
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%s: %s%s%s\n", program_invocation_short_name, what,
                                detail != nullptr ? ": " : "", detail != nullptr ? detail : "");
    if (n > 0)
        (void)!write(STDERR_FILENO, line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n)
                                                                                  : sizeof line - 1);
    std::abort();
}

void* allocate(std::size_t n)
{
    void* p = std::malloc(n != 0 ? n : 1);
    if (p == nullptr)
        give_up("out of memory", nullptr);
    return p;
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n != 0 ? n : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

// What the library's headers call, built without exceptions, where a
// container or a string would throw.
namespace std {
void __throw_bad_alloc() { give_up("out of memory", nullptr); }
void __throw_bad_array_new_length() { give_up("out of memory", "array too long"); }
void __throw_length_error(const char* what) { give_up("internal error", what); }
void __throw_logic_error(const char* what) { give_up("internal error", what); }
void __throw_out_of_range(const char* what) { give_up("internal error", what); }
void __throw_invalid_argument(const char* what) { give_up("internal error", what); }
void __throw_out_of_range_fmt(const char* format, ...)
{
    // The format's conversions are a position and a size; the text
    // before them says which call it was.
    give_up("internal error", format);
}
}  // namespace std
