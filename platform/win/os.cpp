// SPDX-License-Identifier: MIT
// The operating system layer on Windows (7 and later), through the wide
// Win32 calls. What the platform guarantees, and what this file relies on:
// - MoveFileExW with MOVEFILE_REPLACE_EXISTING replaces the target name in
//   one step, and MOVEFILE_WRITE_THROUGH returns only once the move is on
//   disk, so no directory needs a sync of its own;
// - CreateHardLinkW adds a name to a file on NTFS; FAT and exFAT volumes
//   have none, and the run then renames the old file aside;
// - FlushFileBuffers makes a file's data durable;
// - a handle opened with FILE_APPEND_DATA alone writes at the end of the
//   file as it is at that moment, whoever else appends;
// - sharing is checked per file, not per name: a program that holds the
//   CRC file open without FILE_SHARE_DELETE keeps it from being replaced or
//   deleted, so the replace is retried briefly, as an indexer or a virus
//   scanner that opened the file a moment ago lets go of it soon;
// - the read-only attribute blocks the replacement and the deletion of a
//   file, not its renaming: it is cleared just before either and carried
//   over to the new file;
// - a named mutex is released when its owner ends, however it ends.
// Error codes are those of GetLastError.
#include "platform/os.h"
#include "platform/termination.h"
#include "platform/win/calls.h"
#include "platform/win/os_win.h"

#include <windows.h>

#include <aclapi.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <initializer_list>
#include <vector>

namespace {

HANDLE handle_of(os_handle file)
{
    return reinterpret_cast<HANDLE>(file);
}

os_handle from_handle(HANDLE h)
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
constexpr wchar_t note_suffix[] = L":norvex.late";

std::wstring note_stream(const char* name)
{
    return win_path(name) + note_suffix;
}

// The code page that the console shows text in.
UINT console_code_page()
{
    const UINT page = GetConsoleOutputCP();
    return page != 0 ? page : GetACP();
}

std::string from_wide(UINT page, const wchar_t* text)
{
    const int n = WideCharToMultiByte(page, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    (void)WideCharToMultiByte(page, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(n) - 1);
    return out;
}

std::wstring from_utf8(const char* text)
{
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    (void)MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n) - 1);
    return out;
}

