// SPDX-License-Identifier: MIT
// The pieces of the Windows layer that wine cannot stage from outside: the
// conversion of the system time and its refusal past 2038, the text of a
// system error, the names that the wide calls get, and the reading of the
// command line. GoogleTest, as on Linux, run under wine.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "crcfile/cutoff.h"
#include "platform/os.h"
#include "platform/win/os_win.h"

namespace {

// One check of a row or a case, named by what it shows.
void check(bool ok, const char* what)
{
    // EXPECT_TRUE does not end the test, so later checks still run after a failure. The failure is
    // reported at this line for each caller, and only `what` tells the cases apart.
    EXPECT_TRUE(ok) << what;
}

// The system time counts in steps of 100 nanoseconds.
constexpr std::int64_t ticks_per_second = 10000000LL;
// The count at 1970-01-01, taken from 1601-01-01: 11644473600 seconds of ten million ticks each.
constexpr std::int64_t ticks_at_1970 = 116444736000000000LL;

TEST(WinClock, TheSystemTimeIsConvertedAndRefusedPast2038)
{
    check(seconds_since_1970(ticks_at_1970) == 0, "1970-01-01 is second 0");
    // 9999999 is one tick short of a full second, so any rounding up would give 1800000001.
    check(seconds_since_1970(ticks_at_1970 + 1800000000LL * ticks_per_second + 9999999) == 1800000000,
          "fractions of a second are cut off");
    const std::int64_t last = 2147483647LL;
    std::int64_t cutoff = 0;
    // `&&` evaluates its left side first, so judge_time has run before cutoff is read. With 30
    // days the cutoff is 2147483647 - 2592000 = 2144891647.
    check(judge_time(seconds_since_1970(ticks_at_1970 + last * ticks_per_second), 30, &cutoff) ==
              cutoff_verdict::usable && cutoff == last - 30 * 86400LL,
          "2038-01-19 03:14:07 is the last time that can be judged");
    check(judge_time(seconds_since_1970(ticks_at_1970 + (last + 1) * ticks_per_second), 30, &cutoff) ==
              cutoff_verdict::clock_past_limit,
          "a second later is refused");
    // A whole second is taken off, so the case does not depend on which way a fraction before 1970
    // is rounded.
    check(judge_time(seconds_since_1970(ticks_at_1970 - ticks_per_second), 30, &cutoff) ==
              cutoff_verdict::clock_past_limit,
          "a clock before 1970 is refused");
    std::int64_t now = 0;
    int error = 0;
    // The bounds lie in November 2023 and at the start of 2100, so this check needs a roughly
    // correct clock on the machine that runs it.
    check(os_now(&now, &error) == os_clock_result::ok && now > 1700000000 && now < 4102444800,
          "the system clock reads a time of this century");
}

bool plain_text(const char* text)
{
    // The length is tested before text[n - 1] is read, since an empty text would make the index
    // wrap around. System messages usually end in a full stop and a line break, which must be gone
    // here.
    const std::size_t n = std::strlen(text);
    return n > 0 && text[n - 1] != '.' && text[n - 1] != '\n' && text[n - 1] != '\r' && text[n - 1] != ' ';
}

TEST(WinText, AnErrorReadsAsPlainTextOrByItsNumber)
{
    check(plain_text(os_error_text(ERROR_ACCESS_DENIED)), "access denied reads as plain text");
    check(plain_text(os_error_text(ERROR_DISK_FULL)), "a full disk reads as plain text");
    // The first letter is left out so that either case of it matches; the message must still be in
    // English.
    check(std::strstr(os_error_text(ERROR_ACCESS_DENIED), "ccess") != nullptr, "access denied says so");
    check(std::strcmp(os_error_text(0x7FFFFFF0), "Windows error 2147483632") == 0,
          "an unknown code is named by its number");
}

TEST(WinText, NamesReachTheWideCallsWholeAndInAnyLength)
{
    check(win_path("CRC.DAT") == L"CRC.DAT", "a short name stays as it is");
    // Each Cyrillic letter takes two bytes in UTF-8 and one unit in UTF-16. The backslash also
    // ends the hex escape before it, which would otherwise take in the C of CRC.
    check(win_path("\xd0\x9f\xd1\x80\\CRC.DAT") == L"\x41f\x440\\CRC.DAT", "UTF-8 becomes UTF-16");
    check(win_path("\xff\xfe").empty(), "a name that is not UTF-8 comes out empty");
    // 300 characters in one part take the path well past MAX_PATH, which is 260.
    const std::string long_name = "C:\\" + std::string(300, 'd') + "\\CRC.DAT";
    check(win_path(long_name.c_str()) == L"\\\\?\\C:\\" + std::wstring(300, L'd') + L"\\CRC.DAT",
          "a long absolute path gets the \\\\?\\ prefix");
    const std::string unc = "\\\\server\\share\\" + std::string(300, 'u');
    // The two leading backslashes give way to the prefix, so \\server becomes \\?\UNC\server.
    check(win_path(unc.c_str()) == L"\\\\?\\UNC\\server\\share\\" + std::wstring(300, L'u'),
          "a long UNC path gets the \\\\?\\UNC\\ prefix");
    const std::string given = "\\\\?\\C:\\" + std::string(300, 'g');
    check(win_path(given.c_str()) == L"\\\\?\\C:\\" + std::wstring(300, L'g'), "a \\\\?\\ path stays as it is");
    const std::string slashes = "C:/" + std::string(300, 's') + "/CRC.DAT";
    // Windows does not turn slashes into backslashes behind this prefix, so the conversion has to
    // happen beforehand.
    check(win_path(slashes.c_str()) == L"\\\\?\\C:\\" + std::wstring(300, L's') + L"\\CRC.DAT",
          "slashes of a long path become backslashes behind the prefix");
    check(win_utf8(L"\x6570\x636e") == "\xe6\x95\xb0\xe6\x8d\xae", "UTF-16 becomes UTF-8");
}

TEST(WinText, TheCommandLineIsSplitAsTheCRuntimeSplitsIt)
{
    struct row {
        const wchar_t* line;
        std::vector<std::wstring> args;
        const char* what;
    };
    // The first argument follows simpler rules than the rest: in "C:\dir\" the last quote closes
    // the name, while \" in a later argument is a literal quote. In "a\\\" b" the first two
    // backslashes give one and the third makes the quote a character, so the quoting goes on and
    // the blank stays: a\" b.
    const row rows[] = {
        {L"norvex.exe 30", {L"norvex.exe", L"30"}, "blanks part the arguments"},
        {L"n  \t 30   ", {L"n", L"30"}, "runs of blanks and tabs are one, and none ends a last one"},
        {L"\"C:\\Program Files\\n.exe\" 30", {L"C:\\Program Files\\n.exe", L"30"},
         "a quoted program name keeps its blank"},
        {L"\"C:\\dir\\\" x", {L"C:\\dir\\", L"x"}, "a program name has no escapes"},
        {L"n \"a b\" c", {L"n", L"a b", L"c"}, "quotes group"},
        {L"n a\"b c\"d", {L"n", L"ab cd"}, "quotes group inside an argument"},
        {L"n \"\"", {L"n", L""}, "an empty argument"},
        {L"n a\\\\b", {L"n", L"a\\\\b"}, "backslashes are themselves before anything but a quote"},
        {L"n \"a\\\\\"", {L"n", L"a\\"}, "two backslashes before a quote are one, and the quote ends"},
        {L"n a\\\"b", {L"n", L"a\"b"}, "one before a quote makes it a character"},
        {L"n \"a\\\\\\\" b\"", {L"n", L"a\\\" b"}, "three are one and a character quote"},
        {L"n \"a\"\"b\"", {L"n", L"a\"b"}, "a doubled quote inside quotes is one"},
        {L"n \"D:\\crc\\\\\"", {L"n", L"D:\\crc\\"}, "a directory with its backslash, as the batch quotes it"},
        {L"n \x41f\x440 \"\x6570 \x636e\"", {L"n", L"\x41f\x440", L"\x6570 \x636e"}, "any language"},
        {L"", {L""}, "an empty command line is a program with no name"},
    };
    for (const row& r : rows)
        check(win_command_line_arguments(r.line) == r.args, r.what);
}

}  // namespace
