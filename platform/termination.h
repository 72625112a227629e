// SPDX-License-Identifier: MIT
// What a termination undoes, decided once for every platform. Each
// platform's handler (a signal handler on POSIX, the console handler's
// thread on Windows) calls undo_at_termination, which acts through the
// primitive below; the platform supplies it in a form that is safe to
// call from that handler: no allocation, no locks, no stdio.
#pragma once

#include "platform/os.h"

// The names given to os_catch_termination.
enum class os_name { backup, temp };

// Carries out `undo` on the names. Errors are not looked at: the process is
// ending, and whatever stays is cleaned up by the next run.
void undo_at_termination(os_undo undo);

// Removes one of the names.
void os_remove_at_termination(os_name name);
