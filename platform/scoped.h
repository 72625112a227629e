// SPDX-License-Identifier: MIT
// What a step holds for as long as it lives: terminations held back, and
// files closed at the end of a scope.
#pragma once

#include "platform/os.h"

// Holds back terminations for as long as it lives, unless told not to.
class termination_held {
public:
    explicit termination_held(bool hold = true) : hold_(hold)
    {
        if (hold_)
            os_hold_termination();
    }
    ~termination_held()
    {
        if (hold_)
            os_release_termination();
    }
    termination_held(const termination_held&) = delete;
    termination_held& operator=(const termination_held&) = delete;

private:
    bool hold_;
};

// Closes a file whose data no longer matter: one the run only read, or
// wrote and already synced.
inline void close_quietly(os_handle* file)
{
    int ignored = 0;
    if (*file != no_handle)
        (void)os_close(*file, &ignored);
    *file = no_handle;
}

// A file closed quietly when the scope ends.
class open_file {
public:
    open_file() = default;
    ~open_file() { close_quietly(&handle); }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    os_handle handle = no_handle;
};
