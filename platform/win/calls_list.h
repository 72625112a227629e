// SPDX-License-Identifier: MIT
// The Win32 calls that the Windows layer makes on the CRC files, their
// names and the directory lock: one line each, read by calls.h (the
// declarations), calls.cpp (the calls passed straight on) and calls_seam.cpp
// (the calls a test can fail). A new call is one line here.
//
// NORVEX_WIN_CALL(RESULT, NAME, (PARAMETERS), (ARGUMENTS), FAILED, HOW)
//   FAILED  what the call returns when it fails
//   HOW     sets_last_error: the error is left for GetLastError;
//           returns_error: the call returns its error (FAILED unused)
// No include guard: each reader defines NORVEX_WIN_CALL and includes it.
NORVEX_WIN_CALL(HANDLE, CreateFileW,
                (LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                 DWORD flags, HANDLE model),
                (name, access, share, security, disposition, flags, model), INVALID_HANDLE_VALUE, sets_last_error)
NORVEX_WIN_CALL(BOOL, ReadFile, (HANDLE file, LPVOID buf, DWORD len, LPDWORD got, LPOVERLAPPED overlapped),
                (file, buf, len, got, overlapped), FALSE, sets_last_error)
NORVEX_WIN_CALL(BOOL, WriteFile, (HANDLE file, LPCVOID buf, DWORD len, LPDWORD put, LPOVERLAPPED overlapped),
                (file, buf, len, put, overlapped), FALSE, sets_last_error)
NORVEX_WIN_CALL(BOOL, SetFilePointerEx, (HANDLE file, LARGE_INTEGER to, PLARGE_INTEGER at, DWORD how),
                (file, to, at, how), FALSE, sets_last_error)
NORVEX_WIN_CALL(BOOL, FlushFileBuffers, (HANDLE file), (file), FALSE, sets_last_error)
NORVEX_WIN_CALL(BOOL, CloseHandle, (HANDLE object), (object), FALSE, sets_last_error)
NORVEX_WIN_CALL(DWORD, GetFileType, (HANDLE file), (file), FILE_TYPE_UNKNOWN, sets_last_error)
NORVEX_WIN_CALL(BOOL, GetFileInformationByHandle, (HANDLE file, LPBY_HANDLE_FILE_INFORMATION info), (file, info),
                FALSE, sets_last_error)
NORVEX_WIN_CALL(BOOL, GetFileInformationByHandleEx,
                (HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size), (file, kind, info, size),
                FALSE, sets_last_error)
NORVEX_WIN_CALL(BOOL, SetFileInformationByHandle,
                (HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size), (file, kind, info, size),
                FALSE, sets_last_error)
NORVEX_WIN_CALL(DWORD, GetFileAttributesW, (LPCWSTR name), (name), INVALID_FILE_ATTRIBUTES, sets_last_error)
NORVEX_WIN_CALL(BOOL, GetFileAttributesExW, (LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID info),
                (name, level, info), FALSE, sets_last_error)
NORVEX_WIN_CALL(BOOL, SetFileAttributesW, (LPCWSTR name, DWORD attributes), (name, attributes), FALSE,
                sets_last_error)
NORVEX_WIN_CALL(BOOL, MoveFileExW, (LPCWSTR from, LPCWSTR to, DWORD how), (from, to, how), FALSE, sets_last_error)
NORVEX_WIN_CALL(BOOL, DeleteFileW, (LPCWSTR name), (name), FALSE, sets_last_error)
NORVEX_WIN_CALL(BOOL, CreateHardLinkW, (LPCWSTR link, LPCWSTR target, LPSECURITY_ATTRIBUTES security),
                (link, target, security), FALSE, sets_last_error)
NORVEX_WIN_CALL(BOOL, GetVolumeInformationByHandleW,
                (HANDLE file, LPWSTR name, DWORD name_size, LPDWORD serial, LPDWORD longest, LPDWORD flags,
                 LPWSTR system, DWORD system_size),
                (file, name, name_size, serial, longest, flags, system, system_size), FALSE, sets_last_error)
NORVEX_WIN_CALL(DWORD, GetSecurityInfo,
                (HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID* owner, PSID* group,
                 PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* sd),
                (object, type, what, owner, group, dacl, sacl, sd), ERROR_GEN_FAILURE, returns_error)
NORVEX_WIN_CALL(DWORD, SetSecurityInfo,
                (HANDLE object, SE_OBJECT_TYPE type, SECURITY_INFORMATION what, PSID owner, PSID group, PACL dacl,
                 PACL sacl),
                (object, type, what, owner, group, dacl, sacl), ERROR_GEN_FAILURE, returns_error)
NORVEX_WIN_CALL(BOOL, OpenProcessToken, (HANDLE process, DWORD access, PHANDLE token), (process, access, token),
                FALSE, sets_last_error)
NORVEX_WIN_CALL(BOOL, GetTokenInformation,
                (HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID info, DWORD size, PDWORD needed),
                (token, kind, info, size, needed), FALSE, sets_last_error)
NORVEX_WIN_CALL(HANDLE, CreateMutexExW, (LPSECURITY_ATTRIBUTES security, LPCWSTR name, DWORD flags, DWORD access),
                (security, name, flags, access), nullptr, sets_last_error)
NORVEX_WIN_CALL(DWORD, WaitForSingleObject, (HANDLE object, DWORD ms), (object, ms), WAIT_FAILED, sets_last_error)
NORVEX_WIN_CALL(BOOL, SetConsoleCtrlHandler, (PHANDLER_ROUTINE handler, BOOL add), (handler, add), FALSE,
                sets_last_error)