bool begins_with(const std::wstring& text, const wchar_t* prefix)
{
    return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

int last_error()
{
    return static_cast<int>(GetLastError());
}

// The attributes that a new CRC file takes over from the old one.
constexpr DWORD carried_attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                     FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Frees what a security call allocated.
struct local_memory {
    local_memory() = default;
    ~local_memory()
    {
        if (p != nullptr)
            (void)LocalFree(p);
    }
    local_memory(const local_memory&) = delete;
    local_memory& operator=(const local_memory&) = delete;
    PSECURITY_DESCRIPTOR p = nullptr;
};

// Calls visit(entry) for each ACE of `acl` until it returns false; says
// whether every entry was visited. No list (a null one) has no entries.
template <typename Visit>
bool each_entry(PACL acl, Visit visit)
{
    ACL_SIZE_INFORMATION info{};
    if (acl == nullptr)
        return true;
    if (!GetAclInformation(acl, &info, sizeof info, AclSizeInformation))
        return false;
    for (DWORD i = 0; i < info.AceCount; ++i) {
        void* entry = nullptr;
        if (!GetAce(acl, i, &entry) || !visit(entry, *static_cast<const ACE_HEADER*>(entry)))
            return false;
    }
    return true;
}

// Copies the ACEs of `from` that `pick` chooses onto the end of `to`.
template <typename Pick>
bool add_entries(PACL to, PACL from, Pick pick)
{
    return each_entry(from, [to, &pick](void* entry, const ACE_HEADER& header) {
        return !pick(header) || AddAce(to, ACL_REVISION, MAXDWORD, entry, header.AceSize) != 0;
    });
}

DWORD acl_bytes(PACL acl)
{
    ACL_SIZE_INFORMATION info{};
    if (acl == nullptr || !GetAclInformation(acl, &info, sizeof info, AclSizeInformation))
        return 0;
    return info.AclBytesInUse;
}

bool is_inherited(const ACE_HEADER& entry)
{
    return (entry.AceFlags & INHERITED_ACE) != 0;
}

// Whether `acl` has an entry of its own; one that cannot be read counts
// as such, so that the list is copied.
bool has_explicit_entries(PACL acl)
{
    return !each_entry(acl, [](void*, const ACE_HEADER& header) { return is_inherited(header); });
}

// Gives `to` the explicit entries of the access list of `from`, before the
// entries that `to` inherited from its directory when it was made; a list
// that `from` keeps from inheriting is kept from it on `to` as well. A file
// system that keeps no access lists (FAT) has nothing to carry.
bool copy_explicit_entries(HANDLE to, HANDLE from, int* error)
{
    PACL old_list = nullptr;
    local_memory old_sd;
    DWORD e = win::GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old_list,
                              nullptr, &old_sd.p);
    if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION || (e == ERROR_SUCCESS && old_list == nullptr))
        return true;
    if (e != ERROR_SUCCESS) {
        *error = static_cast<int>(e);
        return false;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    const bool is_protected = GetSecurityDescriptorControl(old_sd.p, &control, &revision) != 0 &&
                              (control & SE_DACL_PROTECTED) != 0;
    if (!is_protected && !has_explicit_entries(old_list))
        return true;  // all it has comes from the directory, as for the new file
    PACL new_list = nullptr;
    local_memory new_sd;
    e = win::GetSecurityInfo(to, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &new_list, nullptr,
                        &new_sd.p);
    if (e != ERROR_SUCCESS) {
        *error = static_cast<int>(e);
        return false;
    }
    const DWORD size = static_cast<DWORD>(sizeof(ACL)) + acl_bytes(old_list) + acl_bytes(new_list);
    std::vector<unsigned char> bytes(size);
    auto* list = reinterpret_cast<PACL>(bytes.data());
    if (!InitializeAcl(list, size, ACL_REVISION) ||
        !add_entries(list, old_list, [](const ACE_HEADER& a) { return !is_inherited(a); }) ||
        (!is_protected && !add_entries(list, new_list, is_inherited))) {
        *error = last_error();
        return false;
    }
    const SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION |
        (is_protected ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
    e = win::SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, list, nullptr);
    if (e != ERROR_SUCCESS) {
        *error = static_cast<int>(e);
        return false;
    }
    return true;
}

std::int64_t to_64(DWORD high, DWORD low)
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32U) | low);
}

