// SPDX-License-Identifier: MIT
// How a program with a conventional command line ends on an error, as
// err(3) does: its name, the message, on standard error, and the status.
#pragma once

// The name put before every message; each main sets it once.
void set_program_name(const char* name);

// What goes before the name on every message: "<3>" where standard error
// is the journal, so that each one is logged at the priority of an error;
// nothing elsewhere. Each main that may run as a service sets it once.
void set_message_priority(const char* prefix);
const char* message_priority();

// Ends the program with the message as the format makes it.
[[noreturn]] __attribute__((format(printf, 2, 3))) void fail(int status, const char* format, ...);

// The same for a failure about a file, whose name comes first, shown as
// print_name shows it.
[[noreturn]] __attribute__((format(printf, 3, 4))) void fail_on(int status, const char* file, const char* format,
                                                                ...);

// Ends the program on a wrong command line: one line of what is wrong,
// with the argument when there is one, then a line that says where the
// usage is ("Try 'norvex-batch --help'."), so that the mistake is what a
// person, or cron's mail, reads first.
[[noreturn]] void usage_error(int status, const char* what, const char* arg);
