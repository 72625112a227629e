// SPDX-License-Identifier: MIT
// What the files of the Windows layer share: handles and names as the wide
// calls take them, the last error, and the retry of a change of names that
// another program's handle blocks. Only the layer's own files include it.
#pragma once

#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/os.h"
#include "platform/win/calls.h"
#include "platform/win/os_win.h"

#include <windows.h>

inline HANDLE handle_of(os_handle file)
{
    return reinterpret_cast<HANDLE>(file);
}

inline os_handle from_handle(HANDLE h)
{
    return reinterpret_cast<os_handle>(h);
}

// A name as the wide calls take it, for as long as the call lasts.
struct wide_name {
    explicit wide_name(const char* name) : path(win_path(name)), text(path.c_str()) {}
    wide_name(const wide_name&) = delete;
    wide_name& operator=(const wide_name&) = delete;
    std::wstring path;
    const wchar_t* text;
};

// The alternate data stream that holds the note of a file. A read-only
// file takes no note; the run then goes on without.
inline constexpr wchar_t note_suffix[] = L":norvex.late";

inline bool begins_with(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

inline int last_error()
{
    return static_cast<int>(GetLastError());
}

inline std::int64_t to_64(DWORD high, DWORD low)
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32U) | low);
}

inline constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A replace or removal that another program's open handle blocks shows as
// a sharing violation, or as access denied.
inline bool may_pass(DWORD e)
{
    return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED;
}

// How long a blocked change is tried again. The replace of the CRC file
// waits long enough for the usual brief holders (an indexer, a virus
// scanner, a backup that opened the file a moment ago); a removal waits
// briefly, as a name left behind is settled by the next run.
inline constexpr DWORD replace_budget_ms = 30000;
inline constexpr DWORD remove_budget_ms = 2000;
// The pauses between tries grow from the first to the last.
inline constexpr DWORD first_pause_ms = 10;
inline constexpr DWORD longest_pause_ms = 1000;

// The code page that the console shows text in, and conversions between
// UTF-16 and a code page or UTF-8.
UINT console_code_page();
std::string from_wide(UINT page, const wchar_t* text);
std::wstring from_utf8(const char* text);

// The alternate data stream that holds the note of the file `name`.
std::wstring note_stream(const char* name);

// Describes an open handle as os_file_info does.
bool describe_handle(HANDLE h, os_file_info* info, int* error);

// Whether the open file `h`, opened by `name`, is the file that the name
// itself names (*itself), not one that a link leads to: wine shows a link
// of the file system beneath it as the file it leads to, never as a
// reparse point, and a removal or a write through it reaches that file.
// The volume's path of the handle must then end in the name, within the
// directory the name lies in; a stream is named by its file's name. False,
// with *error, where either path cannot be had.
bool named_by(HANDLE h, const wchar_t* name, bool* itself, int* error);

// Whether the handle `h`, opened by `name` to remove it or change its
// note, reaches the name itself (named_by); where it does not, or that
// cannot be told, `h` is closed and false returned, the reason left for
// GetLastError (ERROR_CANT_RESOLVE_FILENAME for a link).
bool removes_itself(HANDLE h, const wchar_t* name);

// Marks the open file `h` to go once its last handle is closed; the error
// left for GetLastError.
bool mark_for_deletion(HANDLE h);

// Opens `name` through CreateFileW; *error is set on failure.
bool open_handle(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 os_handle* file, int* error);

// Sleeps with every hold of terminations by the main thread let go, so that
// a Ctrl-C that came meanwhile takes effect at once; the holds are taken
// again after.
void pause_open_to_termination(DWORD ms);

// Runs `step` (true when done, the error left for GetLastError) until it
// is done, again for up to `budget_ms` while `held` says another program's
// handle is in the way. A termination may take effect in every pause.
template <typename Step, typename Held>
bool while_held(Step step, DWORD budget_ms, Held held, int* error)
{
    const ULONGLONG start = GetTickCount64();
    DWORD pause = first_pause_ms;
    for (;;) {
        if (step())
            return true;
        const DWORD e = GetLastError();
        const ULONGLONG spent = GetTickCount64() - start;
        if (!held(e) || spent >= budget_ms) {
            *error = static_cast<int>(e);
            return false;
        }
        const ULONGLONG left = budget_ms - spent;
        pause_open_to_termination(static_cast<DWORD>(left < pause ? left : pause));
        pause = pause * 2 > longest_pause_ms ? longest_pause_ms : pause * 2;
    }
}

// Runs `change` (a removal or a replace, true when done) until it is done,
// again for up to `budget_ms` while another program's handle blocks it.
template <typename Change>
bool change_name(Change change, DWORD budget_ms, int* error)
{
    return while_held(change, budget_ms, may_pass, error);
}
