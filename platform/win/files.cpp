// SPDX-License-Identifier: MIT
// The Windows layer: the CRC files, opened, read, written, synced, given a
// second name, removed and replaced.
// The operating system layer on Windows (7 and later), through the wide
// Win32 calls. What the platform guarantees, and what this file relies on:
// - MoveFileExW with MOVEFILE_REPLACE_EXISTING replaces the target name in
//   one step, and MOVEFILE_WRITE_THROUGH returns only once the move is on
//   disk, so no directory needs a sync of its own;
// - CreateHardLinkW adds a name to a file on NTFS; FAT and exFAT volumes
//   have none, and the old file then stays under CRC.DAT alone until the
//   replace;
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
#include "platform/win/layer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

bool note_link(HANDLE h, const char* name, os_file_info* info, int* error);

// Opens an existing file for reading, shared in every way, and describes
// what it opened; should that fail, the file is closed again.
bool open_described(const char* name, DWORD flags, os_handle* file, os_file_info* info, int* error)
{
    if (!open_handle(name, GENERIC_READ, share_all, OPEN_EXISTING, flags, file, error))
        return false;
    const bool follows = (flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0;
    if (!describe_handle(handle_of(*file), info, error) ||
        (!follows && !note_link(handle_of(*file), name, info, error))) {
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

// The read-only attribute taken off a file for a removal, and the handle
// through which it is given back.
struct cleared_read_only {
    HANDLE handle = INVALID_HANDLE_VALUE;
    FILE_BASIC_INFO basic{};
};

// Takes the read-only attribute off the file `name`, and holds a handle
// through which it is given back; none where it is not read-only or that
// cannot be done. Wine lets only root open a read-only file to change its
// attributes: it is changed by name, once the name is known to be the
// file's own.
cleared_read_only clear_read_only_of(const wchar_t* name)
{
    cleared_read_only cleared;
    const HANDLE probe = win::CreateFileW(name, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                          nullptr);
    if (probe == INVALID_HANDLE_VALUE)
        return cleared;
    if (!removes_itself(probe, name))
        return cleared;  // closed, and what is wrong left for GetLastError
    (void)win::CloseHandle(probe);
    DWORD attributes = 0;
    if (!clear_read_only(name, &attributes)) {
        SetLastError(ERROR_ACCESS_DENIED);  // as the removal was refused
        return cleared;
    }
    const HANDLE h = win::CreateFileW(name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, share_all, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h != INVALID_HANDLE_VALUE &&
        win::GetFileInformationByHandleEx(h, FileBasicInfo, &cleared.basic, sizeof cleared.basic)) {
        cleared.basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
        cleared.handle = h;
        return cleared;
    }
    if (h != INVALID_HANDLE_VALUE)
        (void)win::CloseHandle(h);
    (void)win::SetFileAttributesW(name, attributes);
    SetLastError(ERROR_ACCESS_DENIED);
    return cleared;
}

// Gives the attribute back, to the file's other names where it has any.
void give_back(const cleared_read_only& cleared)
{
    if (cleared.handle == INVALID_HANDLE_VALUE)
        return;
    FILE_BASIC_INFO basic = cleared.basic;
    (void)win::SetFileInformationByHandle(cleared.handle, FileBasicInfo, &basic, sizeof basic);
    (void)win::CloseHandle(cleared.handle);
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

// The path of the open file or directory `h` on its volume, without the
// volume, as "\dir\CRC.DAT".
bool volume_path(HANDLE h, std::wstring* path, int* error)
{
    std::vector<unsigned char> buf(sizeof(FILE_NAME_INFO) + 520 * sizeof(wchar_t));
    for (;;) {
        auto* info = reinterpret_cast<FILE_NAME_INFO*>(buf.data());
        if (win::GetFileInformationByHandleEx(h, FileNameInfo, info, static_cast<DWORD>(buf.size()))) {
            path->assign(info->FileName, info->FileNameLength / sizeof(wchar_t));
            return true;
        }
        if (GetLastError() != ERROR_MORE_DATA || buf.size() > 0x20000) {
            *error = last_error();
            return false;
        }
        buf.resize(buf.size() * 2);
    }
}

// Whether two names are one to the file system, which ignores case.
bool same_name(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                TRUE) == CSTR_EQUAL;
}

// A path with the blanks and dots that end each of its components taken
// off, as Windows takes them off a name: wine gives a directory named
// "name " by itself as "name", and the files in it under "name \".
std::wstring without_trailing_blanks(const std::wstring& path)
{
    std::wstring out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(L'\\', start);
        std::wstring part = path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        while (!part.empty() && (part.back() == L' ' || part.back() == L'.'))
            part.pop_back();
        out += part;
        if (end == std::wstring::npos)
            return out;
        out += L'\\';
        start = end + 1;
    }
}

// The file part of a name's last component, without a stream's name.
std::wstring file_part(const std::wstring& leaf)
{
    return leaf.substr(0, leaf.find(L':'));
}

}  // namespace

bool named_by(HANDLE h, const wchar_t* name, bool* itself, int* error)
{
    *itself = false;
    std::wstring path;
    if (!volume_path(h, &path, error))
        return false;
    const std::wstring given(name);
    const std::size_t cut = given.find_last_of(L"\\/");
    const std::wstring leaf = cut == std::wstring::npos ? given : given.substr(cut + 1);
    const std::size_t path_cut = path.find_last_of(L'\\');
    const std::wstring path_leaf = path_cut == std::wstring::npos ? path : path.substr(path_cut + 1);
    if (!same_name(file_part(path_leaf), file_part(leaf)))
        return true;
    // The directory the name lies in, as the volume names it.
    std::wstring directory = cut == std::wstring::npos ? L"." : given.substr(0, cut);
    if (directory.empty() || directory.back() == L':')
        directory += L'\\';
    const HANDLE d = win::CreateFileW(directory.c_str(), 0, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (d == INVALID_HANDLE_VALUE) {
        *error = last_error();
        return false;
    }
    std::wstring directory_path;
    const bool named = volume_path(d, &directory_path, error);
    (void)win::CloseHandle(d);
    if (!named)
        return false;
    std::wstring parent = path_cut == std::wstring::npos ? std::wstring() : path.substr(0, path_cut);
    if (parent.empty())
        parent = L"\\";
    *itself = same_name(without_trailing_blanks(parent), without_trailing_blanks(directory_path));
    return true;
}

namespace {

// Where the open file `h`, a regular file by its attributes, was reached
// through a link by `name`, says it is one.
bool note_link(HANDLE h, const char* name, os_file_info* info, int* error)
{
    if (info->kind != os_kind::regular)
        return true;
    bool itself = false;
    if (!named_by(h, wide_name(name).text, &itself, error))
        return false;
    if (!itself)
        info->kind = os_kind::symbolic_link;
    return true;
}

}  // namespace

bool mark_for_deletion(HANDLE h)
{
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    return win::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone) != 0;
}

bool removes_itself(HANDLE h, const wchar_t* name)
{
    bool itself = false;
    int error = 0;
    if (!named_by(h, name, &itself, &error)) {
        (void)win::CloseHandle(h);
        SetLastError(static_cast<DWORD>(error));
        return false;
    }
    if (!itself) {
        (void)win::CloseHandle(h);
        SetLastError(ERROR_CANT_RESOLVE_FILENAME);
    }
    return itself;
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
    if (info->kind != os_kind::regular)
        return true;
    // A file by its attributes may be a link that wine shows as its target.
    const HANDLE h = win::CreateFileW(w.text, 0, share_all, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            *info = os_file_info{};  // gone meanwhile
            return true;
        }
        *error = static_cast<int>(e);
        return false;
    }
    const bool described = note_link(h, name, info, error);
    (void)win::CloseHandle(h);
    return described;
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
    const bool described = describe_handle(handle_of(h), info, error) && note_link(handle_of(h), name, info, error);
    (void)win::CloseHandle(handle_of(h));
    return described;
}

