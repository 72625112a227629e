// SPDX-License-Identifier: MIT
// The faults of the tests' seam builds, as both platforms' seams read them
// (platform/posix/calls_seam.cpp, platform/win/calls_seam.cpp): never
// linked into a shipped program.
//
// NORVEX_SEAM lists faults, separated by commas, each CALL:N:ACTION[:ARG...]
// with CALL a name the seam counts and N the use of that call (from 1), or
// +N its Nth use after the last pause ended, whatever number that use has
// (a run that polls more often before the pause shifts no later fault):
//   fail[:ERROR[:TIMES]]  the call fails with the error ERROR (the seam's
//                         default where none is given), on TIMES uses from
//                         the Nth on (default 1), without being made
//   short:BYTES[:TIMES]   a read or a write moves at most BYTES bytes
//   delay:MS[:TIMES]      the call is made MS milliseconds late
//   exit                  the process ends there, as a kill ends it, before
//                         the call is made
//   pause                 the process waits before the call for as long as
//                         the file NORVEX_SEAM_PAUSE exists (it makes it),
//                         so that a test can act in that moment
//   event:E               (Windows) the console control event E
// NORVEX_SEAM_TRACE names a file to which every use is appended as a line
// "CALL N". A fault that cannot be read ends the process with status 125.
#pragma once

enum class seam_action { fail, shorten, delay, exit, pause, event };

struct seam_fault {
    int call = -1;  // its index among the names the seam counts
    long nth = 0;
    bool after_pause = false;  // nth counts from the end of the last pause
    seam_action what = seam_action::fail;
    long arg = 0;  // the error, the bytes, the milliseconds or the event
    long times = 1;
};

constexpr int seam_max_faults = 8;

// Reads the faults of `text` (changed in place) for calls named by
// names[0..count), failures defaulting to `default_error`, into
// faults[0..seam_max_faults): how many, or -1 with *bad the fault that
// cannot be read.
int read_seam_faults(char* text, const char* const* names, int count, long default_error, seam_fault* faults,
                     const char** bad);

// Whether the fault `f` applies to the `use`th use of its call, of which
// `at_pause` had been made when the last pause ended (`paused`: one has).
bool seam_fault_applies(const seam_fault& f, int call, long use, long at_pause, bool paused);
