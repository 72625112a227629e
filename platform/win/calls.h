// SPDX-License-Identifier: MIT
// The Win32 calls that the Windows layer makes on the CRC files, their
// names and the directory lock, each through this table (in the manner of
// a table of system calls), so that a test build can fail any of them.
// The shipped programs link calls.cpp, which passes every call straight
// on; the fault-injection programs of the tests link calls_seam.cpp
// instead, which can fail a call on its Nth use, or end the process
// there, as the environment of the test says.
#pragma once

#include <windows.h>

#include <aclapi.h>

namespace win {

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flags, HANDLE model);
BOOL ReadFile(HANDLE file, LPVOID buf, DWORD len, LPDWORD got, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buf, DWORD len, LPDWORD put, LPOVERLAPPED overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER to, PLARGE_INTEGER at, DWORD how);
BOOL FlushFileBuffers(HANDLE file);
BOOL CloseHandle(HANDLE object);
DWORD GetFileType(HANDLE file);
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size);
DWORD GetFileAttributesW(LPCWSTR name);
BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info);
BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD how);
BOOL DeleteFileW(LPCWSTR name);
BOOL CreateHardLinkW(LPCWSTR link, LPCWSTR target, LPSECURITY_ATTRIBUTES security);
DWORD GetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID *owner, PSID *group,
                      PACL *dacl, PACL *sacl, PSECURITY_DESCRIPTOR *sd);
DWORD SetSecurityInfo(HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group, PACL dacl,
                      PACL sacl);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL owned, LPCWSTR name);
DWORD WaitForSingleObject(HANDLE object, DWORD ms);

} // namespace win
