// SPDX-License-Identifier: MIT
// The Windows layer: the note of the old CRC file, in an alternate data
// stream; and leases, which Windows does not have.
#include "platform/win/layer.h"

#include <algorithm>
#include <cstring>

#include <ntsecapi.h>

std::wstring note_stream(const char* name)
{
    return win_path(name) + note_suffix;
}

bool os_set_note(os_handle, const char* name, const char* text, int* error)
{
    // The stream is never truncated: each note is written over the last in
    // one write of a fixed length, padded with blanks, so that a kill or a
    // power cut leaves the one note or the other, never an empty stream.
    char padded[os_note_size - 1];
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, text, std::min(std::strlen(text), sizeof padded));
    const std::wstring stream = note_stream(name);
    const HANDLE h = win::CreateFileW(stream.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS,
                                      FILE_FLAG_WRITE_THROUGH, nullptr);
    if (h == INVALID_HANDLE_VALUE || !removes_itself(h, stream.c_str())) {
        *error = last_error();
        return false;
    }
    constexpr DWORD len = sizeof padded;
    DWORD put = 0;
    bool ok = win::WriteFile(h, padded, len, &put, nullptr) && put == len && win::FlushFileBuffers(h);
    if (!ok)
        *error = last_error();
    if (!win::CloseHandle(h) && ok) {
        *error = last_error();
        ok = false;
    }
    return ok;
}

os_note_result os_get_note(os_handle, const char* name, char* buf, int* error)
{
    buf[0] = '\0';
    const std::wstring stream = note_stream(name);
    const HANDLE h = win::CreateFileW(stream.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ||
            e == ERROR_NOT_SUPPORTED)
            return os_note_result::none;
        *error = static_cast<int>(e);
        return os_note_result::failed;
    }
    // A note that a link leads to is another file's, or none.
    if (!removes_itself(h, stream.c_str())) {
        *error = last_error();
        return os_note_result::failed;
    }
    DWORD got = 0;
    const bool read = win::ReadFile(h, buf, static_cast<DWORD>(os_note_size - 1), &got, nullptr) != 0;
    const DWORD e = GetLastError();
    (void)win::CloseHandle(h);
    if (!read) {
        *error = static_cast<int>(e);
        return os_note_result::failed;
    }
    buf[got] = '\0';
    return os_note_result::found;
}

bool os_sync_note(os_handle, int*)
{
    return true;  // written through by os_set_note
}

bool os_note_follows_the_file()
{
    return false;
}

void os_clear_note_of(const char* name)
{
    os_clear_note(no_handle, name);
}

void os_clear_note(os_handle, const char* name)
{
    const std::wstring stream = note_stream(name);
    int ignored = 0;
    (void)change_name([&stream] {
        // Through a handle that reaches the stream itself: under wine a
        // link in its place would have the file it leads to removed.
        const HANDLE h = win::CreateFileW(stream.c_str(), DELETE | FILE_READ_ATTRIBUTES, share_all, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME;
        }
        if (!removes_itself(h, stream.c_str()))
            return false;
        const bool removed = mark_for_deletion(h);
        const DWORD e = GetLastError();
        (void)win::CloseHandle(h);
        SetLastError(e);
        return removed;
    }, remove_budget_ms, &ignored);
}

os_wait_result os_wait_for_no_writers(os_handle, int, int* error)
{
    *error = ERROR_NOT_SUPPORTED;
    return os_wait_result::unsupported;
}

os_wait_result os_wait_until_alone(os_handle, int, int* error)
{
    *error = ERROR_NOT_SUPPORTED;
    return os_wait_result::unsupported;
}

void os_release_lease(os_handle) {}

os_wait_result os_test_no_writers(const char*, const os_file_info&, int, int* error)
{
    *error = ERROR_NOT_SUPPORTED;
    return os_wait_result::unsupported;
}

std::string os_writer_named(const char*)
{
    return {};
}

os_writers os_writers_elsewhere(os_handle)
{
    return os_writers::unknown;
}

bool os_random(void* buf, std::size_t len, int* error)
{
    if (len > 0xFFFFFFFFU || !RtlGenRandom(buf, static_cast<ULONG>(len))) {
        *error = ERROR_GEN_FAILURE;
        return false;
    }
    return true;
}
