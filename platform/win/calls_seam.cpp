// SPDX-License-Identifier: MIT
// The calls of calls.h with faults, for the fault-injection programs of
// the tests only: the shipped programs never link this file.
//
// The faults are read as platform/seam_faults.h says, for the calls of
// calls_list.h: a failure's error is a Windows error code, 31
// (ERROR_GEN_FAILURE) where none is given, and never retried as a sharing
// violation is; an exit ends the process with status 9; a short ReadFile
// or WriteFile moves at most the bytes given; an event E (5: a logoff) is
// delivered before the call as Windows delivers it: to the handlers on a
// thread of their own, the last one set first, and where none handles it,
// the process ends as the default handler ends it.
// NORVEX_SEAM_TRACE names a file to which every use is appended as a line
// "CALL N". NORVEX_SEAM_HANDLED names a file that is made when a console
// control handler of the program is called, by the seam's event or by the
// system's, before the handler runs: a test that sends Ctrl-C waits for it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/seam_faults.h"
#include "platform/win/calls.h"

namespace {

enum class call {
#define NORVEX_WIN_CALL(result, name, parameters, arguments, failed, how) name,
#include "platform/win/calls_list.h"
#undef NORVEX_WIN_CALL
    count,
};

constexpr const char *const call_names[] = {
#define NORVEX_WIN_CALL(result, name, parameters, arguments, failed, how) #name,
#include "platform/win/calls_list.h"
#undef NORVEX_WIN_CALL
};

seam_fault faults[seam_max_faults];
int fault_count = 0;
long uses[static_cast<int>(call::count)];
// The uses of each call when the last pause ended; none before one has.
long uses_at_pause[static_cast<int>(call::count)];
bool paused_once = false;
std::FILE *trace = nullptr;
const char *pause_file = nullptr;
const char *handled_file = nullptr;
INIT_ONCE read_once = INIT_ONCE_STATIC_INIT;
CRITICAL_SECTION counting;

BOOL CALLBACK read_faults(PINIT_ONCE, PVOID, PVOID *)
{
    InitializeCriticalSection(&counting);
    if (const char *path = std::getenv("NORVEX_SEAM_TRACE"))
        trace = std::fopen(path, "a");
    pause_file = std::getenv("NORVEX_SEAM_PAUSE");
    handled_file = std::getenv("NORVEX_SEAM_HANDLED");
    static char text[512];
    if (const char *given = std::getenv("NORVEX_SEAM")) {
        std::snprintf(text, sizeof text, "%s", given);
        const char *bad = nullptr;
        fault_count = read_seam_faults(text, call_names, static_cast<int>(call::count), ERROR_GEN_FAILURE, faults, &bad);
        if (fault_count < 0) {
            std::fprintf(stderr, "NORVEX_SEAM: cannot read %s\n", bad);
            std::exit(125);
        }
    }
    return TRUE;
}

// The console control handlers the program set, in the order set.
constexpr int max_handlers = 4;
PHANDLER_ROUTINE handlers[max_handlers];
int handler_count = 0;

// What the calls' arguments tell the seam: the handlers set.
template <typename... A>
void observe(A...)
{
}

void observe(PHANDLER_ROUTINE handler, BOOL add)
{
    if (add && handler != nullptr && handler_count < max_handlers)
        handlers[handler_count++] = handler;
}

// The handler that the system calls in place of the program's Ith: it
// says that a handler was called, then calls it.
template <int I>
BOOL WINAPI handler_seen(DWORD event)
{
    if (handled_file != nullptr) {
        if (std::FILE *f = std::fopen(handled_file, "w")) {
            std::fprintf(f, "%lu\n", static_cast<unsigned long>(event));
            std::fclose(f);
        }
    }
    return handlers[I](event);
}

constexpr PHANDLER_ROUTINE seen_handlers[max_handlers] = {handler_seen<0>, handler_seen<1>, handler_seen<2>,
                                                          handler_seen<3>};

// The call as it is passed on: SetConsoleCtrlHandler sets the handler
// that is seen in place of the program's own; the others are made as
// they are.
template <typename F>
F passed(F f)
{
    return f;
}

BOOL WINAPI set_seen_handler(PHANDLER_ROUTINE handler, BOOL add)
{
    for (int i = 0; i < handler_count; ++i)
        if (handlers[i] == handler)
            return ::SetConsoleCtrlHandler(seen_handlers[i], add);
    return ::SetConsoleCtrlHandler(handler, add);
}

decltype(&::SetConsoleCtrlHandler) passed(decltype(&::SetConsoleCtrlHandler))
{
    return set_seen_handler;
}

DWORD WINAPI deliver(LPVOID event)
{
    const DWORD e = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(event));
    for (int i = handler_count - 1; i >= 0; --i)
        if (seen_handlers[i](e))
            return 0;
    ::ExitProcess(STATUS_CONTROL_C_EXIT);
}