bool describe_handle(HANDLE h, os_file_info* info, int* error)
{
    *info = os_file_info{};
    const DWORD type = win::GetFileType(h);
    if (type == FILE_TYPE_CHAR) {
        info->kind = os_kind::device;
        return true;
    }
    if (type == FILE_TYPE_PIPE) {
        info->kind = os_kind::fifo;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION fi;
    if (!win::GetFileInformationByHandle(h, &fi)) {
        *error = last_error();
        return false;
    }
    if ((fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        info->kind = os_kind::symbolic_link;
    else if ((fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        info->kind = os_kind::directory;
    else
        info->kind = os_kind::regular;
    info->device = fi.dwVolumeSerialNumber;
    info->inode = static_cast<std::uint64_t>(to_64(fi.nFileIndexHigh, fi.nFileIndexLow));
    info->size = to_64(fi.nFileSizeHigh, fi.nFileSizeLow);
    info->mode = fi.dwFileAttributes;
    return true;
}

bool open_handle(const char* name, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 os_handle* file, int* error)
{
    const wide_name w(name);
    const HANDLE h = win::CreateFileW(w.text, access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = last_error();
        return false;
    }
    *file = from_handle(h);
    return true;
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens an existing file for reading, shared in every way, and describes
// what it opened; should that fail, the file is closed again.
bool open_described(const char* name, DWORD flags, os_handle* file, os_file_info* info, int* error)
{
    if (!open_handle(name, GENERIC_READ, share_all, OPEN_EXISTING, flags, file, error))
        return false;
    if (!describe_handle(handle_of(*file), info, error)) {
        (void)win::CloseHandle(handle_of(*file));
        *file = no_handle;
        return false;
    }
    return true;
}

// Clears the read-only attribute of a name, saying whether it was set.
bool clear_read_only(const wchar_t* name, DWORD* attributes)
{
    *attributes = win::GetFileAttributesW(name);
    if (*attributes == INVALID_FILE_ATTRIBUTES || (*attributes & FILE_ATTRIBUTE_READONLY) == 0)
        return false;
    return win::SetFileAttributesW(name, *attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) != 0;
}

// A replace or removal that another program's open handle blocks shows as
// a sharing violation, or as access denied.
bool may_pass(DWORD e)
{
    return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION || e == ERROR_ACCESS_DENIED;
}

// How long a blocked change is tried again. The replace of the CRC file
// waits long enough for the usual brief holders (an indexer, a virus
// scanner, a backup that opened the file a moment ago); a removal waits
// briefly, as a name left behind is settled by the next run.
constexpr DWORD replace_budget_ms = 30000;
constexpr DWORD remove_budget_ms = 2000;
// The pauses between tries grow from the first to the last.
constexpr DWORD first_pause_ms = 10;
constexpr DWORD longest_pause_ms = 1000;

// What a Ctrl-C, a Ctrl-Break or the closing of the console does. The
// handler runs on a thread of its own; the lock keeps it out while the
// main thread changes names.
wchar_t undo_names[2][16];  // by os_name
wchar_t backup_note[32];    // the note stream of the backup name
bool termination_caught = false;
int hold_depth = 0;  // of the main thread's holds
std::atomic<int> undo_now{static_cast<int>(os_undo::nothing)};
CRITICAL_SECTION names_changing;

// Sleeps with every hold of the main thread let go, so that a Ctrl-C that
// came meanwhile takes effect at once; the holds are taken again after.
void pause_open_to_termination(DWORD ms)
{
    const int depth = termination_caught ? hold_depth : 0;
    for (int i = 0; i < depth; ++i)
        LeaveCriticalSection(&names_changing);
    Sleep(ms);
    for (int i = 0; i < depth; ++i)
        EnterCriticalSection(&names_changing);
}

// Runs `change` (a removal or a replace, true when done) until it is done,
// again for up to `budget_ms` while another program's handle blocks it.
// A termination may take effect in every pause.
template <typename Change>
bool change_name(Change change, DWORD budget_ms, int* error)
{
    const ULONGLONG start = GetTickCount64();
    DWORD pause = first_pause_ms;
    for (;;) {
        if (change())
            return true;
        const DWORD e = GetLastError();
        const ULONGLONG spent = GetTickCount64() - start;
        if (!may_pass(e) || spent >= budget_ms) {
            *error = static_cast<int>(e);
            return false;
        }
        const ULONGLONG left = budget_ms - spent;
        pause_open_to_termination(static_cast<DWORD>(left < pause ? left : pause));
        pause = pause * 2 > longest_pause_ms ? longest_pause_ms : pause * 2;
    }
}

// Whether some other program has `name` open: then it cannot be opened
// shared in no way. (The run holds no handle to it when it asks.)
bool open_elsewhere(const wchar_t* name)
{
    const HANDLE h = win::CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        (void)win::CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}


BOOL WINAPI undo_and_end(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    EnterCriticalSection(&names_changing);  // held until the process ends
    undo_at_termination(static_cast<os_undo>(undo_now.load()));
    // The status a console program ends with on Ctrl-C. Ended at once, as
    // a signal ends a process, with nothing more flushed or run.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    return TRUE;
}


}  // namespace

std::wstring win_path(const char* name)
{
    std::wstring wide = from_utf8(name);
    // CreateDirectoryW takes 248 characters, the other calls 260.
    constexpr std::size_t plain_limit = 248;
    if (wide.size() < plain_limit || begins_with(wide, L"\\\\?\\"))
        return wide;
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return wide;
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n)
        return wide;
    full.resize(got);
    if (begins_with(full, L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    return L"\\\\?\\" + full;
}

std::wstring win_utf16(const char* text)
{
    return from_utf8(text);
}

std::string win_utf8(const wchar_t* text)
{
    return from_wide(CP_UTF8, text);
}

char** os_arguments(int* argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return argv;
    // Kept to the end of the process, as argv is.
    static std::vector<std::string> texts;
    static std::vector<char*> args;
    texts.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        texts.push_back(win_utf8(wide[i]));
    (void)LocalFree(wide);
    for (std::string& text : texts)
        args.push_back(text.data());
    args.push_back(nullptr);
    *argc = count;
    return args.data();
}

std::string os_console_text(const char* text)
{
    return from_wide(console_code_page(), from_utf8(text).c_str());
}

const char* const os_help_switch = "/?";

bool os_probe(const char* name, os_file_info* info, int* error)
{
    *info = os_file_info{};
    const wide_name w(name);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!win::GetFileAttributesExW(w.text, GetFileExInfoStandard, &data)) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
            return true;
        *error = static_cast<int>(e);
        return false;
    }
    // A reparse point is a symbolic link or a junction; the attributes are
    // those of the name itself, not of what it points to.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        info->kind = os_kind::symbolic_link;
    else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        info->kind = os_kind::directory;
    else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0)
        info->kind = os_kind::device;
    else
        info->kind = os_kind::regular;
    info->size = to_64(data.nFileSizeHigh, data.nFileSizeLow);
    info->mode = data.dwFileAttributes;
    return true;
}

bool os_identify(const char* name, os_file_info* info, int* error)
{
    *info = os_file_info{};
    os_handle h = no_handle;
    if (!open_handle(name, 0, share_all, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                     &h, error)) {
        if (*error == ERROR_FILE_NOT_FOUND || *error == ERROR_PATH_NOT_FOUND)
            return true;
        return false;
    }
    const bool described = describe_handle(handle_of(h), info, error);
    (void)win::CloseHandle(handle_of(h));
    return described;
}

bool os_open_for_reading(const char* name, os_handle* file, os_file_info* info, int* error)
{
    // Shared for writing and deleting, so that the programs that append go
    // on while the run reads, and the old file can get and lose names.
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is refused.
    return open_described(name, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, file, info, error);
}

bool os_open_to_inspect(const char* name, os_handle* file, os_file_info* info, int* error)
{
    *file = no_handle;
    // A link is followed; a directory opens only with backup semantics and
    // so is refused here by its error, told apart below.
    if (!open_described(name, FILE_FLAG_SEQUENTIAL_SCAN, file, info, error)) {
        const DWORD attributes = win::GetFileAttributesW(wide_name(name).text);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            *info = os_file_info{};
            info->kind = os_kind::directory;
            return true;
        }
        return false;
    }
    if (info->kind != os_kind::regular) {
        (void)win::CloseHandle(handle_of(*file));
        *file = no_handle;
    }
    return true;
}

bool os_create_exclusive(const char* name, os_handle* file, int* error)
{
    // CREATE_NEW refuses any existing name. Shared for deleting, so that a
    // Ctrl-C can remove it while the main thread still writes.
    // READ_CONTROL and WRITE_DAC, to give it the access list of the old one.
    return open_handle(name, GENERIC_WRITE | READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_DELETE,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL, file, error);
}

bool os_open_for_appending(const char* name, os_handle* file, int* error)
{
    return open_handle(name, FILE_APPEND_DATA | SYNCHRONIZE, share_all, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, file, error);
}

bool os_describe(os_handle file, os_file_info* info, int* error)
{
    return describe_handle(handle_of(file), info, error);
}

bool os_may_carry_access(const os_file_info&)
{
    return true;
}

void os_user_name(std::uint32_t, char* buf, std::size_t len)
{
    if (len > 0)
        buf[0] = '\0';
}

bool os_copy_access(os_handle to, os_handle from, const os_file_info& from_info, int* error)
{
    if (!copy_explicit_entries(handle_of(to), handle_of(from), error))
        return false;
    // Writes through the open handle still go on under read-only: the
    // attribute is checked when a file opens. The archive attribute stays
    // set, as on any file just written, so that a backup takes the new data.
    FILE_BASIC_INFO basic{};
    if (!win::GetFileInformationByHandleEx(handle_of(to), FileBasicInfo, &basic, sizeof basic)) {
        *error = last_error();
        return false;
    }
    const DWORD wanted = (basic.FileAttributes & ~carried_attributes) | (from_info.mode & carried_attributes);
    if (wanted == basic.FileAttributes)
        return true;
    basic.FileAttributes = wanted;
    if (!win::SetFileInformationByHandle(handle_of(to), FileBasicInfo, &basic, sizeof basic)) {
        *error = last_error();
        return false;
    }
    return true;
}

std::int64_t os_read_full(os_handle file, void* buf, std::size_t len, int* error)
{
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < len) {
        const std::size_t want = len - done;
        const DWORD chunk = want > 0x40000000U ? 0x40000000U : static_cast<DWORD>(want);
        DWORD got = 0;
        if (!win::ReadFile(handle_of(file), p + done, chunk, &got, nullptr)) {
            const DWORD e = GetLastError();
            if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE)
                break;
            *error = static_cast<int>(e);
            return -1;
        }
        if (got == 0)
            break;
        done += got;
    }
    return static_cast<std::int64_t>(done);
}

