// SPDX-License-Identifier: MIT
// The calls of calls.h with faults, for the fault-injection programs of
// the tests only: the shipped programs never link this file.
//
// NORVEX_SEAM lists faults, separated by commas, each CALL:N:ACTION[:ARG]
// with CALL a name of calls.h and N the use of that call (from 1):
//   fail[:ERROR[:TIMES]]  the call fails with the error code ERROR
//                         (default 31, ERROR_GEN_FAILURE), on TIMES uses
//                         from the Nth on (default 1), without being made
//   exit                  the process ends there, as a kill ends it, with
//                         status 9, before the call is made
//   pause                 the process waits before the call, for as long
//                         as the file NORVEX_SEAM_PAUSE exists (it makes
//                         it), so that a test can act in that moment
// NORVEX_SEAM_TRACE names a file to which every use is appended as a line
// "CALL N".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform/win/calls.h"

namespace {

enum class call {
    CreateFileW,
    ReadFile,
    WriteFile,
    SetFilePointerEx,
    FlushFileBuffers,
    CloseHandle,
    GetFileType,
    GetFileInformationByHandle,
    GetFileInformationByHandleEx,
    SetFileInformationByHandle,
    GetFileAttributesW,
    GetFileAttributesExW,
    SetFileAttributesW,
    MoveFileExW,
    DeleteFileW,
    CreateHardLinkW,
    GetSecurityInfo,
    SetSecurityInfo,
    CreateMutexW,
    WaitForSingleObject,
    count,
};

constexpr const char *const call_names[] = {
    "CreateFileW",
    "ReadFile",
    "WriteFile",
    "SetFilePointerEx",
    "FlushFileBuffers",
    "CloseHandle",
    "GetFileType",
    "GetFileInformationByHandle",
    "GetFileInformationByHandleEx",
    "SetFileInformationByHandle",
    "GetFileAttributesW",
    "GetFileAttributesExW",
    "SetFileAttributesW",
    "MoveFileExW",
    "DeleteFileW",
    "CreateHardLinkW",
    "GetSecurityInfo",
    "SetSecurityInfo",
    "CreateMutexW",
    "WaitForSingleObject",
};

enum class action { fail, exit, pause };

struct fault {
    call which = call::count;
    long nth = 0;
    action what = action::fail;
    DWORD error = ERROR_GEN_FAILURE;
    long times = 1;
};

constexpr int max_faults = 8;
fault faults[max_faults];
int fault_count = 0;
long uses[static_cast<int>(call::count)];
std::FILE *trace = nullptr;
const char *pause_file = nullptr;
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
    f->nth = std::atol(parts[1]);
    if (std::strcmp(parts[2], "exit") == 0) {
        f->what = action::exit;
    } else if (std::strcmp(parts[2], "pause") == 0) {
        f->what = action::pause;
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
        if (f.which != which || n < f.nth || n >= f.nth + f.times)
            continue;
        switch (f.what) {
        case action::exit:
            ::TerminateProcess(::GetCurrentProcess(), 9);
            break;
        case action::pause:
            wait_while_paused();
            break;
        case action::fail:
            *error = f.error;
            return true;
        }
    }
    ::SetLastError(saved);
    return false;
}

// Makes the call, or fails it as the faults say: with `failed`, the value
// that the call returns on a failure, and the error for GetLastError.
template <typename R, typename... P, typename... A>
R through(call which, std::type_identity_t<R> failed, R(WINAPI* real)(P...), A... args)
{
    DWORD error = 0;
    if (faulted(which, &error)) {
        ::SetLastError(error);
        return failed;
    }
    return real(args...);
}

// The same for the security calls, which return their error.
template <typename... P, typename... A>
DWORD returning_error(call which, DWORD(WINAPI* real)(P...), A... args)
{
    DWORD error = 0;
    if (faulted(which, &error))
        return error;
    return real(args...);
}

}  // namespace

HANDLE win::CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                        DWORD flags, HANDLE model)
{
    return through(call::CreateFileW, INVALID_HANDLE_VALUE, ::CreateFileW, name, access, share, security, disposition,
                   flags, model);
}

BOOL win::ReadFile(HANDLE file, LPVOID buf, DWORD len, LPDWORD got, LPOVERLAPPED overlapped)
{
    return through(call::ReadFile, FALSE, ::ReadFile, file, buf, len, got, overlapped);
}

BOOL win::WriteFile(HANDLE file, LPCVOID buf, DWORD len, LPDWORD put, LPOVERLAPPED overlapped)
{
    return through(call::WriteFile, FALSE, ::WriteFile, file, buf, len, put, overlapped);
}

BOOL win::SetFilePointerEx(HANDLE file, LARGE_INTEGER to, PLARGE_INTEGER at, DWORD how)
{
    return through(call::SetFilePointerEx, FALSE, ::SetFilePointerEx, file, to, at, how);
}

BOOL win::FlushFileBuffers(HANDLE file)
{
    return through(call::FlushFileBuffers, FALSE, ::FlushFileBuffers, file);
}

BOOL win::CloseHandle(HANDLE object)
{
    return through(call::CloseHandle, FALSE, ::CloseHandle, object);
}

DWORD win::GetFileType(HANDLE file)
{
    return through(call::GetFileType, FILE_TYPE_UNKNOWN, ::GetFileType, file);
}

BOOL win::GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info)
{
    return through(call::GetFileInformationByHandle, FALSE, ::GetFileInformationByHandle, file, info);
}

BOOL win::GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    return through(call::GetFileInformationByHandleEx, FALSE, ::GetFileInformationByHandleEx, file, kind, info, size);
}

BOOL win::SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    return through(call::SetFileInformationByHandle, FALSE, ::SetFileInformationByHandle, file, kind, info, size);
}

DWORD win::GetFileAttributesW(LPCWSTR name)
{
    return through(call::GetFileAttributesW, INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW, name);
}

BOOL win::GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info)
{
    return through(call::GetFileAttributesExW, FALSE, ::GetFileAttributesExW, name, level, info);
}

BOOL win::SetFileAttributesW(LPCWSTR name, DWORD attributes)
{
    return through(call::SetFileAttributesW, FALSE, ::SetFileAttributesW, name, attributes);
}

BOOL win::MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD how)
{
    return through(call::MoveFileExW, FALSE, ::MoveFileExW, from, to, how);
}

BOOL win::DeleteFileW(LPCWSTR name)
{
    return through(call::DeleteFileW, FALSE, ::DeleteFileW, name);
}

BOOL win::CreateHardLinkW(LPCWSTR link, LPCWSTR target, LPSECURITY_ATTRIBUTES security)
{
    return through(call::CreateHardLinkW, FALSE, ::CreateHardLinkW, link, target, security);
}

DWORD win::GetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID *owner, PSID *group,
                           PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *sd)
{
    return returning_error(call::GetSecurityInfo, ::GetSecurityInfo, object, type, what, owner, group, dacl, sacl, sd);
}

DWORD win::SetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group,
                           PACL dacl, PACL sacl)
{
    return returning_error(call::SetSecurityInfo, ::SetSecurityInfo, object, type, what, owner, group, dacl, sacl);
}

HANDLE win::CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL owned, LPCWSTR name)
{
    return through(call::CreateMutexW, nullptr, ::CreateMutexW, security, owned, name);
}

DWORD win::WaitForSingleObject(HANDLE object, DWORD ms)
{
    return through(call::WaitForSingleObject, WAIT_FAILED, ::WaitForSingleObject, object, ms);
}
