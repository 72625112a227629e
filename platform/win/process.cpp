// SPDX-License-Identifier: MIT
// The processes and directory walks of norvex-batch on Windows, through
// the wide Win32 calls. Names cross this layer in UTF-8, as everywhere in
// the programs.
#include "platform/process.h"
#include "platform/win/calls.h"
#include "platform/win/os_win.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

const char os_program_suffix[] = ".exe";
const char os_path_separator = '\\';
const bool os_starts_program_files = true;
// No Windows error has this number: its codes stay below 16 bits.
const int os_no_start_name = 0x20000000;

namespace {

// One argument quoted as CommandLineToArgvW and the C runtime read it.
void append_quoted(std::wstring* line, const std::wstring& arg)
{
    if (!line->empty())
        *line += L' ';
    *line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line->append(backslashes * 2 + 1, L'\\');
        else
            line->append(backslashes, L'\\');
        backslashes = 0;
        *line += c;
    }
    line->append(backslashes * 2, L'\\');
    *line += L'"';
}

volatile LONG noted = 0;
HANDLE noted_event = nullptr;

BOOL WINAPI note_event(DWORD event)
{
    // Any user's logoff reaches a batch run as a scheduled task: it goes on.
    if (event == CTRL_LOGOFF_EVENT)
        return TRUE;
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_SHUTDOWN_EVENT)
        return FALSE;
    // The numbers of SIGINT and SIGTERM, so that the batch reads the same.
    (void)InterlockedExchange(&noted, event == CTRL_C_EVENT ? 2 : 15);
    (void)SetEvent(noted_event);
    return TRUE;
}

}  // namespace

bool os_path_is_absolute(const char* path)
{
    const bool drive = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                       path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    return drive || (path[0] == '\\' && path[1] == '\\');
}

bool os_list_directory(const char* path, std::vector<std::string>* names, int* error)
{
    names->clear();
    std::wstring pattern = win_path(path);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/')
        pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    const HANDLE find = FindFirstFileW(pattern.c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        *error = static_cast<int>(GetLastError());
        return false;
    }
    do {
        if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0)
            names->push_back(win_utf8(found.cFileName));
    } while (FindNextFileW(find, &found));
    const DWORD e = GetLastError();
    (void)FindClose(find);
    if (e != ERROR_NO_MORE_FILES) {
        *error = static_cast<int>(e);
        return false;
    }
    return true;
}

namespace {

// Opens a directory by its \\?\ name, following a reparse point or not,
// and describes it: absent, no directory, or a directory held open.
bool open_walk_dir(const std::string& path, const std::string& native, bool follow, os_walk_dir* dir, int* error)
{
    *dir = os_walk_dir{};
    dir->path = path;
    dir->native = native;
    const std::wstring wide = win_utf16(native.c_str());
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!follow)
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                                 nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
            dir->info.kind = os_kind::absent;
            return true;
        }
        *error = static_cast<int>(e);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION fi;
    if (!GetFileInformationByHandle(h, &fi)) {
        *error = static_cast<int>(GetLastError());
        (void)CloseHandle(h);
        return false;
    }
    if ((fi.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !follow) {
        dir->info.kind = os_kind::symbolic_link;  // a link or a junction: not walked
        (void)CloseHandle(h);
        return true;
    }
    if ((fi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        dir->info.kind = os_kind::other;
        (void)CloseHandle(h);
        return true;
    }
    dir->handle = reinterpret_cast<os_handle>(h);
    dir->info.kind = os_kind::directory;
    dir->info.device = fi.dwVolumeSerialNumber;
    dir->info.inode = (static_cast<std::uint64_t>(fi.nFileIndexHigh) << 32U) | fi.nFileIndexLow;
    return true;
}

// A name without its \\?\ prefix, as a working directory is given.
std::wstring without_prefix(std::wstring name)
{
    if (name.rfind(L"\\\\?\\UNC\\", 0) == 0)
        return L"\\\\" + name.substr(8);
    if (name.rfind(L"\\\\?\\", 0) == 0)
        return name.substr(4);
    return name;
}

// The short (8.3) name of a directory's \\?\ name, without the prefix,
// where it is one that a program may start in; empty otherwise.
std::wstring short_name(const std::string& native)
{
    const std::wstring wide = win_utf16(native.c_str());
    std::wstring out(32768, L'\0');
    const DWORD n = GetShortPathNameW(wide.c_str(), out.data(), static_cast<DWORD>(out.size()));
    if (n == 0 || n >= out.size())
        return std::wstring();
    out.resize(n);
    out = without_prefix(out);
    if (out.size() + 1 > MAX_PATH - 2)
        return std::wstring();
    return out;
}

// Whether a plain name, read as Windows reads it, leads to the walked
// directory itself.
bool leads_to(const std::wstring& plain, const os_walk_dir& walked)
{
    os_walk_dir there;
    int ignored = 0;
    const bool same = open_walk_dir(walked.path, win_utf8(plain.c_str()), true, &there, &ignored) &&
                      there.handle != no_handle && there.info.device == walked.info.device &&
                      there.info.inode == walked.info.inode;
    return same;
}

std::string walk_join(const std::string& dir, const char* name)
{
    if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/'))
        return dir + name;
    return dir + '\\' + name;
}

}  // namespace