bool os_open_for_reading(const char* name, os_handle* file, os_file_info* info, int* error)
{
    // Shared for writing and deleting, so that the programs that append go
    // on while the run reads, and the old file can get and lose names.
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is refused.
    // A program that holds the file sharing no reading is waited for, as
    // any holder is at the replace.
    const auto open = [&] {
        if (open_described(name, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, file, info, error))
            return true;
        SetLastError(static_cast<DWORD>(*error));
        return false;
    };
    return while_held(open, replace_budget_ms, [](DWORD e) { return e == ERROR_SHARING_VIOLATION; }, error);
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

bool os_create_readable(const char* name, os_handle* file, int* error)
{
    // A new file takes the access list of its folder.
    return open_handle(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       file, error);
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

bool os_append(os_handle file, const void* buf, std::size_t len, std::int64_t* end, int* error)
{
    // A handle opened for appending alone writes at the end; its size after
    // the write is where the bytes end, unless another program appended in
    // the moment between.
    os_file_info info;
    if (!os_write_all(file, buf, len, error) || !describe_handle(handle_of(file), &info, error))
        return false;
    *end = info.size;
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

bool os_truncate(os_handle file, std::int64_t size, int* error)
{
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = size;
    if (!win::SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end)) {
        *error = last_error();
        return false;
    }
    return true;
}

void os_start_writeback(os_handle, std::int64_t, std::int64_t)
{
    // Windows writes back lazily on its own; FlushFileBuffers waits.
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

bool os_may_remove(const char* name, int* error)
{
    const wide_name w(name);
    const DWORD kind = win::GetFileAttributesW(w.text);
    if (kind != INVALID_FILE_ATTRIBUTES && (kind & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *error = ERROR_ACCESS_DENIED;  // as os_remove says of a directory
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
    const bool taken = change_name([&w] {
        constexpr DWORD access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
        HANDLE h = win::CreateFileW(w.text, access, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr);
        // Wine lets only root open a read-only file to delete it: the
        // attribute goes first, through a handle of its own that gives it
        // back to the file's other names once this one is gone.
        const cleared_read_only cleared = h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED
                                              ? clear_read_only_of(w.text)
                                              : cleared_read_only{};
        if (cleared.handle != INVALID_HANDLE_VALUE)
            h = win::CreateFileW(w.text, access, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = GetLastError();
            give_back(cleared);
            return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        }
        // Under wine a link is removed by removing the file it leads to:
        // it stays, and the run says the name cannot be resolved.
        if (!removes_itself(h, w.text)) {
            const DWORD e = GetLastError();
            give_back(cleared);
            SetLastError(e);
            return false;
        }
        FILE_BASIC_INFO basic{};
        const bool read_only = win::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
                               (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
        if (read_only) {
            FILE_BASIC_INFO writable = basic;
            writable.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
            (void)win::SetFileInformationByHandle(h, FileBasicInfo, &writable, sizeof writable);
        }
        const bool removed = mark_for_deletion(h);
        const DWORD e = GetLastError();
        if (read_only)
            (void)win::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
        (void)win::CloseHandle(h);
        give_back(cleared);
        SetLastError(e);
        return removed;
    }, remove_budget_ms, error);
    if (!taken)
        return false;
    // Where another program holds the file open, sharing its deletion, the
    // name stays until that program closes it (a delete-pending name
    // answers "access denied"): a brief holder is waited for, one that
    // stays is named as the cause.
    const auto gone = [&w] {
        if (win::GetFileAttributesW(w.text) != INVALID_FILE_ATTRIBUTES) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return false;
        }
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
            return true;
        SetLastError(e == ERROR_ACCESS_DENIED ? ERROR_SHARING_VIOLATION : e);
        return false;
    };
    return while_held(gone, remove_budget_ms, [](DWORD e) { return e == ERROR_SHARING_VIOLATION; }, error);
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

namespace {

// The replace with POSIX semantics, which keeps open files readable; false
// where the volume or the system cannot, or another program's handle is in
// the way.
bool replace_open(const char* from, const char* to, int* error)
{
    const wide_name w_from(from);
    const std::wstring target = win_path(to);
    const HANDLE h = win::CreateFileW(w_from.text, DELETE | GENERIC_WRITE | SYNCHRONIZE, share_all, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *error = last_error();
        return false;
    }
    // FILE_RENAME_INFO of Windows 10 with its flags, and its class, which
    // the headers show only to programs that need Windows 10.
    struct rename_info_ex {
        DWORD flags;
        HANDLE root;
        DWORD length;
        WCHAR name[1];
    };
    constexpr auto rename_info_ex_class = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);  // FileRenameInfoEx
    constexpr DWORD replace_if_exists = 0x1;
    constexpr DWORD posix_semantics = 0x2;
    // The information with the target's name behind it, as the call takes it.
    const std::size_t bytes = sizeof(rename_info_ex) + target.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(bytes, 0);
    rename_info_ex head{};
    head.flags = replace_if_exists | posix_semantics;
    head.root = nullptr;
    head.length = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(buffer.data(), &head, offsetof(rename_info_ex, name));
    std::memcpy(buffer.data() + offsetof(rename_info_ex, name), target.c_str(), target.size() * sizeof(wchar_t));
    const bool renamed =
        win::SetFileInformationByHandle(h, rename_info_ex_class, buffer.data(), static_cast<DWORD>(bytes)) != 0;
    *error = renamed ? 0 : last_error();
    // The file's new name goes to disk with its metadata. Once renamed,
    // the replace is done whatever the flush says: the caller must not
    // try it again by name.
    if (renamed)
        (void)win::FlushFileBuffers(h);
    (void)win::CloseHandle(h);
    return renamed;
}

}  // namespace

os_replace_result os_replace(const char* from, const char* to, os_handle* old_file, int* error)
{
    int ignored = 0;
    if (replace_open(from, to, &ignored))
        return os_replace_result::replaced;
    // The old file is closed first; what reaches it from here on is read
    // under its second name after the replace, where it has one.
    const bool closed = os_close(*old_file, error);
    *old_file = no_handle;
    if (!closed)
        return os_replace_result::old_not_closed;
    if (os_rename(from, to, error))
        return os_replace_result::replaced;
    if (*error != ERROR_SHARING_VIOLATION)
        return os_replace_result::failed;
    // The file that is held is named, so that a search of open handles
    // finds the holder.
    return open_elsewhere(wide_name(from).text) && !open_elsewhere(wide_name(to).text)
               ? os_replace_result::new_held_open
               : os_replace_result::old_held_open;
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
    if (!replaced && may_pass(static_cast<DWORD>(*error)) && (open_elsewhere(w_to.text) || open_elsewhere(w_from.text)))
        *error = ERROR_SHARING_VIOLATION;
    return replaced;
}

bool os_may_replace(os_handle, int*)
{
    return true;
}

void os_room_freed_by(const char*, std::int64_t* bytes, std::int64_t* files)
{
    // Not counted: a file with a second name frees nothing, and the names
    // of a file are not looked at here. The preview may then foresee a
    // full disk where the run's removal of a leftover makes room.
    *bytes = 0;
    *files = 0;
}

bool os_room_here(std::int64_t* bytes, std::int64_t* files, int* no_space, int* error)
{
    *no_space = ERROR_DISK_FULL;
    ULARGE_INTEGER free_to_caller;
    if (!GetDiskFreeSpaceExW(L".", &free_to_caller, nullptr, nullptr)) {
        *error = last_error();
        return false;
    }
    *bytes = static_cast<std::int64_t>(free_to_caller.QuadPart);
    *files = -1;
    return true;
}
