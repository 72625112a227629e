// SPDX-License-Identifier: MIT
// The calls of calls.h with faults, for the fault-injection programs of
// the tests only: the shipped programs never link this file.
//
// NORVEX_SEAM lists faults, separated by commas, each CALL:N:ACTION[:ARG]
// with CALL a name of calls.h and N the use of that call (from 1), or +N
// its Nth use after the last pause ended, whatever number that use has
// (a run that polls more often before the pause shifts no later fault):
//   fail[:ERROR[:TIMES]]  the call fails with the error code ERROR
//                         (default 31, ERROR_GEN_FAILURE), on TIMES uses
//                         from the Nth on (default 1), without being made
//   exit                  the process ends there, as a kill ends it, with
//                         status 9, before the call is made
//   pause                 the process waits before the call, for as long
//                         as the file NORVEX_SEAM_PAUSE exists (it makes
//                         it), so that a test can act in that moment
//   event:E               the console control event E (5: a logoff) is
//                         delivered before the call, as Windows delivers
//                         it: to the handlers on a thread of their own,
//                         the last one set first, and where none handles
//                         it, the process ends as the default handler
//                         ends it
// NORVEX_SEAM_TRACE names a file to which every use is appended as a line
// "CALL N". NORVEX_SEAM_HANDLED names a file that is made when a console
// control handler of the program is called, by the seam's event or by the
// system's, before the handler runs: a test that sends Ctrl-C waits for it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

enum class action { fail, exit, pause, event };

struct fault {
    call which = call::count;
    long nth = 0;
    action what = action::fail;
    DWORD error = ERROR_GEN_FAILURE;
    long times = 1;
    bool after_pause = false;  // nth counts from the end of the last pause
};

constexpr int max_faults = 8;
fault faults[max_faults];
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

bool parse_fault(char *text, fault *f)
{
    char *parts[5] = {};
    int n = 0;
    for (char *p = std::strtok(text, ":"); p != nullptr && n < 5; p = std::strtok(nullptr, ":"))
        parts[n++] = p;
    if (n < 3)
        return false;
    for (int i = 0; i < static_cast<int>(call::count); ++i)
        if (std::strcmp(parts[0], call_names[i]) == 0)
            f->which = static_cast<call>(i);
    f->after_pause = parts[1][0] == '+';
    f->nth = std::atol(parts[1] + (f->after_pause ? 1 : 0));
    if (std::strcmp(parts[2], "exit") == 0) {
        f->what = action::exit;
    } else if (std::strcmp(parts[2], "pause") == 0) {
        f->what = action::pause;
    } else if (std::strcmp(parts[2], "event") == 0 && n > 3) {
        f->what = action::event;
        f->error = static_cast<DWORD>(std::atol(parts[3]));  // the event
    } else if (std::strcmp(parts[2], "fail") == 0) {
        f->what = action::fail;
        if (n > 3)
            f->error = static_cast<DWORD>(std::atol(parts[3]));
        if (n > 4)
            f->times = std::atol(parts[4]);
    } else {
        return false;
    }
    return f->which != call::count && f->nth > 0;
}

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
        char *rest = text;
        while (rest != nullptr && fault_count < max_faults) {
            char *comma = std::strchr(rest, ',');
            if (comma != nullptr)
                *comma = '\0';
            if (*rest == '\0') {
                rest = comma != nullptr ? comma + 1 : nullptr;
                continue;
            }
            if (!parse_fault(rest, &faults[fault_count])) {
                std::fprintf(stderr, "NORVEX_SEAM: cannot read %s\n", rest);
                std::exit(125);
            }
            ++fault_count;
            rest = comma != nullptr ? comma + 1 : nullptr;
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

// Counts a use of the call and says whether it is to fail, with which
// error; ends or pauses the process where a fault says so.
bool faulted(call which, DWORD *error)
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
    for (int i = 0; i < fault_count; ++i) {
        const fault &f = faults[i];
        if (f.after_pause && !paused_once)
            continue;
        const long nth = f.after_pause ? n - uses_at_pause[static_cast<int>(which)] : n;
        if (f.which != which || nth < f.nth || nth >= f.nth + f.times)
            continue;
        switch (f.what) {
        case action::exit:
            ::TerminateProcess(::GetCurrentProcess(), 9);
            break;
        case action::pause:
            wait_while_paused();
            EnterCriticalSection(&counting);
            for (int c = 0; c < static_cast<int>(call::count); ++c)
                uses_at_pause[c] = uses[c];
            paused_once = true;
            LeaveCriticalSection(&counting);
            break;
        case action::event:
            deliver_event(f.error);
            break;
        case action::fail:
            *error = f.error;
            return true;
        }
    }
    ::SetLastError(saved);
    return false;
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

// Each call is made, or failed as the faults say.
#define NORVEX_WIN_CALL(result, name, parameters, arguments, failed, how) \
    result win::name parameters                                          \
    {                                                                    \
        DWORD error = 0;                                                 \
        if (faulted(call::name, &error))                                 \
            return how<result>(error, failed);                           \
        observe arguments;                                               \
        return passed(::name) arguments;                                 \
    }
#include "platform/win/calls_list.h"
#undef NORVEX_WIN_CALL