bool os_open_walk_root(const char* path, os_walk_dir* dir, int* error)
{
    return open_walk_dir(path, win_utf8(win_verbatim_path(path).c_str()), true, dir, error);
}

bool os_open_entry(const char* path, os_walk_dir* dir, std::string* link, int* error)
{
    link->clear();
    return os_open_walk_root(path, dir, error);
}

bool os_open_walk_child(const os_walk_dir& parent, const char* name, os_walk_dir* dir, int* error)
{
    return open_walk_dir(walk_join(parent.path, name), walk_join(parent.native, name), false, dir, error);
}

bool os_list_walk_dir(const os_walk_dir& dir, std::vector<std::string>* names, int* error, bool)
{
    return os_list_directory(dir.native.c_str(), names, error);
}

bool os_probe_in(const os_walk_dir& dir, const char* name, os_file_info* info, int* error)
{
    return os_probe(walk_join(dir.native, name).c_str(), info, error);
}

bool os_reopen_walk_parent(const os_walk_dir&, os_walk_dir* parent, int* error)
{
    os_walk_dir again;
    if (!open_walk_dir(parent->path, parent->native, false, &again, error))
        return false;
    if (again.handle == no_handle || again.info.device != parent->info.device ||
        again.info.inode != parent->info.inode) {
        *error = 0;
        return false;
    }
    os_close_walk_dir(parent);
    parent->handle = again.handle;
    again.handle = no_handle;
    return true;
}

bool os_copy_walk_dir(const os_walk_dir& from, os_walk_dir* to, int* error)
{
    os_close_walk_dir(to);
    to->path = from.path;
    to->info = from.info;
    to->native = from.native;
    if (from.handle == no_handle)
        return true;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(from.handle), GetCurrentProcess(), &copy, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        *error = static_cast<int>(GetLastError());
        return false;
    }
    to->handle = reinterpret_cast<os_handle>(copy);
    return true;
}

void os_close_walk_dir(os_walk_dir* dir)
{
    if (dir->handle != no_handle)
        (void)CloseHandle(reinterpret_cast<HANDLE>(dir->handle));
    dir->handle = no_handle;
}

bool os_program_directory(std::string* dir, int* error)
{
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) {
        *error = static_cast<int>(GetLastError());
        return false;
    }
    path.resize(n);
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos)
        path.resize(slash);
    *dir = win_utf8(path.c_str());
    return true;
}

