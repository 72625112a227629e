// SPDX-License-Identifier: MIT
// The Windows layer: text in UTF-8, UTF-16 and the console's code page,
// names as the wide calls take them, the command line and the system's
// error texts.
#include "platform/win/layer.h"

#include <io.h>

#include <cstdio>
#include <vector>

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

namespace {

// The \\?\ form of a full path, which Windows takes as it stands.
std::wstring with_verbatim_prefix(const std::wstring& full)
{
    if (begins_with(full, L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    return L"\\\\?\\" + full;
}

// The \\?\ form of a name made full (and so cleaned of "." and ".."),
// or empty where it cannot be made full.
std::wstring made_verbatim(const std::wstring& wide)
{
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return std::wstring();
    std::wstring full(n, L'\0');
    const DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    if (got == 0 || got >= n)
        return std::wstring();
    full.resize(got);
    return with_verbatim_prefix(full);
}

}  // namespace

std::wstring win_path(const char* name)
{
    std::wstring wide = from_utf8(name);
    // CreateDirectoryW takes 248 characters, the other calls 260.
    constexpr std::size_t plain_limit = 248;
    if (wide.size() < plain_limit || begins_with(wide, L"\\\\?\\"))
        return wide;
    const std::wstring verbatim = made_verbatim(wide);
    return verbatim.empty() ? wide : verbatim;
}

std::wstring win_verbatim_path(const char* name)
{
    const std::wstring wide = from_utf8(name);
    if (begins_with(wide, L"\\\\?\\"))
        return wide;
    const std::wstring verbatim = made_verbatim(wide);
    return verbatim.empty() ? with_verbatim_prefix(wide) : verbatim;
}

std::wstring win_utf16(const char* text)
{
    return from_utf8(text);
}

std::string win_utf8(const wchar_t* text)
{
    return from_wide(CP_UTF8, text);
}

std::vector<std::wstring> win_command_line_arguments(const wchar_t* line)
{
    std::vector<std::wstring> out;
    const wchar_t* p = line;
    const auto blank = [](wchar_t c) { return c == L' ' || c == L'\t'; };
    // The program's name: to the first blank outside quotes, with no
    // escapes, as a path cannot hold a quote.
    std::wstring arg;
    bool quoted = false;
    for (; *p != L'\0' && (quoted || !blank(*p)); ++p) {
        if (*p == L'"')
            quoted = !quoted;
        else
            arg += *p;
    }
    out.push_back(arg);
    for (;;) {
        while (blank(*p))
            ++p;
        if (*p == L'\0')
            return out;
        arg.clear();
        quoted = false;
        while (*p != L'\0' && (quoted || !blank(*p))) {
            if (*p == L'\\') {
                // Backslashes are themselves, but before a quote: each two
                // are one, and an odd one makes the quote a character.
                std::size_t n = 0;
                for (; *p == L'\\'; ++p)
                    ++n;
                if (*p != L'"') {
                    arg.append(n, L'\\');
                    continue;
                }
                arg.append(n / 2, L'\\');
                if (n % 2 == 1) {
                    arg += L'"';
                    ++p;
                }
                continue;
            }
            if (*p == L'"') {
                if (quoted && p[1] == L'"') {  // "" inside quotes is one
                    arg += L'"';
                    p += 2;
                    continue;
                }
                quoted = !quoted;
                ++p;
                continue;
            }
            arg += *p++;
        }
        out.push_back(arg);
    }
}

char** os_arguments(int* argc, char**)
{
    // Read here, as the C runtime reads it, rather than by the shell's
    // CommandLineToArgvW: SHELL32 would load USER32 and GDI32, and Windows
    // does not send such a process the logoff and shutdown events.
    const std::vector<std::wstring> wide = win_command_line_arguments(GetCommandLineW());
    // Kept to the end of the process, as argv is.
    static std::vector<std::string> texts;
    static std::vector<char*> args;
    texts.reserve(wide.size());
    for (const std::wstring& w : wide)
        texts.push_back(win_utf8(w.c_str()));
    for (std::string& text : texts)
        args.push_back(text.data());
    args.push_back(nullptr);
    *argc = static_cast<int>(texts.size());
    return args.data();
}

std::string os_console_text(std::FILE* to, const char* text)
{
    const int fd = _fileno(to);
    const HANDLE h = fd >= 0 ? reinterpret_cast<HANDLE>(_get_osfhandle(fd)) : INVALID_HANDLE_VALUE;
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_CHAR || !GetConsoleMode(h, &mode))
        return text;  // a file or a pipe: UTF-8
    return from_wide(console_code_page(), from_utf8(text).c_str());
}

const char* const os_help_switch = "/?";
const bool os_names_are_bytes = false;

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
    // In UTF-8, as names are: a message written to a console is shown in
    // its code page where it is printed (os_console_text).
    if (WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text, nullptr, nullptr) == 0)
        std::snprintf(text, sizeof text, "Windows error %lu", static_cast<unsigned long>(code));
    return text;
}
