// SPDX-License-Identifier: MIT
// What the Windows layer offers beyond the common header: the conversions
// that every wide call of the platform layer goes through, and what its
// own tests look at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A name of the programs (UTF-8) as a Win32 call takes it: in UTF-16, and
// past the length that the plain calls take (MAX_PATH less the room of a
// file name in a directory), as the absolute path behind the \\?\ prefix,
// which has no such limit. A name given with \\?\ stays as it is. A name
// that is not UTF-8 comes out empty, which every call refuses.
std::wstring win_path(const char* name);

// A name as win_path makes a long one, whatever its length: the \\?\ form
// of its full path, which Windows takes as it stands (no device names such
// as CON, no trimming of a dot or a blank at the end).
std::wstring win_verbatim_path(const char* name);

// Text of the programs (UTF-8) in UTF-16, as it is; empty where it is
// not UTF-8.
std::wstring win_utf16(const char* text);

// Text in UTF-16 as the programs hold it: in UTF-8.
std::string win_utf8(const wchar_t* text);

// A command line split into its arguments as the C runtime splits it
// (from 2008 on): blanks part them; quotes group; 2n backslashes before a
// quote are n, and 2n+1 are n and the quote itself; "" inside quotes is
// a quote; the program's name, first, is read to a blank outside quotes.
std::vector<std::wstring> win_command_line_arguments(const wchar_t* line);

// Converts a FILETIME count (100-nanosecond intervals since 1601-01-01
// UTC) into seconds since 1970-01-01 UTC.
std::int64_t seconds_since_1970(std::int64_t filetime_ticks);
