// SPDX-License-Identifier: MIT
// How the programs write what they show a person or a script: a time, a
// file name for a terminal, a string for JSON.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Writes a time in seconds since 1970 as UTC in ISO 8601, such as
// "2027-01-15T08:00:00Z", into buf (at least 64 bytes; 0 <= seconds < 2^35).
void format_utc(std::int64_t seconds, char* buf);

// Writes a file name as `ls -b` shows it: control characters as C escapes
// (\n, \t, \177 ...), never raw to a terminal; where names are bytes
// (POSIX), a backslash as \\, a byte that is not UTF-8 and the C1 controls
// as octal escapes (\377), so that two names never show alike; every other
// byte as it is, the backslash of a Windows path among them: on Windows in
// the console's code page to a console, in UTF-8 to a file or a pipe
// (os_console_text).
void print_name(std::FILE* out, const char* name);

// A name as print_name shows it, for a message that names it: escaped the
// same way, not yet in the console's code page.
std::string escaped_name(const char* name);

// Writes `text` as a JSON string: valid UTF-8 as it is, quotes,
// backslashes and control characters escaped, and any byte that is not
// UTF-8 as U+FFFD, so that the output stays valid JSON whatever it holds.
void print_json_string(std::FILE* out, const char* text);

// `text` as print_json_string writes it, quotes included.
std::string json_string(const char* text);

// The bytes of `bytes` in lower-case hexadecimal, two digits each.
std::string hex_text(const std::string& bytes);

// Whether `text` is valid UTF-8 throughout, which print_json_string shows
// as it is.
bool is_utf8(const char* text);
