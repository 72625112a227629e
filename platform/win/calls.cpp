// SPDX-License-Identifier: MIT
// The calls of calls.h, passed straight on: what the shipped programs run.
#include "platform/win/calls.h"

HANDLE win::CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                        DWORD flags, HANDLE model)
{
    return ::CreateFileW(name, access, share, security, disposition, flags, model);
}

BOOL win::ReadFile(HANDLE file, LPVOID buf, DWORD len, LPDWORD got, LPOVERLAPPED overlapped)
{
    return ::ReadFile(file, buf, len, got, overlapped);
}

BOOL win::WriteFile(HANDLE file, LPCVOID buf, DWORD len, LPDWORD put, LPOVERLAPPED overlapped)
{
    return ::WriteFile(file, buf, len, put, overlapped);
}

BOOL win::SetFilePointerEx(HANDLE file, LARGE_INTEGER to, PLARGE_INTEGER at, DWORD how)
{
    return ::SetFilePointerEx(file, to, at, how);
}

BOOL win::FlushFileBuffers(HANDLE file)
{
    return ::FlushFileBuffers(file);
}

BOOL win::CloseHandle(HANDLE object)
{
    return ::CloseHandle(object);
}

DWORD win::GetFileType(HANDLE file)
{
    return ::GetFileType(file);
}

BOOL win::GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info)
{
    return ::GetFileInformationByHandle(file, info);
}

BOOL win::GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    return ::GetFileInformationByHandleEx(file, kind, info, size);
}

BOOL win::SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size)
{
    return ::SetFileInformationByHandle(file, kind, info, size);
}

DWORD win::GetFileAttributesW(LPCWSTR name)
{
    return ::GetFileAttributesW(name);
}

BOOL win::GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info)
{
    return ::GetFileAttributesExW(name, level, info);
}

BOOL win::SetFileAttributesW(LPCWSTR name, DWORD attributes)
{
    return ::SetFileAttributesW(name, attributes);
}

BOOL win::MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD how)
{
    return ::MoveFileExW(from, to, how);
}

BOOL win::DeleteFileW(LPCWSTR name)
{
    return ::DeleteFileW(name);
}

BOOL win::CreateHardLinkW(LPCWSTR link, LPCWSTR target, LPSECURITY_ATTRIBUTES security)
{
    return ::CreateHardLinkW(link, target, security);
}

DWORD win::GetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID *owner, PSID *group,
                           PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *sd)
{
    return ::GetSecurityInfo(object, type, what, owner, group, dacl, sacl, sd);
}

DWORD win::SetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group,
                           PACL dacl, PACL sacl)
{
    return ::SetSecurityInfo(object, type, what, owner, group, dacl, sacl);
}

HANDLE win::CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL owned, LPCWSTR name)
{
    return ::CreateMutexW(security, owned, name);
}

DWORD win::WaitForSingleObject(HANDLE object, DWORD ms)
{
    return ::WaitForSingleObject(object, ms);
}