bool os_spawn(const char* program, os_program_main entry, const char* const* argv, const os_walk_dir& walked,
              os_child* child, int* error)
{
    (void)entry;  // a program of its own: Windows has no fork
    // A program starts in a path: the path must still lead to the
    // directory the walk opened.
    os_walk_dir again;
    if (!open_walk_dir(walked.path, walked.native, true, &again, error))
        return false;
    const bool same = again.handle != no_handle && again.info.device == walked.info.device &&
                      again.info.inode == walked.info.inode;
    os_close_walk_dir(&again);
    if (!same) {
        *error = ERROR_FILE_INVALID;
        return false;
    }
    // A program starts in a plain name, not a \\?\ one, and a working
    // directory holds at most MAX_PATH - 2 characters, its full path with a
    // backslash at its end. Windows reads a plain name its own way: it
    // trims a dot or a blank at the end of a name ("x." is "x", which may
    // be a sibling) and takes CON for the console. A name that does not
    // lead to the walked directory as Windows reads it, or a longer one, is
    // given by its short (8.3) name where the volume keeps one that does;
    // otherwise the start is refused here, before a too long one reaches a
    // process's parameters (wine overruns its heap with one). The run
    // checks again that it is where it was meant to be.
    std::wstring plain = without_prefix(win_utf16(walked.path.c_str()));
    const DWORD full = GetFullPathNameW(plain.c_str(), 0, nullptr, nullptr);
    const bool too_long = full == 0 || full + 1 > MAX_PATH - 1;
    if (too_long || !leads_to(plain, walked)) {
        plain = short_name(walked.native);
        if (plain.empty() || !leads_to(plain, walked)) {
            *error = os_no_start_name;
            return false;
        }
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) {
        *error = static_cast<int>(GetLastError());
        return false;
    }
    (void)SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    const HANDLE null = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    0, nullptr);
    std::wstring line;
    for (const char* const* a = argv; *a != nullptr; ++a)
        append_quoted(&line, win_utf16(*a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null;
    si.hStdOutput = write_end;
    si.hStdError = write_end;
    PROCESS_INFORMATION pi{};
    const std::wstring app = win_utf16(program);
    // A start that the system refuses for want of resources at that moment
    // (wine under load says "internal error") is tried twice more, a
    // little later: no process of it ran.
    BOOL started = FALSE;
    DWORD e = 0;
    for (DWORD attempt = 0;; ++attempt) {
        started = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, plain.c_str(), &si,
                                 &pi);
        e = GetLastError();
        const bool for_want_of_resources = e == ERROR_INTERNAL_ERROR || e == ERROR_NO_SYSTEM_RESOURCES ||
                                           e == ERROR_NOT_ENOUGH_MEMORY || e == ERROR_COMMITMENT_LIMIT;
        if (started || attempt == 2 || !for_want_of_resources)
            break;
        Sleep(100U << attempt);
    }
    (void)CloseHandle(write_end);
    if (null != INVALID_HANDLE_VALUE)
        (void)CloseHandle(null);
    if (!started) {
        (void)CloseHandle(read_end);
        *error = static_cast<int>(e);
        return false;
    }
    (void)CloseHandle(pi.hThread);
    child->process = reinterpret_cast<std::intptr_t>(pi.hProcess);
    child->output = reinterpret_cast<os_handle>(read_end);
    return true;
}

bool os_wait_any(const os_child* children, std::size_t n, std::size_t* which, os_exit* how, bool* interrupted,
                 int* error)
{
    if (interrupted != nullptr)
        *interrupted = false;
    std::vector<HANDLE> handles;
    for (std::size_t i = 0; i < n; ++i)
        handles.push_back(reinterpret_cast<HANDLE>(children[i].process));
    if (interrupted != nullptr && noted_event != nullptr)
        handles.push_back(noted_event);
    const DWORD got = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
    if (got == WAIT_FAILED) {
        *error = static_cast<int>(GetLastError());
        return false;
    }
    const std::size_t index = got - WAIT_OBJECT_0;
    if (index >= n) {
        *interrupted = true;
        return true;
    }
    DWORD code = 0;
    (void)GetExitCodeProcess(handles[index], &code);
    (void)CloseHandle(handles[index]);
    *which = index;
    *how = os_exit{};
    how->status = static_cast<int>(code);
    return true;
}

void os_note_termination()
{
    if (noted_event == nullptr) {
        noted_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        (void)win::SetConsoleCtrlHandler(note_event, TRUE);
    }
}

bool os_stderr_is_journal()
{
    return false;
}

int os_noted_signal()
{
    return static_cast<int>(noted);
}

void os_pass_on(const os_child&, int)
{
    // The runs share the console and receive the same event themselves.
}

void os_set_environment(const char* name, const char* value)
{
    (void)SetEnvironmentVariableW(win_utf16(name).c_str(), win_utf16(value).c_str());
}

const bool os_locks_paths = false;
const int os_max_jobs = 63;

os_path_lock os_lock_path(const char*, os_handle*, std::string*, int*)
{
    return os_path_lock::unsupported;
}

int os_status_of_signal(int)
{
    // The status a console program ends with on Ctrl-C.
    return static_cast<int>(0xC000013AU);
}

void os_end_by_signal(int sig)
{
    ExitProcess(static_cast<UINT>(os_status_of_signal(sig)));
}