bool os_write_all(os_handle file, const void* buf, std::size_t len, int* error)
{
    const auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        const DWORD chunk = len > 0x40000000U ? 0x40000000U : static_cast<DWORD>(len);
        DWORD put = 0;
        if (!win::WriteFile(handle_of(file), p, chunk, &put, nullptr)) {
            *error = last_error();
            return false;
        }
        if (put == 0) {
            *error = ERROR_DISK_FULL;
            return false;
        }
        p += put;
        len -= put;
    }
    return true;
}

bool os_seek(os_handle file, std::int64_t offset, int* error)
{
    LARGE_INTEGER to;
    to.QuadPart = offset;
    if (!win::SetFilePointerEx(handle_of(file), to, nullptr, FILE_BEGIN)) {
        *error = last_error();
        return false;
    }
    return true;
}

bool os_sync(os_handle file, int* error)
{
    if (!win::FlushFileBuffers(handle_of(file))) {
        *error = last_error();
        return false;
    }
    return true;
}

bool os_close(os_handle file, int* error)
{
    if (!win::CloseHandle(handle_of(file))) {
        *error = last_error();
        return false;
    }
    return true;
}

bool os_remove(const char* name, int* error)
{
    const wide_name w(name);
    const DWORD kind = win::GetFileAttributesW(w.text);
    if (kind == INVALID_FILE_ATTRIBUTES) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
            return true;  // already absent
    } else if ((kind & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *error = ERROR_ACCESS_DENIED;  // not a file: nothing to wait for
        return false;
    }
    // Through a handle, so that a read-only file loses the attribute only
    // for as long as it takes to remove this one name: a second name of the
    // same file keeps it.
    return change_name([&w] {
        const HANDLE h = win::CreateFileW(w.text, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        }
        FILE_BASIC_INFO basic{};
        const bool read_only = win::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
                               (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (read_only) {
            FILE_BASIC_INFO writable = basic;
            writable.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
            (void)win::SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable);
        }
        FILE_DISPOSITION_INFO gone{};
        gone.DeleteFile = TRUE;
        const bool removed = win::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
        const DWORD e = GetLastError();
        if (read_only)
            (void)win::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
        (void)win::CloseHandle(h);
        SetLastError(e);
        return removed;
    }, remove_budget_ms, error);
}

