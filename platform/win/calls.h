// SPDX-License-Identifier: MIT
// The Win32 calls that the Windows layer makes on the CRC files, their
// names and the directory lock, each through a function of namespace win
// listed in calls_list.h, so that a test build can fail any of them. The
// shipped programs link calls.cpp, which passes every call straight on;
// the fault-injection programs of the tests link calls_seam.cpp in its
// place (a swap at link time), which can fail a call on its Nth use, or
// end the process there, as the environment of the test says.
#pragma once

#include <windows.h>

#include <aclapi.h>

namespace win {

#define NORVEX_WIN_CALL(result, name, parameters, arguments, failed, how) result name parameters;
#include "platform/win/calls_list.h"
#undef NORVEX_WIN_CALL

}  // namespace win