void deliver_event(DWORD event)
{
    const HANDLE t = ::CreateThread(nullptr, 0, deliver, reinterpret_cast<LPVOID>(static_cast<ULONG_PTR>(event)), 0,
                                    nullptr);
    // Windows runs the handler beside the program; the program goes on
    // once it is done, or after a while where the handler waits for it.
    if (t != nullptr) {
        (void)::WaitForSingleObject(t, 5000);
        (void)::CloseHandle(t);
    }
}

void wait_while_paused()
{
    if (pause_file == nullptr)
        return;
    if (std::FILE *f = std::fopen(pause_file, "w")) {
        std::fputs("paused\n", f);
        std::fclose(f);
    }
    while (::GetFileAttributesA(pause_file) != INVALID_FILE_ATTRIBUTES)
        ::Sleep(5);
}

// What happens to this use of a call: it fails with `error` where that is
// not 0; a read or a write moves at most `limit` bytes where that is not 0.
struct verdict {
    DWORD error = 0;
    DWORD limit = 0;
};

// Counts a use of the call and says what happens to it; ends or pauses
// the process where a fault says so.
verdict decide(call which)
{
    const DWORD saved = ::GetLastError();
    (void)InitOnceExecuteOnce(&read_once, read_faults, nullptr, nullptr);
    EnterCriticalSection(&counting);
    const long n = ++uses[static_cast<int>(which)];
    if (trace != nullptr) {
        std::fprintf(trace, "%s %ld\n", call_names[static_cast<int>(which)], n);
        std::fflush(trace);
    }
    LeaveCriticalSection(&counting);
    verdict v;
    for (int i = 0; i < fault_count; ++i) {
        const seam_fault &f = faults[i];
        if (!seam_fault_applies(f, static_cast<int>(which), n, uses_at_pause[static_cast<int>(which)], paused_once))
            continue;
        switch (f.what) {
        case seam_action::exit:
            ::TerminateProcess(::GetCurrentProcess(), 9);
            break;
        case seam_action::pause:
            wait_while_paused();
            EnterCriticalSection(&counting);
            for (int c = 0; c < static_cast<int>(call::count); ++c)
                uses_at_pause[c] = uses[c];
            paused_once = true;
            LeaveCriticalSection(&counting);
            break;
        case seam_action::event:
            deliver_event(static_cast<DWORD>(f.arg));
            break;
        case seam_action::delay:
            ::Sleep(static_cast<DWORD>(f.arg));
            break;
        case seam_action::shorten:
            v.limit = static_cast<DWORD>(f.arg);
            break;
        case seam_action::fail:
            v.error = static_cast<DWORD>(f.arg);
            return v;
        }
    }
    ::SetLastError(saved);
    return v;
}

// A ReadFile or a WriteFile moves at most `limit` bytes where one is
// given; any other call is made as it was asked.
template <typename F, typename... A>
auto shortened(F real, DWORD limit, A... args)
{
    (void)limit;
    return real(args...);
}

BOOL shortened(decltype(&::ReadFile) real, DWORD limit, HANDLE file, LPVOID buf, DWORD n, LPDWORD done,
               LPOVERLAPPED overlapped)
{
    return real(file, buf, limit != 0 && n > limit ? limit : n, done, overlapped);
}

BOOL shortened(decltype(&::WriteFile) real, DWORD limit, HANDLE file, LPCVOID buf, DWORD n, LPDWORD done,
               LPOVERLAPPED overlapped)
{
    return real(file, buf, limit != 0 && n > limit ? limit : n, done, overlapped);
}

// What a failed call returns: `failed`, with the error left for
// GetLastError; or, for the calls that return their error, the error.
template <typename R>
R sets_last_error(DWORD error, R failed)
{
    ::SetLastError(error);
    return failed;
}

template <typename R>
R returns_error(DWORD error, R)
{
    return static_cast<R>(error);
}

}  // namespace

#define NORVEX_UNPAREN(...) __VA_ARGS__

// Each call is made, or failed or cut short as the faults say.
#define NORVEX_WIN_CALL(result, name, parameters, arguments, failed, how) \
    result win::name parameters                                          \
    {                                                                    \
        const verdict v = decide(call::name);                            \
        if (v.error != 0)                                                \
            return how<result>(v.error, failed);                         \
        observe arguments;                                               \
        return shortened(passed(::name), v.limit, NORVEX_UNPAREN arguments); \
    }
#include "platform/win/calls_list.h"
#undef NORVEX_WIN_CALL