bool os_link_open(os_handle file, const char* name, const char* second_name, int* error)
{
    const wide_name from(name);
    const wide_name to(second_name);
    if (!win::CreateHardLinkW(to.text, from.text, nullptr)) {
        *error = last_error();
        return false;
    }
    // The name is linked, then checked to hold the open file.
    os_file_info linked;
    os_file_info opened;
    if (os_identify(second_name, &linked, error) && describe_handle(handle_of(file), &opened, error) &&
        linked.device == opened.device && linked.inode == opened.inode)
        return true;
    (void)win::DeleteFileW(to.text);
    *error = ERROR_FILE_INVALID;
    return false;
}

bool os_replace_keeps_open_files()
{
    return false;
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
    if (h == INVALID_HANDLE_VALUE) {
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

void os_clear_note(os_handle, const char* name)
{
    const std::wstring stream = note_stream(name);
    int ignored = 0;
    (void)change_name([&stream] {
        if (win::DeleteFileW(stream.c_str()))
            return true;
        const DWORD e = GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME;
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

std::int64_t os_monotonic_ms()
{
    return static_cast<std::int64_t>(GetTickCount64());
}

void os_sleep(int ms)
{
    Sleep(static_cast<DWORD>(ms));
}

bool os_rename(const char* from, const char* to, int* error)
{
    const wide_name w_from(from);
    const wide_name w_to(to);
    const bool replaced = change_name([&w_from, &w_to] {
        constexpr DWORD how = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
        if (win::MoveFileExW(w_from.text, w_to.text, how))
            return true;
        // A read-only target cannot be replaced: the attribute goes for
        // the replace, and comes back if it fails.
        DWORD attributes = 0;
        if (GetLastError() != ERROR_ACCESS_DENIED || !clear_read_only(w_to.text, &attributes))
            return false;
        if (win::MoveFileExW(w_from.text, w_to.text, how))
            return true;
        const DWORD e = GetLastError();
        (void)win::SetFileAttributesW(w_to.text, attributes);
        SetLastError(e);
        return false;
    }, replace_budget_ms, error);
    // Blocked to the end: by another program's handle, where one holds it.
    if (!replaced && may_pass(static_cast<DWORD>(*error)) && open_elsewhere(w_to.text))
        *error = ERROR_SHARING_VIOLATION;
    return replaced;
}

os_lock_result os_lock_directory(os_directory* dir, int* error)
{
    // The directory is opened only to learn which one it is; the lock is a
    // mutex named after the volume and the directory's file index, so that
    // every spelling of its path meets the same one. It is released when
    // the process ends, however it ends.
    if (!open_handle(".", FILE_READ_ATTRIBUTES, share_all, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     &dir->handle, error))
        return os_lock_result::failed;
    BY_HANDLE_FILE_INFORMATION fi;
    if (!win::GetFileInformationByHandle(handle_of(dir->handle), &fi)) {
        *error = last_error();
        return os_lock_result::unsupported;
    }
    // In the global namespace where the run may create objects there, so
    // that a scheduled task and a run in a console session meet; in the
    // session's own otherwise.
    HANDLE mutex = nullptr;
    for (const wchar_t* space : {L"Global", L"Local"}) {
        wchar_t name[96];
        std::swprintf(name, 96, L"%ls\\norvex-%08lx-%08lx%08lx", space,
                      static_cast<unsigned long>(fi.dwVolumeSerialNumber),
                      static_cast<unsigned long>(fi.nFileIndexHigh), static_cast<unsigned long>(fi.nFileIndexLow));
        mutex = win::CreateMutexW(nullptr, FALSE, name);
        if (mutex != nullptr)
            break;
    }
    if (mutex == nullptr) {
        *error = last_error();
        return os_lock_result::unsupported;
    }
    const DWORD got = win::WaitForSingleObject(mutex, 0);
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED)
        return os_lock_result::held;  // kept, with its handle, to the end
    (void)win::CloseHandle(mutex);
    return got == WAIT_TIMEOUT ? os_lock_result::busy : os_lock_result::unsupported;
}

bool os_sync_directory(const os_directory&, int*)
{
    // Every move is written through; the directory needs no sync.
    return true;
}

void os_close_directory(os_directory* dir)
{
    if (dir->handle != no_handle) {
        (void)win::CloseHandle(handle_of(dir->handle));
        dir->handle = no_handle;
    }
}

std::int64_t seconds_since_1970(std::int64_t filetime_ticks)
{
    // 100-nanosecond intervals since 1601-01-01 UTC; a time before 1970
    // rounds towards it, and is refused as any time before 1970 is.
    constexpr std::int64_t ticks_1601_to_1970 = 116444736000000000LL;
    return (filetime_ticks - ticks_1601_to_1970) / 10000000LL;
}

os_clock_result os_now(std::int64_t* seconds, int*)
{
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    *seconds = seconds_since_1970(to_64(ft.dwHighDateTime, ft.dwLowDateTime));
    return os_clock_result::ok;
}

void os_catch_termination(const char* backup_name, const char* temp_name)
{
    (void)MultiByteToWideChar(CP_UTF8, 0, backup_name, -1, undo_names[static_cast<int>(os_name::backup)], 16);
    (void)MultiByteToWideChar(CP_UTF8, 0, temp_name, -1, undo_names[static_cast<int>(os_name::temp)], 16);
    (void)std::swprintf(backup_note, 32, L"%ls%ls", undo_names[static_cast<int>(os_name::backup)], note_suffix);
    if (termination_caught)
        return;
    termination_caught = true;
    InitializeCriticalSection(&names_changing);
    (void)SetConsoleCtrlHandler(undo_and_end, TRUE);
}

// The handler runs on a thread of its own, where every call is allowed;
// the names were converted when they were given.
void os_remove_at_termination(os_name name)
{
    if (name == os_name::backup)
        (void)win::DeleteFileW(backup_note);  // a note on a name that goes is spent
    (void)win::DeleteFileW(undo_names[static_cast<int>(name)]);
}

void os_set_undo(os_undo undo)
{
    undo_now.store(static_cast<int>(undo));
}

void os_hold_termination()
{
    if (termination_caught) {
        EnterCriticalSection(&names_changing);
        ++hold_depth;
    }
}

void os_release_termination()
{
    if (termination_caught) {
        --hold_depth;
        LeaveCriticalSection(&names_changing);
    }
}

bool os_error_is_held_open(int error)
{
    return error == ERROR_SHARING_VIOLATION;
}

const char* os_error_text(int error)
{
    // In English where the system has it, in its own language otherwise;
    // without the line end and the full stop that end its messages, so
    // that it reads like the reasons on other systems.
    static char text[512];
    wchar_t wide[512];
    const auto code = static_cast<DWORD>(error);
    constexpr DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), wide, 512,
                             nullptr);
    if (n == 0)
        n = FormatMessageW(flags, nullptr, code, 0, wide, 512, nullptr);
    if (n == 0) {
        std::snprintf(text, sizeof text, "Windows error %lu", static_cast<unsigned long>(code));
        return text;
    }
    while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' ' || wide[n - 1] == L'.'))
        --n;
    wide[n] = L'\0';
    if (WideCharToMultiByte(console_code_page(), 0, wide, -1, text, sizeof text, nullptr, nullptr) == 0)
        std::snprintf(text, sizeof text, "Windows error %lu", static_cast<unsigned long>(code));
    return text;
}
